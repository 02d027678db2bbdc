// The fixed-height summary strip above the media table: name, the two readiness values and the
// note of the folder being shown. Window thread only.
#pragma once

#include <QFrame>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "core/models.h"

class QLabel;

namespace tollbeck::gui {

class FolderInfoPane : public QFrame {
    Q_OBJECT
public:
    explicit FolderInfoPane(QWidget* parent = nullptr);

    // Shows no folder: "—" in grey for the name, "—" unstyled for both readiness values.
    void clear();
    // Shows this folder; none clears.
    void show_folder(const std::optional<Folder>& folder);
    // Shows this folder with the warnings of its scan that call for the operator: temporary
    // files an interrupted rewrite left in `folder_path` or its `repaired` folder, and an item
    // set that another folder names as well.
    void show_folder(const Folder& folder, const std::filesystem::path& folder_path);
    // The warnings shown, one per line; empty when there are none.
    [[nodiscard]] QString warnings() const;

private:
    // Named "folderName", "nameStatus", "mediaStatus" and "folderNote" for style sheets and tests.
    QLabel* name_label_;
    QLabel* name_status_label_;
    QLabel* media_status_label_;
    QLabel* note_label_;
    QLabel* warnings_label_;  // "folderWarnings"; hidden while there are none
};

}  // namespace tollbeck::gui
