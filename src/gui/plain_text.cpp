#include "gui/plain_text.h"

#include "core/log_line.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

QString shown_text(const QString& text) {
    return to_qstring(escape_control_characters(to_utf8(text)));
}

QString plain_tooltip(const QString& text) {
    if (text.isEmpty()) return {};
    // Escaped and then marked as rich text: left unmarked, an escaped "&lt;b&gt;" would be shown
    // as those eight characters whenever nothing else in it looks like a tag.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + shown_text(text).toHtmlEscaped() +
           QStringLiteral("</p>");
}

QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace tollbeck::gui
