/*
 * Implements the console dock. level_color and escape_console_message turn a line into a coloured
 * rich-text span. append_message shows that span with the wall-clock time and, when set_log_path
 * has given a file, appends the same line to it. sink() gives callers a callable that routes lines
 * back into append_message through a guarded pointer.
 */
#include "gui/console_window.h"

#include <QPointer>
#include <QTextEdit>
#include <QTime>

#include "core/log_line.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

// The comparison is exact, so only these three spellings get their own colour; "Warning" or
// "debug" take the default grey.
QString level_color(const QString& level) {
    if (level == QLatin1String("warning")) return QStringLiteral("#cc6600");
    if (level == QLatin1String("error")) return QStringLiteral("#cc0000");
    if (level == QLatin1String("success")) return QStringLiteral("#006600");
    return QStringLiteral("#222222");
}

// Ampersands must be replaced first: done after "<", the "&" of "&lt;" would become "&amp;lt;".
// Example: "a<b & c" becomes "a&lt;b &amp; c".
QString escape_console_message(const QString& message) {
    QString text = message;
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return text;
}

ConsoleWindow::ConsoleWindow(QWidget* parent)
    : QDockWidget(tr("Console"), parent), view_(new QTextEdit(this)) {
    setAllowedAreas(Qt::AllDockWidgetAreas);
    setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    view_->setReadOnly(true);
    view_->setAcceptRichText(true);
    view_->setLineWrapMode(QTextEdit::WidgetWidth);
    view_->setFontFamily(QStringLiteral("Courier New"));
    QFont font = view_->font();
    font.setFamily(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    view_->setFont(font);
    setWidget(view_);
}

void ConsoleWindow::set_log_path(std::optional<std::filesystem::path> path) {
    log_path_ = std::move(path);
}

void ConsoleWindow::clear() { view_->clear(); }

LogSink ConsoleWindow::sink() {
    // The QPointer becomes null once the console is destroyed, so a sink still held elsewhere
    // after that drops the line instead of reaching a deleted widget.
    return [console = QPointer<ConsoleWindow>(this)](std::string_view message,
                                                     std::string_view level) {
        if (console) console->append_message(to_qstring(message), to_qstring(level));
    };
}

void ConsoleWindow::append_message(const QString& message, const QString& level) {
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));

    // pre-wrap keeps the indentation that nests scan lines; the view wraps at its width anyway.
    // The same text as filed: control characters escaped, line feeds kept.
    const QString shown = to_qstring(escape_control_characters(to_utf8(message), true));
    // The message is escaped for markup after its control characters are, so text like "<b>" in a
    // message is shown literally and not parsed.
    view_->append(QStringLiteral("<span style=\"color:%1; white-space:pre-wrap;\">[%2] %3</span>")
                      .arg(level_color(level), time, escape_console_message(shown)));
    // Keeps the newest line in view after each append.
    view_->moveCursor(QTextCursor::End);

    if (log_path_) {
        // A log that cannot be written must not disturb the operator; the line is on screen.
        (void)append_log_line(*log_path_,
                              format_log_line(to_utf8(time), to_utf8(level), to_utf8(message)));
    }
}

}  // namespace tollbeck::gui
