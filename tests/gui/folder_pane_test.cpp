/*
 * Tests the folder list, the folder info strip and the status_color, status_text, folder_color and
 * folder_key helpers they use. A single helper builds each Folder record, with both readiness
 * flags defaulting to true. The records are loaded into an on-screen FolderPane, so clicks and key
 * presses hit real item rectangles and QSignalSpy can count folder_selected. folder_key decides
 * how a folder is found again after load_folders replaces the list, and select_folder relies on it
 * without emitting the selection signal. FolderInfoPane labels are looked up by object name and
 * compared by text and style sheet.
 */
#include "gui/folder_pane.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "gui/folder_info_pane.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {
namespace {

// Builds a Folder with the given id, name and readiness. Notes are reset, so a test sets them only
// when it wants a note shown.
Folder folder(std::optional<std::int64_t> item_set_id, std::string name,
              std::optional<bool> name_ready = true, std::optional<bool> media_ready = true) {
    Folder f;
    f.item_set_id = item_set_id;
    f.os_folder_name = std::move(name);
    f.name_ready = name_ready;
    f.media_ready = media_ready;
    f.notes.reset();
    return f;
}

TEST(StatusColors, TriStateReadinessHasOneColourAndText) {
    struct Case {
        std::optional<bool> ready;
        const char* color;
        QString text;
    };
    // Each of the three readiness states has its own colour and text. An absent state shows an em
    // dash in the colour used for unknown.
    for (const Case& c : {Case{true, "#2d8a2d", QStringLiteral("Ready")},
                          Case{false, "#cc0000", QStringLiteral("Not Ready")},
                          Case{std::nullopt, "#888888", QStringLiteral("\u2014")}}) {
        EXPECT_EQ(status_color(c.ready).name(), QLatin1String(c.color));
        EXPECT_EQ(status_text(c.ready), c.text);
    }
}

TEST(StatusColors, FolderColourCombinesNameAndMediaReadiness) {
    struct Case {
        std::optional<bool> name_ready;
        std::optional<bool> media_ready;
        const char* color;
    };
    const std::optional<bool> absent;
    // A false on either side gives the not-ready colour, even when the other side is absent. Only
    // true with true gives the ready colour. Any absent flag without a false gives the unknown
    // colour.
    for (const Case& c : {Case{true, true, "#2d8a2d"}, Case{true, false, "#cc0000"},
                          Case{false, true, "#cc0000"}, Case{false, absent, "#cc0000"},
                          Case{absent, false, "#cc0000"}, Case{true, absent, "#888888"},
                          Case{absent, true, "#888888"}, Case{absent, absent, "#888888"}}) {
        // value_or(-1) lets the failure message print an absent flag as -1.
        EXPECT_EQ(folder_color(c.name_ready, c.media_ready).name(), QLatin1String(c.color))
            << "name_ready " << c.name_ready.value_or(-1) << ", media_ready "
            << c.media_ready.value_or(-1);
    }
}

TEST(FolderKey, ItemSetIdWinsOverTheNameAndSurvivesARename) {
    // With an id, the key keeps only the id. Two names for item set 300 therefore compare equal,
    // while id 301 does not. Without an id, the name becomes the key.
    const FolderKey before = folder_key(folder(300, "Main Street 4-OF300"));
    EXPECT_EQ(before, (FolderKey{300, std::nullopt}));
    EXPECT_EQ(before, folder_key(folder(300, "F2-main-street-4-OF300")));
    EXPECT_NE(before, folder_key(folder(301, "Main Street 4-OF300")));

    const FolderKey unparsed = folder_key(folder(std::nullopt, "loose scans"));
    EXPECT_EQ(unparsed, (FolderKey{std::nullopt, std::string("loose scans")}));
    EXPECT_NE(unparsed, folder_key(folder(std::nullopt, "other scans")));
}

class FolderPaneTest : public ::testing::Test {
protected:
    // Shows the pane at a fixed size and waits for it to be exposed, so visualItemRect returns
    // on-screen rectangles that clicks can hit.
    void SetUp() override {
        pane.resize(300, 400);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    }

    // Clicks the centre of the row's rectangle in the viewport, as a mouse would.
    void click_row(int row) {
        QTreeWidgetItem* item = pane.topLevelItem(row);
        QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, pane.visualItemRect(item).center());
    }

    FolderPane pane;
};

