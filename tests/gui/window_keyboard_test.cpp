// Working from the keyboard and opening a batch quickly: mnemonics and shortcuts on the menus,
// Delete as Reject with its confirmation, the tab order through the panes, `tollbeck PATH`, a
// dropped folder and Batch > Recent.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <set>

#include "core/catalog/catalog_settings.h"
#include "core/catalog/validator.h"
#include "gui/app.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_filter.h"
#include "gui/media_table.h"
#include "gui/thumbnail_pane.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

// Two minutes for the window to go idle, then up to ten seconds for its worker. A failed ASSERT
// only returns from this helper.
void wait_idle(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// The mnemonic letter of a text ("Re&ject" gives 'j'), or none.
QChar mnemonic(const QString& text) {
    // A doubled "&&" is a literal ampersand and is skipped. A lone trailing '&' has no letter
    // after it and gives none. The letter is lowercased, so "&J" and "&j" clash. "Save && &Quit"
    // gives 'q'.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == u'&') {
            if (text[i + 1] == u'&') {
                ++i;
                continue;
            }
            return text[i + 1].toLower();
        }
    }
    return {};
}

class WindowKeyboard : public ::testing::Test {
protected:
    // The settings file is removed before and after each test, so Batch > Recent starts empty and
    // no test sees another's list. The error_code overloads keep a missing file from throwing.
    void SetUp() override {
        std::error_code ec;
        fs::remove(settings_file_path(), ec);
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    void TearDown() override {
        qunsetenv(CATALOG_API_URL_ENV);
        std::error_code ec;
        fs::remove(settings_file_path(), ec);
    }

    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
};

TEST_F(WindowKeyboard, EveryMenuAndEntryHasItsOwnMnemonicAndTheFrequentCommandsAShortcut) {
    MainWindow window;
    std::set<QChar> menus;
    // Mnemonics must differ among the top-level menus and within each menu, where separators are
    // skipped. Two different menus may still share an entry letter.
    for (QAction* menu_action : window.menuBar()->actions()) {
        SCOPED_TRACE(menu_action->text().toStdString());
        const QChar letter = mnemonic(menu_action->text());
        ASSERT_FALSE(letter.isNull());
        EXPECT_TRUE(menus.insert(letter).second) << "shared by two menus";
        std::set<QChar> entries;
        for (QAction* entry : menu_action->menu()->actions()) {
            if (entry->isSeparator()) continue;
            SCOPED_TRACE(entry->text().toStdString());
            const QChar entry_letter = mnemonic(entry->text());
            ASSERT_FALSE(entry_letter.isNull());
            EXPECT_TRUE(entries.insert(entry_letter).second) << "shared by two entries";
        }
    }
    struct Case {
        QAction* action;
        QKeySequence keys;
    };
    const Case cases[] = {
        {window_action(window, "actionChooseBatch"), QKeySequence(Qt::CTRL | Qt::Key_O)},
        {window_action(window, "actionRescanFolder"), QKeySequence(Qt::Key_F5)},
        {window_action(window, "actionAssignMetadata"), QKeySequence(Qt::CTRL | Qt::Key_M)},
        {window_action(window, "actionRepairMedia"), QKeySequence(Qt::CTRL | Qt::Key_R)},
        {window_action(window, "actionRejectMedia"), QKeySequence(Qt::Key_Delete)},
        {window_action(window, "actionRotateCw"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight)},
        {window_action(window, "actionRotateCcw"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft)},
    };
    std::set<QString> all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action->text().toStdString());
        EXPECT_EQ(c.action->shortcut(), c.keys);
        // Shown beside the entry in its menu.
        EXPECT_TRUE(c.action->isShortcutVisibleInContextMenu() ||
                    !QApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus));
        // Compares the shortcuts as text, so no two of the listed commands share keys.
        EXPECT_TRUE(all.insert(c.action->shortcut().toString()).second);
    }
}

TEST_F(WindowKeyboard, TabGoesFromTheFoldersToTheFilterTheTableAndTheThumbnails) {
    MainWindow window;
    const QWidget* order[] = {&window.folder_pane(), &window.filter_bar().readiness_box(),
                              &window.filter_bar().text_box(), &window.media_table(),
                              &window.thumbnail_pane()};
    for (const QWidget* widget : order) EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0);
    // The focus chain from each one reaches the next before any other of them.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        const QWidget* next = order[i]->nextInFocusChain();
        while (next != order[i + 1]) {
            for (const QWidget* other : order) ASSERT_NE(next, other) << "after " << i;
            next = next->nextInFocusChain();
        }
    }
}

