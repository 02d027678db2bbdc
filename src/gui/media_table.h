// The media table under the summary strip: one row per media file of the shown folder. Its row
// selection is the one every media command acts on; it mirrors the thumbnail pane's selection and
// reports its own. Window thread only.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <cstdint>
#include <vector>

#include "core/models.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

// A read-only table over plain media records, kept in the order given. Besides the display text
// it answers the text colour of the two readiness columns, the display text again as tooltip (a
// column is capped in width) and, in every column, the row's
// media_id under Qt::UserRole; nothing else.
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

    explicit MediaModel(QObject* parent = nullptr);

    void set_rows(std::vector<MediaWithDoc> rows);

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

    [[nodiscard]] const MediaModel& media_model() const { return *model_; }

signals:
    // Emitted whenever the operator changes the selection, with all ids then selected.
    void selection_changed(const tollbeck::gui::MediaIds& ids);

private:
    void show_cell_menu(const QPoint& pos);

    MediaModel* model_;
    bool suppress_selection_signal_ = false;
};

}  // namespace tollbeck::gui
