// The main window driven as the operator drives it: open a batch folder, wait for the worker, and
// check what the menus allow in each state.
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <atomic>
#include <filesystem>

#include "core/catalog/validator.h"
#include "core/stop_request.h"
#include "gui/app.h"
#include "gui/console_window.h"
#include "gui/folder_pane.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

// One flag per menu action, filled by position from actions_of, so the field order here and the
// order of its list must stay alike; the defaulted == lets one EXPECT_EQ check the whole menu at
// once and print both states on failure.
struct ActionState {
    bool choose, init, csv, status, purge, val_folder, assign, repair, reject, cw, ccw;
    bool operator==(const ActionState&) const = default;
};

// Looks up each action by object name and reads isEnabled; the braced list fills the fields in
// order, so the action names and the field names differ, for example actionRescanBatch fills init
// and actionRescanFolder fills val_folder.
ActionState actions_of(const MainWindow& w) {
    return {window_action(w, "actionChooseBatch")->isEnabled(),
            window_action(w, "actionRescanBatch")->isEnabled(),
            window_action(w, "actionProduceCsv")->isEnabled(),
            window_action(w, "actionWriteStatus")->isEnabled(),
            window_action(w, "actionPurgeCaches")->isEnabled(),
            window_action(w, "actionRescanFolder")->isEnabled(),
            window_action(w, "actionAssignMetadata")->isEnabled(),
            window_action(w, "actionRepairMedia")->isEnabled(),
            window_action(w, "actionRejectMedia")->isEnabled(),
            window_action(w, "actionRotateCw")->isEnabled(),
            window_action(w, "actionRotateCcw")->isEnabled()};
}

// A failed ASSERT here returns only from this helper, not from the calling test, which then goes
// on in whatever state the window is in.
void wait_done(MainWindow& window) {
    ASSERT_NE(window.worker(), nullptr);
    // The busy state is lifted by the last receiver of the worker's done, on this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 60000));
    // Polling spins the event loop, which is what lets the done signal reach the window; only once
    // busy has lifted is the thread itself joined, bounded at ten seconds.
    EXPECT_TRUE(window.worker()->wait(10000));
}

QString console_text(const MainWindow& window) {
    // The whole console as plain text, so tests can look for a message with contains whatever
    // formatting the view applies.
    return window.console().view().document()->toPlainText();
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's members are built before SetUp runs, so the fake server is already
        // listening and its URL can be put in the environment the window reads for the catalog
        // API.
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    // Removed after each test so no later test, including ones without this fixture, reaches a
    // server that has gone.
    void TearDown() override { qunsetenv(CATALOG_API_URL_ENV); }

    tollbeck::testing::FakeCatalogServer server;
    tollbeck::testing::TempDir dir;
};

// With no batch loaded the title is the bare application name and choosing a batch is the one
// action enabled.
TEST_F(MainWindowTest, AtStartOnlyChoosingAFolderIsEnabled) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck"));
    EXPECT_EQ(actions_of(window), (ActionState{true, false, false, false, false, false, false,
                                               false, false, false, false}));
}

// Two empty folders under media are enough to make a batch of two folders for the window to load.
TEST_F(MainWindowTest, OpeningABatchFillsTheFolderListAndEnablesTheBatchActions) {
    const auto batch = dir / "QRB250101-harbor";
    std::filesystem::create_directories(batch / "media" / "F1-boats-OF101");
    std::filesystem::create_directories(batch / "media" / "F2-docks-OF102");
    MainWindow window;
    window.open_batch(QString::fromStdString(batch.string()));
    // open_batch hands the load to the worker and returns at once, so the busy gating can be
    // checked before wait_done.
    EXPECT_TRUE(window.is_busy());
    EXPECT_FALSE(window_action(window, "actionChooseBatch")->isEnabled());
    EXPECT_FALSE(window.folder_pane().isEnabled());
    wait_done(window);

    EXPECT_TRUE(window.batch_is_open());
    // The title adds the batch folder's name up to its hyphen, here QRB250101 from
    // QRB250101-harbor.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250101"));
    EXPECT_EQ(window.folder_pane().topLevelItemCount(), 2);
    EXPECT_TRUE(console_text(window).contains(QStringLiteral("Loading 2 folder(s) into pane.")));
    // Once a batch loads, the console also writes to catalog/batch.log inside that batch.
    EXPECT_EQ(window.console().log_path(), batch / "catalog" / "batch.log");
    // The folders hold no files, so nothing is ready to export and nothing can be rotated; no
    // folder is shown, so none can be rescanned.
    EXPECT_EQ(actions_of(window),
              (ActionState{true, true, false, true, true, false, true, true, true, false, false}));
}

// The load still goes through the worker, so wait_done is needed before the failure shows on the
// console; afterwards the window is as it was at start, with no log file opened.
TEST_F(MainWindowTest, AFolderThatIsNotABatchLeavesTheBatchActionsDisabled) {
    const auto folder = dir / "not-a-batch";
    std::filesystem::create_directories(folder);
    MainWindow window;
    window.open_batch(QString::fromStdString(folder.string()));
    wait_done(window);

    EXPECT_FALSE(window.batch_is_open());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck"));
    EXPECT_TRUE(console_text(window).contains(QStringLiteral("Batch load failed \u2014")));
    EXPECT_FALSE(window.console().log_path().has_value());
    EXPECT_EQ(actions_of(window), (ActionState{true, false, false, false, false, false, false,
                                               false, false, false, false}));
}