// Reject (Delete) asks before it moves anything.
TEST_F(WindowKeyboard, RejectMovesTheSelectedFlaggedFileOnlyAfterConfirmation) {
    const fs::path batch = dir / "QRB250101-harbor";
    const fs::path folder = batch / "media" / "F1-smith-house-OF300";
    // The scan brings the folder's name into form.
    const auto files_in_folder = [&batch] {
        // The scan renames the folder, so the only entry under media is read instead of the old
        // name. Only regular files count, so a subfolder made inside it is not counted.
        const fs::path renamed = fs::directory_iterator(batch / "media")->path();
        int count = 0;
        for (const auto& entry : fs::directory_iterator(renamed)) count += entry.is_regular_file();
        return count;
    };
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif", folder / "a.tif");
    tollbeck::testing::copy_media_fixture("jpeg-rgb-truncated.jpg", folder / "d.jpg");
    MainWindow window;
    window.show();
    window.open_batch(q(batch));
    wait_idle(window);
    FolderPane& pane = window.folder_pane();
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                      pane.visualItemRect(pane.topLevelItem(0)).center());
    ASSERT_EQ(window.media_table().media_model().rowCount(), 2);
    window.media_table().selectAll();

    // First No, then Yes. The truncated JPEG is the only file flagged Reject, so both prompts ask
    // about one file.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        QString question;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // `question` is new in each round. Once it is filled, later ticks leave any box alone,
            // so each round answers just one prompt.
            if (box == nullptr || !question.isEmpty()) return;
            question = box->text();
            box->button(answer)->click();
        });
        timer.start(5);
        window_action(window, "actionRejectMedia")->trigger();
        wait_idle(window);
        EXPECT_EQ(question,
                  QStringLiteral("Move 1 file(s) flagged Reject out of the folder into rejects/?"));
        if (answer == QMessageBox::No) {
            EXPECT_EQ(files_in_folder(), 2);
            // The rows are selected again so that the Yes round acts on the same selection.
            window.media_table().selectAll();
        }
    }
    // After Yes, one of the two files has left the folder and its row has left the table.
    EXPECT_EQ(files_in_folder(), 1);
    EXPECT_EQ(window.media_table().media_model().rowCount(), 1);
}

TEST_F(WindowKeyboard, APathOnTheCommandLineADropAndRecentOpenTheBatch) {
    const fs::path first = dir / "QRB250101-harbor";
    const fs::path second = dir / "QRB250102-quarry";
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          first / "media" / "F1-smith-house-OF300" / "a.tif");
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          second / "media" / "F1-quarry-OF300" / "a.tif");
    MainWindow window;
    // The settings file was removed in SetUp, so there is no history yet and the menu is disabled.
    EXPECT_FALSE(window.recent_menu()->isEnabled());

    // `tollbeck PATH`
    open_from_arguments(window, {QStringLiteral("tollbeck"), q(first)});
    wait_idle(window);
    ASSERT_TRUE(window.batch_is_open());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250101"));

    // A folder dropped on the window; a file or two folders are not taken.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(q(first / "media" / "F1-smith-house-OF300" / "a.tif"))});
    // A single file and two folders are both refused. Only one dropped folder is taken.
    EXPECT_FALSE(MainWindow::dropped_folder(&files).has_value());
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(q(first)), QUrl::fromLocalFile(q(second))});
    EXPECT_FALSE(MainWindow::dropped_folder(&two).has_value());
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(q(second))});
    EXPECT_TRUE(window.acceptDrops());
    EXPECT_FALSE(window.open_dropped(&files));
    EXPECT_TRUE(window.open_dropped(&folder));
    wait_idle(window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250102"));

    // Newest first, each batch once; the menu opens them.
    EXPECT_EQ(window.recent_batches(), (QStringList{q(second), q(first)}));
    ASSERT_TRUE(window.recent_menu()->isEnabled());
    const QList<QAction*> entries = window.recent_menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    // Entries are numbered with mnemonics, so the second reads "&2 " followed by the batch.
    EXPECT_TRUE(entries[1]->text().startsWith(QStringLiteral("&2 ")));
    entries[1]->trigger();
    wait_idle(window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250101"));
    // Opening from Recent moves that batch to the front and keeps the other once, behind it.
    EXPECT_EQ(window.recent_batches(), (QStringList{q(first), q(second)}));
    // Another window finds the list in the settings.
    MainWindow later;
    // A new window reads the list from the settings file, so the list outlives the window that
    // wrote it.
    EXPECT_EQ(later.recent_batches(), (QStringList{q(first), q(second)}));
}

}  // namespace
}  // namespace tollbeck::gui
