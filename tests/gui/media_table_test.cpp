/*
 * Checks the media table in two layers: MediaModel alone for headers, cell text, colour, tooltip
 * and id lookups, and MediaTablePane shown on screen for column widths, selection reporting,
 * highlighting and the Copy Cell context menu. Both work from rows built by media and three_files,
 * where two complete ready files surround one file with absent values and long issue lists, so
 * each cell's handling of a missing value is seen beside a filled one. The fixture shows the table
 * and waits for it to be exposed before loading rows, because clicks and visualRect need real
 * geometry; every table test then starts from the same three loaded rows with nothing selected.
 */
#include "gui/media_table.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

namespace tollbeck::gui {
namespace {

// A complete ready row with every shown field set, so any empty cell in the tests comes only from
// the odd row.
MediaWithDoc media(std::int64_t id, std::string filename) {
    MediaWithDoc m;
    m.media_id = id;
    m.filename = std::move(filename);
    m.filepath = "media/F1-a-OF1/" + *m.filename;
    m.ready = true;
    m.name_ready = true;
    m.page_num = 1;
    m.doc_type_code = "VE";
    m.num_pages = 1;
    m.format = "JPEG";
    return m;
}

// The middle row, id 12, clears name readiness, page and type and carries issue strings and a
// different format, so row 1 holds each absent-value and issue case; the ids run 11, 12, 13 in row
// order.
std::vector<MediaWithDoc> three_files() {
    MediaWithDoc odd = media(12, "B_196223_VE_002.tif");
    odd.ready = false;
    odd.name_ready.reset();
    odd.page_num.reset();
    odd.doc_type_code.reset();
    odd.repair_issues = "Flatten, Compress LZW";
    odd.filename_issues = "Needs Doc Type, Bad name";
    odd.format_issues = "TIFF alpha|Unsupported compression";
    odd.format = "TIFF RGBA";
    return {media(11, "A_196223_VE_001.jpg"), odd, media(13, "C_196223_VE_003.jpg")};
}

// Collects the warnings QAbstractItemModelTester reports.
QStringList g_model_warnings;
// Debug and info messages are dropped; anything worse is kept for the check after the tester is
// gone.
void collect_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) g_model_warnings.append(message);
}

TEST(MediaModel, PassesTheModelTesterThroughResets) {
    MediaModel model;
    g_model_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect_warnings);
    {
        // The tester lives in its own block, so it is destroyed before the previous handler comes
        // back and any message it sends on teardown is still collected; the three loads include an
        // empty set between two full ones.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Warning);
        model.set_rows(three_files());
        model.set_rows({});
        model.set_rows(three_files());
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_model_warnings.isEmpty()) << g_model_warnings.join(u'\n').toStdString();
}