// The operation spins on an atomic flag, so it keeps the worker busy until the test sets release;
// the flag is atomic because the test thread writes it while the worker thread reads it.
TEST_F(MainWindowTest, WhileBusyEverythingIsGatedASecondDispatchIsRefusedAndCloseIsRefused) {
    const auto batch = dir / "QRB250101-harbor";
    std::filesystem::create_directories(batch / "media" / "F1-boats-OF101");
    MainWindow window;
    window.open_batch(QString::fromStdString(batch.string()));
    wait_done(window);

    // An operation that holds the worker until the test lets it go.
    std::atomic<bool> release{false};
    ASSERT_TRUE(window.run([&] {
        while (!release.load()) QThread::yieldCurrentThread();
    }));
    EXPECT_EQ(actions_of(window), (ActionState{false, false, false, false, false, false, false,
                                               false, false, false, false}));
    EXPECT_FALSE(window.folder_pane().isEnabled());

    bool second_ran = false;
    // run returns false for a refused operation and reports it on the console; second_ran, checked
    // after the first operation ends, confirms the refused body was dropped rather than queued.
    EXPECT_FALSE(window.run([&] { second_ran = true; }));
    EXPECT_TRUE(console_text(window).contains(
        QStringLiteral("An operation is already running \u2014 please wait.")));

    // A QEvent starts out accepted, so a false isAccepted after the synchronous sendEvent means
    // the window's close handler ignored it while the worker runs.
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_TRUE(window.worker()->isRunning());

    release = true;
    wait_done(window);
    EXPECT_FALSE(second_ran);
    EXPECT_TRUE(window_action(window, "actionRescanBatch")->isEnabled());
    QCloseEvent close_idle;
    QCoreApplication::sendEvent(&window, &close_idle);
    // The same close, sent once the worker is idle, is accepted.
    EXPECT_TRUE(close_idle.isAccepted());
}

// until_stopped ends only when a stop is requested, so each later step shows which action made
// that request.
TEST_F(MainWindowTest, CancelStopsTheOperationAndClosingWhileBusyClosesOnceItHasStopped) {
    const auto batch = dir / "QRB250101-harbor";
    std::filesystem::create_directories(batch / "media" / "F1-boats-OF101");
    MainWindow window;
    window.show();
    window.open_batch(QString::fromStdString(batch.string()));
    wait_done(window);
    // An operation that runs until it is asked to stop, as the services do between two files.
    const auto until_stopped = [] {
        while (!tollbeck::stop_requested()) QThread::yieldCurrentThread();
    };

    ASSERT_TRUE(window.run(until_stopped));
    ASSERT_TRUE(window.cancel_button().isEnabled());
    // The window is shown, so the button takes a real click; cancelling stops the operation after
    // no files, and the window stays open.
    window.cancel_button().click();
    wait_done(window);
    EXPECT_TRUE(console_text(window).contains(
        QStringLiteral("Stopped at the operator's request after 0 of 0 files.")));
    EXPECT_TRUE(window.isVisible());

    // The next operation starts afresh.
    bool stopped_at_start = true;
    // The operation records stop_requested as soon as it runs; false shows the earlier cancel does
    // not carry over to the next operation.
    ASSERT_TRUE(window.run([&] { stopped_at_start = tollbeck::stop_requested(); }));
    wait_done(window);
    EXPECT_FALSE(stopped_at_start);

    ASSERT_TRUE(window.run(until_stopped));
    // close refuses while the worker runs, yet the window hides later on its own; since
    // until_stopped returns only on a stop request, this shows that close both asked for the stop
    // and finished closing once the worker ended.
    EXPECT_FALSE(window.close()) << "the worker still holds the batch";
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 60000));
    EXPECT_FALSE(window.is_busy());
}

// is_packaged is given the executable's directory and the install bin directory: the same path, or
// one reaching it through a symlink, counts; a different real directory, an empty install path and
// paths that do not exist do not.
TEST(IsPackaged, OnlyTheInstalledBinDirectoryCounts) {
    const tollbeck::testing::TempDir dir;
    std::filesystem::create_directories(dir / "prefix" / "bin");
    std::filesystem::create_directories(dir / "build" / "bin");
    std::filesystem::create_directory_symlink(dir / "prefix", dir / "link");
    const auto q = [](const std::filesystem::path& p) {
        return QString::fromStdString(p.string());
    };
    const QString bindir = q(dir / "prefix" / "bin");
    EXPECT_TRUE(is_packaged(bindir, bindir));
    EXPECT_TRUE(is_packaged(q(dir / "link" / "bin"), bindir));
    EXPECT_FALSE(is_packaged(q(dir / "build" / "bin"), bindir));
    EXPECT_FALSE(is_packaged(bindir, QString()));
    EXPECT_FALSE(is_packaged(q(dir / "gone"), q(dir / "missing")));
}

}  // namespace
}  // namespace tollbeck::gui
