/*
 * Keeps the loaded Folder records in folders_, in the same order as the top-level items, so a row
 * index maps straight to its record. current_row, select_folder and on_item_clicked all rely on
 * that mapping. Clicks and key moves both end in on_item_clicked, which emits folder_selected.
 */
#include "gui/folder_pane.h"

#include "gui/plain_text.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

namespace {
constexpr int MIN_WIDTH = 200;
}

FolderPane::FolderPane(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    setHeaderLabels({tr("Folders")});
    setMinimumWidth(MIN_WIDTH);
    // The rows are flat, so no expand arrows are drawn.
    setRootIsDecorated(false);
    setItemDelegate(new ReadinessDelegate(this));
    connect(this, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { on_item_clicked(item); });
}

void FolderPane::load_folders(std::vector<Folder> folders, std::vector<std::int64_t> not_ready) {
    clear();
    folders_ = std::move(folders);
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(folders_.size()));
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        const Folder& folder = folders_[i];
        QString text = shown_text(to_qstring(folder.os_folder_name));
        // not_ready may be shorter than folders; a missing or zero count adds nothing. Example:
        // {0, 3} adds "  (3 not ready)" to the second folder only.
        if (i < not_ready.size() && not_ready[i] > 0) {
            text += tr("  (%1 not ready)").arg(not_ready[i]);
        }
        auto* item = new QTreeWidgetItem(QStringList{text});
        item->setForeground(0, folder_color(folder.name_ready, folder.media_ready));
        items.append(item);
    }
    addTopLevelItems(items);
    // Leaves no row current, so current_row is none until the operator or select_folder picks one.
    setCurrentItem(nullptr);
}

void FolderPane::select_folder(const FolderKey& key) {
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        if (folder_key(folders_[i]) == key) {
            // setCurrentItem does not pass through on_item_clicked, which is why no
            // folder_selected follows.
            setCurrentItem(topLevelItem(static_cast<int>(i)));
            return;
        }
    }
}

std::optional<Folder> FolderPane::current_row() const {
    const int row = indexOfTopLevelItem(currentItem());
    // indexOfTopLevelItem gives -1 for a null current item, which gives none.
    if (row < 0 || static_cast<std::size_t>(row) >= folders_.size()) return std::nullopt;
    return folders_[static_cast<std::size_t>(row)];
}

void FolderPane::keyPressEvent(QKeyEvent* event) {
    // The current item is compared before and after, so a key that does not move it (Up on the
    // first row) emits nothing.
    const QTreeWidgetItem* before = currentItem();
    QTreeWidget::keyPressEvent(event);
    // Arrow keys, Page Up and Down, Home and End show the folder they land on, as a click does.
    if (currentItem() != nullptr && currentItem() != before) on_item_clicked(currentItem());
}

void FolderPane::on_item_clicked(QTreeWidgetItem* item) {
    const int row = indexOfTopLevelItem(item);
    if (row < 0 || static_cast<std::size_t>(row) >= folders_.size()) return;
    emit folder_selected(folders_[static_cast<std::size_t>(row)]);
}

}  // namespace tollbeck::gui
