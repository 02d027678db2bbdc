/*
 * Turns a tri-state readiness value into the colour, label text and style sheet each pane shows,
 * merges a folder's two readiness values into one, and gives a folder its identity key.
 * status_style and folder_color both go through status_color, so the palette is set in one place.
 */
#include "gui/status_colors.h"

#include <QBrush>
#include <QCoreApplication>

namespace tollbeck::gui {

QColor status_color(std::optional<bool> ready) {
    if (!ready) return QColor(0x88, 0x88, 0x88);
    return *ready ? QColor(0x2d, 0x8a, 0x2d) : QColor(0xcc, 0x00, 0x00);
}

QString status_text(std::optional<bool> ready) {
    if (!ready) return QStringLiteral("\u2014");
    return *ready ? QCoreApplication::translate("tollbeck::gui::status", "Ready")
                  : QCoreApplication::translate("tollbeck::gui::status", "Not Ready");
}

QString status_style(std::optional<bool> ready) {
    return QStringLiteral("color: %1; font-weight: bold;").arg(status_color(ready).name());
}

std::optional<bool> folder_readiness(std::optional<bool> name_ready,
                                     std::optional<bool> media_ready) {
    // Comparing an empty optional with true or false yields false, so an absent value is never
    // ready; for example, (true, nullopt) passes both tests and stays pending, while (nullopt,
    // false) is not ready.
    if (name_ready == true && media_ready == true) return true;
    if (name_ready == false || media_ready == false) return false;
    return std::nullopt;
}

QColor folder_color(std::optional<bool> name_ready, std::optional<bool> media_ready) {
    return status_color(folder_readiness(name_ready, media_ready));
}

FolderKey folder_key(const Folder& folder) {
    if (folder.item_set_id) return FolderKey{folder.item_set_id, std::nullopt};
    return FolderKey{std::nullopt, folder.os_folder_name};
}

void ReadinessDelegate::initStyleOption(QStyleOptionViewItem* option,
                                        const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!option->state.testFlag(QStyle::State_Selected)) return;
    const QVariant foreground = index.data(Qt::ForegroundRole);
    // A foreground brush from the model comes first, so a row coloured by readiness keeps its red
    // or green on the light highlight; otherwise the palette's ordinary text colour is used.
    const QColor text = foreground.isValid() ? foreground.value<QBrush>().color()
                                             : option->palette.color(QPalette::Text);
    // Both groups are set so the look stays the same when the view loses focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        option->palette.setColor(group, QPalette::Highlight, QColor(0xcc, 0xe4, 0xf7));
        option->palette.setColor(group, QPalette::HighlightedText, text);
    }
}

}  // namespace tollbeck::gui
