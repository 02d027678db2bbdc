/*
 * Builds the two modal dialogs. AssignDialog lays out a place field, a document-type combo filled
 * from DOC_TYPES and two exclusive grouping radios; callers read its accessors after exec returns.
 * AboutDialog only shows the name, version and build date with a Close button.
 */
#include "gui/dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/constants.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

namespace {
// Minimum dialog widths in pixels.
constexpr int ASSIGN_MIN_WIDTH = 380;
constexpr int ABOUT_MIN_WIDTH = 300;
}  // namespace

AssignDialog::AssignDialog(int media_count, QWidget* parent, Contents contents)
    : QDialog(parent),
      place_edit_(new QLineEdit(this)),
      doc_type_combo_(new QComboBox(this)),
      multi_page_radio_(new QRadioButton(tr("All files are pages of one document"), this)),
      single_page_radio_(
          new QRadioButton(tr("Each file is a separate single-page document"), this)) {
    setWindowTitle(tr("Assign Metadata"));
    setMinimumWidth(ASSIGN_MIN_WIDTH);
    auto* form = new QFormLayout(this);

    // One file gets the singular text; any other count is substituted, so 3 gives "3 media files
    // selected".
    auto* heading = new QLabel(media_count == 1 ? tr("1 media file selected")
                                                : tr("%1 media files selected").arg(media_count),
                               this);
    heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
    form->addRow(heading);

    place_edit_->setPlaceholderText(tr("No Change"));
    form->addRow(tr("Place ID:"), place_edit_);

    // This first entry has no item data, which doc_type_code reads as "no change".
    doc_type_combo_->addItem(tr("\u2014 No Change \u2014"));
    for (const DocType& type : DOC_TYPES) {
        // The display text is "code — description"; the item data is the bare code, which
        // doc_type_code returns.
        doc_type_combo_->addItem(
            QStringLiteral("%1 \u2014 %2").arg(to_qstring(type.code), to_qstring(type.description)),
            to_qstring(type.code));
    }
    form->addRow(tr("Document Type:"), doc_type_combo_);

    form->addRow(new QLabel(tr("Grouping:"), this));
    // A QButtonGroup is exclusive by default, so checking one radio unchecks the other.
    auto* grouping = new QButtonGroup(this);
    grouping->addButton(multi_page_radio_);
    grouping->addButton(single_page_radio_);

    // A PDF is always a document of its own, so several files with a PDF among them cannot be
    // pages of one document.
    const bool pdf_forbids_grouping = contents == Contents::HAS_PDF && media_count > 1;
    // When present, the PDF note sits between the two radios, directly under the option it
    // explains.
    form->addRow(QString(), multi_page_radio_);
    if (pdf_forbids_grouping) {
        auto* note = new QLabel(
            tr("Selection contains a PDF \u2014 a PDF is always its own document."), this);
        note->setObjectName(QStringLiteral("pdfNote"));
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("color: #777;"));
        form->addRow(QString(), note);
    }
    form->addRow(QString(), single_page_radio_);
    // Example: HAS_PDF with one file still allows grouping; HAS_PDF with two files disables
    // multi-page and preselects single-page. Without a PDF, multi-page is the default.
    multi_page_radio_->setEnabled(!pdf_forbids_grouping);
    (pdf_forbids_grouping ? single_page_radio_ : multi_page_radio_)->setChecked(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Whitespace only, such as "   ", also counts as no change.
bool AssignDialog::place_is_no_change() const { return place_edit_->text().trimmed().isEmpty(); }

std::optional<std::int64_t> AssignDialog::place_id() const {
    bool ok = false;
    // Only base 10 is parsed, so "0x10", "12a" or a number beyond the range of qlonglong give
    // none.
    const qlonglong value = place_edit_->text().trimmed().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::string> AssignDialog::doc_type_code() const {
    const QVariant code = doc_type_combo_->currentData();
    // The "No Change" row was added without data, so its QVariant is invalid.
    if (!code.isValid()) return std::nullopt;
    return to_utf8(code.toString());
}

bool AssignDialog::is_multi_page() const { return multi_page_radio_->isChecked(); }

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("About Tollbeck"));
    setMinimumWidth(ABOUT_MIN_WIDTH);
    auto* layout = new QVBoxLayout(this);

    auto* name = new QLabel(QStringLiteral("<b>Tollbeck</b>"), this);
    name->setTextFormat(Qt::RichText);
    layout->addWidget(name);
    // VERSION and BUILD_DATE are the constants from core/constants.h, turned into QStrings.
    layout->addWidget(new QLabel(tr("Version: %1").arg(to_qstring(VERSION)), this));
    layout->addWidget(new QLabel(tr("Build date: %1").arg(to_qstring(BUILD_DATE)), this));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close carries the reject role, so rejected is the signal that closes the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace tollbeck::gui
