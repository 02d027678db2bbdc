/*
 * Shows a ScanPreview read-only. scan_preview_text turns each plan line into one escaped text
 * line, and the dialog shows that text in a fixed-width, non-wrapping view under a count of
 * planned renames. Scan Now accepts the dialog and Close rejects it, so the caller tells them
 * apart by the result of exec.
 */
#include "gui/scan_preview_dialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/log_line.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

QString scan_preview_text(const ScanPreview& preview) {
    QString text;
    for (const ScanPreview::Line& line : preview.lines) {
        // A file name may hold any byte; each stays on its one line, as on the command line.
        text += to_qstring(escape_control_characters(line.text));
        // Every line, the last included, ends with a line feed; an empty plan gives empty text.
        text += QLatin1Char('\n');
    }
    return text;
}

ScanPreviewDialog::ScanPreviewDialog(const ScanPreview& preview, QWidget* parent)
    : QDialog(parent),
      plan_view_(new QPlainTextEdit(this)),
      scan_button_(new QPushButton(tr("&Scan Now"), this)),
      close_button_(new QPushButton(tr("&Close"), this)) {
    setWindowTitle(tr("Preview Scan"));
    auto* summary =
        new QLabel(tr("%1 rename(s) planned. Nothing has been renamed, journalled or registered.")
                       .arg(preview.renames),
                   this);
    summary->setWordWrap(true);
    plan_view_->setReadOnly(true);
    // Without wrapping each plan line stays one visual line, and the fixed font keeps its columns
    // aligned.
    plan_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    plan_view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    plan_view_->setPlainText(scan_preview_text(preview));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(scan_button_, QDialogButtonBox::AcceptRole);
    buttons->addButton(close_button_, QDialogButtonBox::RejectRole);
    // A stray Enter must not start the renames the operator came to look at.
    close_button_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary);
    layout->addWidget(plan_view_, 1);
    layout->addWidget(buttons);
    resize(900, 560);
}

}  // namespace tollbeck::gui
