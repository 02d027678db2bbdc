/*
 * Checks the assignment and about dialogs by finding their child widgets (labels, the place line
 * edit, the document-type combo box, the grouping radio buttons and the button box) and comparing
 * their text, state and form-layout rows with what each dialog should show. The assignment
 * dialog's accessors are read right after a widget is changed, and most case tables build a fresh
 * dialog per case. Buttons are pressed with simulated mouse clicks, and the outcome is read from
 * the finished signal or from the dialog's visibility.
 */
#include "gui/dialogs.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

namespace tollbeck::gui {
namespace {

// These are the exact captions of the two grouping radio buttons, and radio() matches on them. A
// changed caption therefore fails the lookup instead of matching some other button.
const QString MULTI = QStringLiteral("All files are pages of one document");
const QString SINGLE = QStringLiteral("Each file is a separate single-page document");

// Returns the first radio button whose text equals `text` exactly. With no match it records a
// non-fatal failure and returns null, so callers must check the result before using it.
QRadioButton* radio(const QDialog& dialog, const QString& text) {
    for (QRadioButton* button : dialog.findChildren<QRadioButton*>()) {
        if (button->text() == text) return button;
    }
    ADD_FAILURE() << "no radio button " << text.toStdString();
    return nullptr;
}

// Returns the row of `widget` in the dialog's form layout, or -1 when the widget is not in it. It
// requires the dialog's top-level layout to be a QFormLayout, because the cast result is used
// directly.
int form_row(const QDialog& dialog, const QWidget* widget) {
    int row = -1;
    QFormLayout::ItemRole role{};
    qobject_cast<QFormLayout*>(dialog.layout())
        ->getWidgetPosition(const_cast<QWidget*>(widget), &row, &role);
    return row;
}

// Collects the text of every QLabel in the dialog, so a test can ask whether any label shows a
// string without knowing which label it is.
QStringList label_texts(const QDialog& dialog) {
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) texts.append(label->text());
    return texts;
}

TEST(AssignDialog, HeadingIsSingularForExactlyOneFile) {
    // Zero takes the plural form as well; only a count of exactly one reads "file".
    for (const auto& [count, heading] :
         {std::pair{1, "1 media file selected"}, std::pair{3, "3 media files selected"},
          std::pair{0, "0 media files selected"}}) {
        const AssignDialog dialog(count);
        EXPECT_TRUE(label_texts(dialog).contains(QLatin1String(heading))) << heading;
    }
    const AssignDialog dialog(2);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Assign Metadata"));
    EXPECT_GE(dialog.minimumWidth(), 380);
}

TEST(AssignDialog, PlaceFieldSeparatesBlankNumberAndAnythingElse) {
    struct Case {
        const char* field;
        bool no_change;
        std::optional<std::int64_t> place_id;
    };
    // Blank or whitespace-only text means no change and no id. Surrounding whitespace and a
    // leading + or - are accepted. Embedded spaces, letters, decimals, hex and a value beyond 64
    // bits give no id, yet still do not count as no change.
    for (const Case& c :
         {Case{"", true, std::nullopt}, Case{"   \t ", true, std::nullopt},
          Case{"196223", false, 196223}, Case{"  196223  ", false, 196223}, Case{"+42", false, 42},
          Case{"-7", false, -7}, Case{"196223a", false, std::nullopt},
          Case{"19 6223", false, std::nullopt}, Case{"1.5", false, std::nullopt},
          Case{"0x10", false, std::nullopt}, Case{"99999999999999999999", false, std::nullopt}}) {
        // A new dialog per case, so text from one case cannot leak into the next.
        AssignDialog dialog(1);
        dialog.findChild<QLineEdit*>()->setText(QString::fromUtf8(c.field));
        EXPECT_EQ(dialog.place_is_no_change(), c.no_change) << '"' << c.field << '"';
        EXPECT_EQ(dialog.place_id(), c.place_id) << '"' << c.field << '"';
    }
    const AssignDialog dialog(1);
    EXPECT_EQ(dialog.findChild<QLineEdit*>()->placeholderText(), QStringLiteral("No Change"));
}

TEST(AssignDialog, DocumentTypesFollowNoChangeInDomainOrder) {
    AssignDialog dialog(2);
    auto* types = dialog.findChild<QComboBox*>();
    // Sixteen entries: No Change at index 0, then fifteen document types from VE to UC.
    ASSERT_EQ(types->count(), 16);
    EXPECT_EQ(types->itemText(0), QStringLiteral("\u2014 No Change \u2014"));
    EXPECT_EQ(types->itemText(1), QStringLiteral("VE \u2014 Exterior View"));
    EXPECT_EQ(types->itemText(15), QStringLiteral("UC \u2014 Uncategorized"));
    EXPECT_EQ(dialog.doc_type_code(), std::nullopt);

    // Choosing the UC entry yields just "UC", and returning to index 0 yields no code again.
    types->setCurrentIndex(types->findText(QStringLiteral("UC \u2014 Uncategorized")));
    EXPECT_EQ(dialog.doc_type_code(), "UC");
    types->setCurrentIndex(0);
    EXPECT_EQ(dialog.doc_type_code(), std::nullopt);
}

TEST(AssignDialog, GroupingFollowsTheSelection) {
    struct Case {
        int count;
        AssignDialog::Contents contents;
        bool multi_enabled;
        bool multi_page;
        bool note;
    };
    using C = AssignDialog::Contents;
    // Two files including a PDF disable the multi-page choice, select single and add the note. One
    // PDF alone, or three files without a PDF, leave multi enabled and checked with no note.
    for (const Case& c :
         {Case{2, C::HAS_PDF, false, false, true}, Case{1, C::HAS_PDF, true, true, false},
          Case{3, C::NO_PDF, true, true, false}}) {
        AssignDialog dialog(c.count, nullptr, c.contents);
        QRadioButton* multi = radio(dialog, MULTI);
        QRadioButton* single = radio(dialog, SINGLE);
        ASSERT_TRUE(multi && single);
        EXPECT_EQ(multi->isEnabled(), c.multi_enabled) << c.count;
        EXPECT_EQ(dialog.is_multi_page(), c.multi_page) << c.count;
        // Exactly one of the two choices is checked in every case.
        EXPECT_NE(multi->isChecked(), single->isChecked());

        const auto* note = dialog.findChild<QLabel*>(QStringLiteral("pdfNote"));
        ASSERT_EQ(note != nullptr, c.note) << c.count;
        if (note) {
            EXPECT_EQ(note->text(),
                      QStringLiteral("Selection contains a PDF \u2014 a PDF is always its own "
                                     "document."));
            EXPECT_EQ(note->styleSheet(), QStringLiteral("color: #777;"));
            EXPECT_TRUE(note->wordWrap());
            // The note occupies the form row directly between the multi and the single button.
            EXPECT_EQ(form_row(dialog, note), form_row(dialog, multi) + 1);
            EXPECT_EQ(form_row(dialog, single), form_row(dialog, note) + 1);
        }
    }
}

TEST(AssignDialog, OkAcceptsAndCancelRejects) {
    for (const auto& [button, result] : {std::pair{QDialogButtonBox::Ok, QDialog::Accepted},
                                         std::pair{QDialogButtonBox::Cancel, QDialog::Rejected}}) {
        AssignDialog dialog(1);
        // The dialog is shown so the click reaches a visible button; finished carries the result
        // code as its first argument.
        dialog.show();
        QSignalSpy finished(&dialog, &QDialog::finished);
        QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(button), Qt::LeftButton);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), result);
    }
}

TEST(AboutDialog, ShowsNameVersionAndBuildDateAndClosesWithClose) {
    AboutDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("About Tollbeck"));
    EXPECT_GE(dialog.minimumWidth(), 300);
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // Exactly three labels in child order: the rich-text name, the version and the build date.
    ASSERT_EQ(labels.size(), 3);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("<b>Tollbeck</b>"));
    EXPECT_EQ(labels[0]->textFormat(), Qt::RichText);
    EXPECT_EQ(labels[1]->text(), QStringLiteral("Version: 1.2"));
    EXPECT_EQ(labels[2]->text(), QStringLiteral("Build date: 2026-09-09"));

    // Shown and exposed before the click. The button box holds only Close, which hides the dialog.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_EQ(buttons->buttons().size(), 1);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Close), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace tollbeck::gui
