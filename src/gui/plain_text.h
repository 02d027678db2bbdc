// Texts that come from outside the program (file and folder names, notes, the catalog's answers,
// a lock file) shown as the characters they are. Qt renders a tooltip, a label on automatic
// format and a message box as rich text whenever the text looks like HTML, so a file named
// "<img src=x.png>.jpg" would load a picture and "<a href=...>" would show a link; and a line
// feed in a name would split a cell or a caption into what looks like two entries.
#pragma once

#include <QMessageBox>
#include <QString>

namespace tollbeck::gui {

// The text with its control characters escaped as the log escapes them ("\n", "\x1b", ...), so
// that it stays on one line and shows what the name really holds.
[[nodiscard]] QString shown_text(const QString& text);

// A tooltip that shows `text` literally (control characters escaped, line breaks where the
// tooltip wraps); empty for an empty text.
[[nodiscard]] QString plain_tooltip(const QString& text);

// A message box whose text is never read as HTML. Modal; returns the button pressed.
QMessageBox::StandardButton plain_message(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace tollbeck::gui