TEST_F(FolderPaneTest, ListsFoldersInOrderColouredByReadiness) {
    pane.load_folders({folder(1, "F1-a-OF1", true, true), folder(2, "F2-b-OF2", true, false),
                       folder(3, "F3-c-OF3", true, std::nullopt),
                       folder(std::nullopt, "loose scans", false, false)});

    ASSERT_EQ(pane.topLevelItemCount(), 4);
    EXPECT_EQ(pane.headerItem()->text(0), QStringLiteral("Folders"));
    // Rows keep the load order, and each row's foreground is folder_color of its two flags. For
    // example, F3 has true with absent and so shows the unknown colour.
    const char* expected[][2] = {{"F1-a-OF1", "#2d8a2d"},
                                 {"F2-b-OF2", "#cc0000"},
                                 {"F3-c-OF3", "#888888"},
                                 {"loose scans", "#cc0000"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pane.topLevelItem(i)->text(0), QLatin1String(expected[i][0]));
        EXPECT_EQ(pane.topLevelItem(i)->foreground(0).color().name(),
                  QLatin1String(expected[i][1]));
    }
    // Loading selects nothing, so current_row stays empty until a click or select_folder picks a
    // row.
    EXPECT_EQ(pane.currentItem(), nullptr);
    EXPECT_FALSE(pane.current_row());
}

TEST_F(FolderPaneTest, SelectFolderFindsTheFolderAgainAfterARescanRenamedIt) {
    const Folder shown = folder(300, "Main Street 4-OF300");
    pane.load_folders({folder(299, "Elm 1-OF299"), shown});
    const FolderKey remembered = folder_key(shown);

    // This simulates a rescan that renamed both folders. The key remembered from the old name
    // still finds item set 300 by its id.
    pane.load_folders({folder(299, "F1-elm-1-OF299"), folder(300, "F2-main-street-4-OF300")});
    // The spy is created after the reload, so only select_folder is counted, and it emits nothing.
    QSignalSpy selected(&pane, &FolderPane::folder_selected);
    pane.select_folder(remembered);

    ASSERT_TRUE(pane.current_row());
    EXPECT_EQ(pane.current_row()->os_folder_name, "F2-main-street-4-OF300");
    EXPECT_EQ(selected.count(), 0);
}

TEST_F(FolderPaneTest, SelectFolderWithAnUnknownKeyLeavesNoCurrentRow) {
    pane.load_folders({folder(1, "F1-a-OF1"), folder(std::nullopt, "loose scans")});
    // A name-only key that matches no row leaves no current row. A key that matches a folder
    // without an id finds it by name.
    pane.select_folder(FolderKey{std::nullopt, std::string("gone")});
    EXPECT_FALSE(pane.current_row());

    pane.select_folder(FolderKey{std::nullopt, std::string("loose scans")});
    ASSERT_TRUE(pane.current_row());
    EXPECT_EQ(pane.current_row()->os_folder_name, "loose scans");
}

TEST_F(FolderPaneTest, EveryClickAndEveryKeyThatMovesTheRowEmitsTheRecord) {
    pane.load_folders({folder(1, "F1-a-OF1"), folder(2, "F2-b-OF2"), folder(3, "F3-c-OF3")});
    QSignalSpy selected(&pane, &FolderPane::folder_selected);

    // Clicking the already-current row again still emits. Two clicks on row 1 therefore give two
    // signals, each carrying the folder with id 2.
    click_row(1);
    click_row(1);
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected.at(1).at(0).value<Folder>().item_set_id, 2);

    // Each key that lands on another row shows it once; one that moves nothing emits nothing.
    struct Case {
        Qt::Key key;
        std::int64_t lands_on;
        int emitted;
    };
    // Trace from id 2: Up reaches id 1 (3 signals); Up again stays put (still 3); End reaches id 3
    // (4); Down at the bottom stays (4); Home returns to id 1 (5).
    const Case cases[] = {
        {Qt::Key_Up, 1, 3},   {Qt::Key_Up, 1, 3},   {Qt::Key_End, 3, 4},
        {Qt::Key_Down, 3, 4}, {Qt::Key_Home, 1, 5},
    };
    for (const Case& c : cases) {
        QTest::keyClick(&pane, c.key);
        EXPECT_EQ(pane.current_row()->item_set_id, c.lands_on);
        ASSERT_EQ(selected.count(), c.emitted);
        EXPECT_EQ(selected.last().at(0).value<Folder>().item_set_id, c.lands_on);
    }
}

