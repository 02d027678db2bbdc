// The two modal dialogs. Each knows nothing of the main window: it is built from its inputs and
// hands its results back through read-only accessors. Window thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace tollbeck::gui {

// Asks for the place, document type and page grouping to apply to the selected media files.
class AssignDialog : public QDialog {
    Q_OBJECT
public:
    enum class Contents { NO_PDF, HAS_PDF };

    explicit AssignDialog(int media_count, QWidget* parent = nullptr,
                          Contents contents = Contents::NO_PDF);

    // True when the place field, trimmed, is empty.
    [[nodiscard]] bool place_is_no_change() const;
    // The trimmed place field as a whole decimal number (a leading sign is accepted); none when
    // it is empty or is not such a number.
    [[nodiscard]] std::optional<std::int64_t> place_id() const;
    // The code of the chosen document type; none for "— No Change —".
    [[nodiscard]] std::optional<std::string> doc_type_code() const;
    // True when "All files are pages of one document" is chosen.
    [[nodiscard]] bool is_multi_page() const;

private:
    QLineEdit* place_edit_;
    QComboBox* doc_type_combo_;
    QRadioButton* multi_page_radio_;
    QRadioButton* single_page_radio_;
};

// The application's name, version and build date.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace tollbeck::gui
