// The media table under the summary strip: one row per media file of the shown folder. Its row
// selection is the one every media command acts on; it mirrors the thumbnail pane's selection and
// reports its own. Window thread only.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <QTimer>
#include <cstdint>
#include <vector>

#include "core/models.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

// A read-only table over plain media records, kept in the order given. Besides the display text
// (names and notes with their control characters escaped) it answers the text colour of the two
// readiness columns, the display text again as a tooltip that shows it literally (a column is
// capped in width) and, in every column, the row's media_id under Qt::UserRole; nothing else.
class MediaModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        FILENAME,
        STATUS,
        NAME,
        REPAIR_ISSUES,
        NAME_ISSUES,
        TYPE,
        PAGE,
        FORMAT,
        FORMAT_NOTES,
        COLUMN_COUNT
    };

    // The row's readiness as a bool (invalid while pending), in every column.
    static constexpr int READY_ROLE = Qt::UserRole + 1;
    // What the column sorts by: the readiness as 0 (not ready), 1 (ready), the page as a number,
    // the display text otherwise; invalid for an empty cell.
    static constexpr int SORT_ROLE = Qt::UserRole + 2;

    explicit MediaModel(QObject* parent = nullptr);

    void set_rows(std::vector<MediaWithDoc> rows);
    [[nodiscard]] const std::vector<MediaWithDoc>& rows() const { return rows_; }

    // -1 for a row outside the list.
    [[nodiscard]] std::int64_t media_id_at(int row) const;
    // The first row with that media id, or -1.
    [[nodiscard]] int row_for_media_id(std::int64_t media_id) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::vector<MediaWithDoc> rows_;
};

class MediaFilterModel;

// The table shows its rows through a MediaFilterModel: rows hidden by the filter are never
// selected, and every id it reports is of a row on screen.
class MediaTablePane : public QTableView {
    Q_OBJECT
public:
    explicit MediaTablePane(QWidget* parent = nullptr);

    // Shows these records with nothing selected; emits no selection_changed.
    void load_media(std::vector<MediaWithDoc> rows);
    // The media_id of every selected row, in the order the selection model reports them.
    [[nodiscard]] MediaIds selected_media_ids() const;
    // Selects exactly the rows of these ids (ids without a row are ignored) without emitting
    // selection_changed; the current cell and the scroll position stay as they are.
    void highlight_media_ids(const MediaIds& ids);
    // Puts the cell's display text on the clipboard: the "Copy Cell" entry of the context menu.
    void copy_cell(const QModelIndex& index) const;

    // The view's model: the rows as shown, filtered and sorted.
    [[nodiscard]] const QAbstractItemModel& media_model() const;
    // All rows of the folder, in the order loaded.
    [[nodiscard]] const MediaModel& source_model() const { return *model_; }
    [[nodiscard]] MediaFilterModel& filter() const { return *filter_; }
    // The records of the rows on screen, in their order.
    [[nodiscard]] std::vector<MediaWithDoc> shown_media() const;

signals:
    // Emitted whenever the operator changes the selection, with all ids then selected.
    void selection_changed(const tollbeck::gui::MediaIds& ids);
    // The filter or the sort changed which rows show or their order (not on a load).
    void shown_rows_changed();

private:
    void show_cell_menu(const QPoint& pos);

    MediaModel* model_;
    MediaFilterModel* filter_;
    QTimer shown_changed_;  // folds the proxy's signals of one change into one shown_rows_changed
    bool suppress_selection_signal_ = false;
    bool loading_ = false;
};

}  // namespace tollbeck::gui
