// Finding the files that need work: the media table's rows narrowed by readiness and by a text
// in their names and notes, and sorted by any column. Window thread only.
#pragma once

#include <QSortFilterProxyModel>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QTimer;

namespace tollbeck::gui {

enum class ReadinessFilter { ALL, NOT_READY, READY };

// Natural order: runs of digits compared as numbers, everything else letter by letter ignoring
// case. Locale collation would do the same where ICU is present, but not under the "C" locale.
[[nodiscard]] bool natural_less(const QString& a, const QString& b);

// Over a MediaModel: keeps the rows of the chosen readiness whose file name, issues or notes hold
// the text (ignoring case), and sorts them by the column's value: readiness from not ready to
// ready, page numbers as numbers, texts in natural order ("p2" before "p10", letter case aside);
// rows alike in the column in the order of their file names.
class MediaFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit MediaFilterModel(QObject* parent = nullptr);

    void set_readiness(ReadinessFilter readiness);
    void set_text(const QString& text);
    [[nodiscard]] ReadinessFilter readiness() const { return readiness_; }
    [[nodiscard]] const QString& text() const { return text_; }

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    ReadinessFilter readiness_ = ReadinessFilter::ALL;
    QString text_;
};

// The bar above the media table: the readiness choice and the text box, with how many rows show.
class MediaFilterBar : public QWidget {
    Q_OBJECT
public:
    explicit MediaFilterBar(MediaFilterModel& filter, QWidget* parent = nullptr);

    [[nodiscard]] QComboBox& readiness_box() const { return *readiness_; }
    [[nodiscard]] QLineEdit& text_box() const { return *text_; }
    // Applies the typed text at once rather than after the pause that spares a large folder a
    // refilter on every key.
    void apply_text_now();

private:
    MediaFilterModel& filter_;
    QComboBox* readiness_;
    QLineEdit* text_;
    QTimer* pause_;
};

}  // namespace tollbeck::gui
