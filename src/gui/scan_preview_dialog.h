// The plan of a scan shown before anything is renamed: the lines the command line's dry run
// prints, folder by folder. Scan runs the scan; Close leaves the batch as it is. Window thread
// only.
#pragma once

#include <QDialog>
#include <QString>

#include "core/services/scanning.h"

class QPlainTextEdit;
class QPushButton;

namespace tollbeck::gui {

// The plan as text, one line of it a line; the dialog shows this.
[[nodiscard]] QString scan_preview_text(const ScanPreview& preview);

class ScanPreviewDialog : public QDialog {
    Q_OBJECT
public:
    explicit ScanPreviewDialog(const ScanPreview& preview, QWidget* parent = nullptr);

    [[nodiscard]] QPlainTextEdit& plan_view() const { return *plan_view_; }
    [[nodiscard]] QPushButton& scan_button() const { return *scan_button_; }
    [[nodiscard]] QPushButton& close_button() const { return *close_button_; }

private:
    QPlainTextEdit* plan_view_;
    QPushButton* scan_button_;
    QPushButton* close_button_;
};

}  // namespace tollbeck::gui