class FolderInfoPaneTest : public ::testing::Test {
protected:
    // Finds a strip label by object name. A missing label records a failure that names it.
    QLabel* label(const char* name) {
        auto* found = strip.findChild<QLabel*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // In the empty state, the name is a dash styled bold in the unknown colour. Both statuses are
    // dashes with no style sheet, and the note is empty.
    void expect_cleared() {
        EXPECT_EQ(label("folderName")->text(), QStringLiteral("\u2014"));
        EXPECT_EQ(label("folderName")->styleSheet(),
                  QStringLiteral("font-weight: bold; color: #888888;"));
        for (const char* name : {"nameStatus", "mediaStatus"}) {
            EXPECT_EQ(label(name)->text(), QStringLiteral("\u2014"));
            EXPECT_TRUE(label(name)->styleSheet().isEmpty());
        }
        EXPECT_TRUE(label("folderNote")->text().isEmpty());
    }

    FolderInfoPane strip;
};

TEST_F(FolderInfoPaneTest, StartsClearedAndKeepsItsNaturalHeight) {
    expect_cleared();
    // A fixed vertical policy keeps the strip at its natural height inside a layout.
    EXPECT_EQ(strip.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(strip.frameShape(), QFrame::StyledPanel);
}

TEST_F(FolderInfoPaneTest, ShowsReadinessInItsColoursAndClearsForNone) {
    // Name not ready and media absent: the name takes the not-ready colour, because a false
    // outweighs an absent flag. Each status label uses status_text and status_color of its own
    // flag. Style sheets are compared as exact strings, so property order matters: the name puts
    // font-weight first, and the statuses put colour first.
    Folder shown = folder(300, "F2-main-OF300", false, std::nullopt);
    strip.show_folder(shown);

    EXPECT_EQ(label("folderName")->text(), QStringLiteral("F2-main-OF300"));
    EXPECT_EQ(label("folderName")->styleSheet(),
              QStringLiteral("font-weight: bold; color: #cc0000;"));
    EXPECT_EQ(label("nameStatus")->text(), QStringLiteral("Not Ready"));
    EXPECT_EQ(label("nameStatus")->styleSheet(),
              QStringLiteral("color: #cc0000; font-weight: bold;"));
    EXPECT_EQ(label("mediaStatus")->text(), QStringLiteral("\u2014"));
    EXPECT_EQ(label("mediaStatus")->styleSheet(),
              QStringLiteral("color: #888888; font-weight: bold;"));
    EXPECT_TRUE(label("folderNote")->text().isEmpty());

    // A second show_folder on the same strip rewrites every label, including the note that was
    // empty before.
    shown.notes = "Folder not found in QUARN";
    shown.name_ready = true;
    shown.media_ready = true;
    strip.show_folder(shown);
    EXPECT_EQ(label("folderNote")->text(), QStringLiteral("Folder not found in QUARN"));
    EXPECT_EQ(label("mediaStatus")->text(), QStringLiteral("Ready"));
    EXPECT_EQ(label("folderName")->styleSheet(),
              QStringLiteral("font-weight: bold; color: #2d8a2d;"));

    // nullopt returns the strip to exactly the state it starts in.
    strip.show_folder(std::nullopt);
    expect_cleared();
}

TEST_F(FolderInfoPaneTest, NamesAndNotesAreShownAsWrittenNotAsMarkup) {
    Folder shown = folder(300, "F2-<b>main</b>-OF300");
    shown.notes = "<i>note</i> & more";
    strip.show_folder(shown);
    for (const char* name : {"folderName", "folderNote"}) {
        const QLabel* shown_label = label(name);
        // Drawn as plain text the tags take room of their own; as markup they would vanish.
        const QFontMetrics metrics(shown_label->font());
        // The label must be at least as wide as its raw text measured in its own font, minus two
        // pixels of slack, so that the tags count as characters.
        EXPECT_GE(shown_label->sizeHint().width(),
                  metrics.horizontalAdvance(shown_label->text()) - 2)
            << name;
    }
    EXPECT_EQ(label("folderName")->text(), QStringLiteral("F2-<b>main</b>-OF300"));
}

TEST_F(FolderInfoPaneTest, NameFallsBackToTheCatalogNameThenToADash) {
    // An empty os_folder_name counts as missing, so the catalogue name is shown in its place.
    Folder shown = folder(300, "");
    shown.quarn_folder_name = "Main Street 4";
    strip.show_folder(shown);
    EXPECT_EQ(label("folderName")->text(), QStringLiteral("Main Street 4"));

    // With neither name present, the dash is shown.
    shown.quarn_folder_name.reset();
    shown.os_folder_name.reset();
    strip.show_folder(shown);
    EXPECT_EQ(label("folderName")->text(), QStringLiteral("\u2014"));
}

}  // namespace
}  // namespace tollbeck::gui