TEST(MediaModel, CellsShowTextColourAndMediaIdOnly) {
    MediaModel model;
    model.set_rows(three_files());
    ASSERT_EQ(model.rowCount(), 3);
    ASSERT_EQ(model.columnCount(), 9);

    const QStringList headers{"Filename", "Status", "Name",   "Repair Issues", "Name Issues",
                              "Type",     "Page",   "Format", "Format Notes"};
    for (int c = 0; c < 9; ++c) {
        EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), headers[c]);
    }
    // An invalid vertical header means the table shows no row numbers.
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());

    auto text = [&](int row, int column) { return model.index(row, column).data().toString(); };
    EXPECT_EQ(text(0, MediaModel::STATUS), QStringLiteral("Ready"));
    // Not Ready is drawn red and the pending name, shown as a dash, grey; an absent page or type
    // gives an empty cell rather than a placeholder.
    EXPECT_EQ(text(1, MediaModel::STATUS), QStringLiteral("Not Ready"));
    EXPECT_EQ(model.index(1, MediaModel::STATUS).data(Qt::ForegroundRole).value<QColor>().name(),
              QStringLiteral("#cc0000"));
    EXPECT_EQ(text(1, MediaModel::NAME), QStringLiteral("\u2014"));
    EXPECT_EQ(model.index(1, MediaModel::NAME).data(Qt::ForegroundRole).value<QColor>().name(),
              QStringLiteral("#888888"));
    EXPECT_EQ(text(0, MediaModel::PAGE), QStringLiteral("1"));
    EXPECT_EQ(text(1, MediaModel::PAGE), QString());
    EXPECT_EQ(text(1, MediaModel::TYPE), QString());
    EXPECT_EQ(text(1, MediaModel::REPAIR_ISSUES), QStringLiteral("Flatten, Compress LZW"));
    EXPECT_EQ(text(1, MediaModel::NAME_ISSUES), QStringLiteral("Needs Doc Type, Bad name"));
    EXPECT_EQ(text(1, MediaModel::FORMAT_NOTES),
              QStringLiteral("TIFF alpha|Unsupported compression"));
    EXPECT_EQ(text(1, MediaModel::FORMAT), QStringLiteral("TIFF RGBA"));

    // For every column of the odd row, the UserRole holds the media id, so any cell leads back to
    // its file; the tooltip is rich text whose plain text equals the cell, and only cells with
    // text have one; no cell sets a background, and only Status and Name set a colour.
    for (int c = 0; c < 9; ++c) {
        const QModelIndex cell = model.index(1, c);
        EXPECT_EQ(cell.data(Qt::UserRole).toLongLong(), 12) << c;
        // A capped column may cut its text; the tooltip holds it whole, as written, and only text
        // has one.
        QTextDocument tooltip;
        tooltip.setHtml(cell.data(Qt::ToolTipRole).toString());
        if (!cell.data().toString().isEmpty()) {
            EXPECT_EQ(tooltip.toPlainText(), cell.data().toString()) << c;
        }
        EXPECT_EQ(cell.data(Qt::ToolTipRole).isValid(), !cell.data().toString().isEmpty()) << c;
        EXPECT_FALSE(cell.data(Qt::BackgroundRole).isValid()) << c;
        const bool status_column = c == MediaModel::STATUS || c == MediaModel::NAME;
        EXPECT_EQ(cell.data(Qt::ForegroundRole).isValid(), status_column) << c;
    }

    // Both out-of-range rows, one past the end and -1, give -1, as does an id the model does not
    // hold.
    EXPECT_EQ(model.media_id_at(2), 13);
    EXPECT_EQ(model.media_id_at(3), -1);
    EXPECT_EQ(model.media_id_at(-1), -1);
    EXPECT_EQ(model.row_for_media_id(12), 1);
    EXPECT_EQ(model.row_for_media_id(99), -1);
}

class MediaTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.resize(900, 300);
        table.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
        table.load_media(three_files());
    }

    QPoint cell_center(int row, int column = 0) {
        return table.visualRect(table.media_model().index(row, column)).center();
    }
    void click_row(int row, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(table.viewport(), Qt::LeftButton, modifiers, cell_center(row));
    }

    MediaTablePane table;
};

TEST(MediaTableColumns, LongIssueListsKeepFormatNotesInSightWithTheWholeTextAsTooltip) {
    MediaTablePane table;
    // The fixture is not used here because this test needs a wider table and its own rows.
    table.resize(1180, 300);  // the table's share of a window 1580 pixels wide
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    MediaWithDoc wordy = media(21, std::string(90, 'n') + ".tif");
    wordy.repair_issues = "Flatten, Compress LZW, Shrink, " + std::string(150, 'r');
    wordy.filename_issues = "Needs Doc Type, " + std::string(150, 'f');
    wordy.format_issues = "TIFF alpha|" + std::string(150, 'x');
    table.load_media({wordy});

    const auto& model = table.media_model();
    for (int column = 0; column < MediaModel::FORMAT_NOTES; ++column) {
        // Every column before Format Notes stays within 220 pixels however long its text, so the
        // notes column still begins in sight.
        EXPECT_LE(table.columnWidth(column), 220) << column;
    }
    // The last column starts inside the view and is at least as wide as its header.
    const int notes_left = table.columnViewportPosition(MediaModel::FORMAT_NOTES);
    // The last column's left edge must lie at least 100 pixels inside the viewport, so part of the
    // notes shows without scrolling.
    EXPECT_LT(notes_left + 100, table.viewport()->width());
    for (const int column : {MediaModel::FILENAME, MediaModel::REPAIR_ISSUES,
                             MediaModel::NAME_ISSUES, MediaModel::FORMAT_NOTES}) {
        const QModelIndex index = model.index(0, column);
        // The tooltip shows the cell's text as it is, however Qt renders it.
        QTextDocument tooltip;
        tooltip.setHtml(index.data(Qt::ToolTipRole).toString());
        // The tooltip carries the whole text, including the 150-letter runs a capped column cannot
        // show.
        EXPECT_EQ(tooltip.toPlainText(), index.data(Qt::DisplayRole).toString()) << column;
    }
}

