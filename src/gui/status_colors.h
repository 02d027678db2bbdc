// The one palette and vocabulary of readiness used by every pane. A readiness value is tri-state:
// true, false, or absent (a NULL column), which counts as pending.
#pragma once

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>
#include <cstdint>
#include <optional>
#include <string>

#include "core/models.h"

namespace tollbeck::gui {

// "#2d8a2d" for true, "#cc0000" for false, "#888888" when absent.
QColor status_color(std::optional<bool> ready);
// "Ready", "Not Ready", or "—" when absent.
QString status_text(std::optional<bool> ready);
// The style sheet of a label showing status_text: bold, in status_color.
QString status_style(std::optional<bool> ready);

// A folder is ready when both values are; not ready when either is false; otherwise pending.
std::optional<bool> folder_readiness(std::optional<bool> name_ready,
                                     std::optional<bool> media_ready);
QColor folder_color(std::optional<bool> name_ready, std::optional<bool> media_ready);

// The identity of a folder across scans. A folder with an item set id keeps it through the rename
// to its canonical name, so the key is ("id", item_set_id); a folder without one keeps its on-disk
// name instead, and the key is ("name", os_folder_name). Exactly one of the two fields is set,
// except for a folder that has neither.
struct FolderKey {
    std::optional<std::int64_t> item_set_id;
    std::optional<std::string> os_folder_name;
    bool operator==(const FolderKey&) const = default;
};

FolderKey folder_key(const Folder& folder);

// Draws a selected cell on a light background in its own text colour, so that a selected row
// still shows the readiness red or green that the style's white on blue would hide.
class ReadinessDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace tollbeck::gui
