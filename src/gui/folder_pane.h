// The folder list on the left of the main window: one row per folder of the batch, coloured by
// the folder's readiness. Window thread only.
#pragma once

#include <QTreeWidget>
#include <optional>
#include <vector>

#include "core/models.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {

class FolderPane : public QTreeWidget {
    Q_OBJECT
public:
    explicit FolderPane(QWidget* parent = nullptr);

    // Replaces the list with these records, in the order given; afterwards no row is current.
    // `not_ready[i]`, when given and not 0, is shown beside folder i as "(n not ready)".
    void load_folders(std::vector<Folder> folders, std::vector<std::int64_t> not_ready = {});
    // Makes current the first row whose folder has this key, without emitting folder_selected;
    // leaves the list alone when no row has it.
    void select_folder(const FolderKey& key);
    // The record of the current row, as it was when the list was loaded.
    [[nodiscard]] std::optional<Folder> current_row() const;

signals:
    // Emitted for every click on a row, also on the row that is already current, and whenever a
    // key moves the current row to another one. Rows made current by the program emit nothing.
    void folder_selected(const tollbeck::Folder& folder);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void on_item_clicked(QTreeWidgetItem* item);

    std::vector<Folder> folders_;  // folders_[i] is shown by top-level item i
};

}  // namespace tollbeck::gui
