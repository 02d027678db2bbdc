#include "gui/folder_pane.h"

#include "gui/qt_convert.h"

namespace tollbeck::gui {

namespace {
constexpr int MIN_WIDTH = 200;
}

FolderPane::FolderPane(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    setHeaderLabels({QStringLiteral("Folders")});
    setMinimumWidth(MIN_WIDTH);
    setRootIsDecorated(false);
    connect(this, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { on_item_clicked(item); });
}

void FolderPane::load_folders(std::vector<Folder> folders) {
    clear();
    folders_ = std::move(folders);
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(folders_.size()));
    for (const Folder& folder : folders_) {
        auto* item = new QTreeWidgetItem(QStringList{to_qstring(folder.os_folder_name)});
        item->setForeground(0, folder_color(folder.name_ready, folder.media_ready));
        items.append(item);
    }
    addTopLevelItems(items);
    setCurrentItem(nullptr);
}

void FolderPane::select_folder(const FolderKey& key) {
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        if (folder_key(folders_[i]) == key) {
            setCurrentItem(topLevelItem(static_cast<int>(i)));
            return;
        }
    }
}

std::optional<Folder> FolderPane::current_row() const {
    const int row = indexOfTopLevelItem(currentItem());
    if (row < 0 || static_cast<std::size_t>(row) >= folders_.size()) return std::nullopt;
    return folders_[static_cast<std::size_t>(row)];
}

void FolderPane::on_item_clicked(QTreeWidgetItem* item) {
    const int row = indexOfTopLevelItem(item);
    if (row < 0 || static_cast<std::size_t>(row) >= folders_.size()) return;
    emit folder_selected(folders_[static_cast<std::size_t>(row)]);
}

}  // namespace tollbeck::gui