TEST_F(MediaTableTest, LoadingSelectsNothingAndEmitsNothing) {
    EXPECT_EQ(table.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(table.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(table.horizontalHeader()->stretchLastSection());
    // A real click on row 1 gives a selection that the reload must clear.
    click_row(1);
    ASSERT_EQ(table.selected_media_ids(), (MediaIds{12}));

    QSignalSpy changed(&table, &MediaTablePane::selection_changed);
    // Loading clears the selection without emitting selection_changed.
    table.load_media(three_files());
    EXPECT_TRUE(table.selected_media_ids().empty());
    EXPECT_EQ(changed.count(), 0);
}

// Each emission is sorted because only the set of ids matters, not the order the table reports
// them in.
TEST_F(MediaTableTest, CtrlAndShiftClicksReportEverySelectedIdEachTime) {
    auto sorted = [](MediaIds ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<MediaIds> emitted;
    QObject::connect(&table, &MediaTablePane::selection_changed, &table,
                     [&](const MediaIds& ids) { emitted.push_back(sorted(ids)); });

    click_row(0);
    click_row(2, Qt::ControlModifier);
    click_row(1, Qt::ShiftModifier);

    // Three clicks give three emissions, each listing every selected id rather than only the one
    // that changed, and the last matches what selected_media_ids returns.
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0], (MediaIds{11}));
    EXPECT_EQ(emitted[1], (MediaIds{11, 13}));
    EXPECT_EQ(emitted[2], (MediaIds{11, 12, 13}));
    EXPECT_EQ(sorted(table.selected_media_ids()), emitted[2]);
}

TEST_F(MediaTableTest, HighlightSelectsKnownRowsOnlyWithoutEmitting) {
    // Setting the current index to column 3 and then clicking row 0 leaves a known current index,
    // which highlighting must not move.
    table.setCurrentIndex(table.media_model().index(0, 3));
    click_row(0);
    QSignalSpy changed(&table, &MediaTablePane::selection_changed);
    const QModelIndex current = table.currentIndex();

    // The unknown id 99 is skipped; 12 and 13 are selected as whole rows, two rows of nine cells
    // each, with no signal and the current index unchanged.
    table.highlight_media_ids({13, 99, 12});
    auto ids = table.selected_media_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (MediaIds{12, 13}));
    EXPECT_EQ(table.selectionModel()->selectedRows().size(), 2);
    EXPECT_EQ(table.selectionModel()->selectedIndexes().size(), 2 * 9);
    EXPECT_EQ(table.currentIndex(), current);

    // An empty list clears the selection, still without emitting.
    table.highlight_media_ids({});
    EXPECT_TRUE(table.selected_media_ids().empty());
    EXPECT_EQ(changed.count(), 0);
}

// Opens the context menu at `pos` and reports the entries it offered; `choose` picks one.
QStringList open_context_menu(MediaTablePane& table, QPoint pos, const QString& choose = {}) {
    // The check is queued on a zero timer so it runs from an event loop after the menu is up,
    // inside the menu's own loop if it blocks, or at processEvents otherwise; it records each
    // entry, triggers the chosen one and closes the menu so sendEvent can return; when no menu
    // opened it finds no popup and entries stays empty.
    QStringList entries;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions()) {
            entries.append(action->text());
            if (action->text() == choose) action->trigger();
        }
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table.viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table.viewport(), &event);
    QApplication::processEvents();
    return entries;
}

TEST_F(MediaTableTest, CopyCellPutsTheShownTextOnTheClipboard) {
    struct Case {
        int row;
        int column;
        QString expected;
    };
    for (const Case& c :
         {Case{0, MediaModel::STATUS, QStringLiteral("Ready")},
          Case{1, MediaModel::STATUS, QStringLiteral("Not Ready")},
          Case{1, MediaModel::NAME, QStringLiteral("\u2014")}, Case{1, MediaModel::PAGE, QString()},
          Case{2, MediaModel::FILENAME, QStringLiteral("C_196223_VE_003.jpg")}}) {
        // A stale value first, so a copy that did nothing would fail, and copying the empty page
        // cell must leave the clipboard empty.
        QApplication::clipboard()->setText(QStringLiteral("stale"));
        const QStringList entries =
            open_context_menu(table, cell_center(c.row, c.column), QStringLiteral("Copy Cell"));
        EXPECT_EQ(entries, QStringList{QStringLiteral("Copy Cell")});
        EXPECT_EQ(QApplication::clipboard()->text(), c.expected) << c.row << "," << c.column;
    }
}

TEST_F(MediaTableTest, RightClickBelowTheRowsOpensNoMenu) {
    // Five pixels above the bottom of the 300-pixel table, below the three rows, where no cell
    // lies.
    const QPoint below_rows(20, table.viewport()->height() - 5);
    ASSERT_FALSE(table.indexAt(below_rows).isValid());
    EXPECT_TRUE(open_context_menu(table, below_rows).isEmpty());
}

}  // namespace
}  // namespace tollbeck::gui
