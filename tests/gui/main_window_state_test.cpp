// The window under failure and across batches: a damaged database while a batch is open, the
// switch to another batch, the console's dock, and the settings that choose the catalog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "core/catalog/catalog_settings.h"
#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "gui/console_window.h"
#include "gui/folder_info_pane.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/settings_dialog.h"
#include "gui/thumbnail_pane.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

void wait_idle(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 60000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

QString console_text(const MainWindow& window) {
    return window.console().view().document()->toPlainText();
}

void click_folder(MainWindow& window, int row) {
    FolderPane& pane = window.folder_pane();
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                      pane.visualItemRect(pane.topLevelItem(row)).center());
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Removes the settings file between tests: each starts from the built-in values.
void forget_settings() {
    std::error_code ec;
    fs::remove(settings_file_path(), ec);
}

class MainWindowState : public ::testing::Test {
protected:
    void SetUp() override {
        forget_settings();
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    void TearDown() override {
        qunsetenv(CATALOG_API_URL_ENV);
        forget_settings();
    }

    // A batch with one folder holding one picture.
    fs::path make_batch(const std::string& name, const std::string& folder) {
        const fs::path batch = dir / name;
        tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                              batch / "media" / folder / "a.tif");
        return batch;
    }

    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
};

TEST_F(MainWindowState, ADatabaseErrorOnTheWindowsThreadIsShownAndTheBatchCanBeReopened) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 1);

    // The connection under the open batch fails, as on a failing disk: every read throws. The
    // window's connection keeps the file and its pages to itself, so nothing outside it can
    // damage what it reads.
    ASSERT_NE(window.open_facade(), nullptr);
    window.open_facade()->db()->close();
    click_folder(window, 0);

    EXPECT_TRUE(console_text(window).contains(QStringLiteral("ERROR: DbError: ")))
        << console_text(window).toStdString();
    // Still usable: nothing is busy, another batch can be chosen, the panes show no half folder.
    EXPECT_FALSE(window.is_busy());
    EXPECT_TRUE(window_action(window, "actionChooseBatch")->isEnabled());
    EXPECT_TRUE(window.folder_pane().isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.reopen_offer() != nullptr; }, 5000));
    EXPECT_EQ(window.media_table().media_model().rowCount(), 0);

    // Re-opening opens the database anew and scans again; the folder comes back with its file.
    QMessageBox* offer = window.reopen_offer();
    QAbstractButton* reopen = nullptr;
    for (QAbstractButton* button : offer->buttons()) {
        if (button->text() == QStringLiteral("Re-open Batch")) reopen = button;
    }
    ASSERT_NE(reopen, nullptr);
    reopen->click();
    wait_idle(window);
    EXPECT_TRUE(window.batch_is_open());
    EXPECT_EQ(window.media_table().media_model().rowCount(), 1);
}

TEST_F(MainWindowState, ChoosingAnotherBatchClearsThePanesAndTheRememberedFolder) {
    const fs::path first = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    const fs::path second = make_batch("QRB250102-quarry", "F1-quarry-OF300");
    const fs::path not_a_batch = dir / "not-a-batch";
    fs::create_directories(not_a_batch);

    MainWindow window;
    window.open_batch(q(first));
    wait_idle(window);
    click_folder(window, 0);
    ASSERT_EQ(window.media_table().media_model().rowCount(), 1);
    // At the window's smallest size the thumbnails fit their pane across.
    window.resize(window.minimumSize());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ThumbnailPane& thumbnails = window.thumbnail_pane();
    ASSERT_EQ(thumbnails.cells().size(), 1U);
    EXPECT_LE(thumbnails.columns() * (212 + 8) + 8, thumbnails.viewport()->width());
    // The scan that ran while the batch opened is filed in its log, as the command line's is.
    const std::string log = tollbeck::testing::read_file(first / "catalog" / "batch.log");
    EXPECT_NE(log.find("] [INFO   ] Scanning batch\u2026\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Scan complete"), std::string::npos) << log;

    // Re-opening the same batch keeps the shown folder.
    window.open_batch(q(first) + QStringLiteral("/"));
    // While it opens, nothing of it is on screen.
    EXPECT_EQ(window.folder_pane().topLevelItemCount(), 0);
    EXPECT_EQ(window.media_table().media_model().rowCount(), 0);
    wait_idle(window);
    EXPECT_EQ(window.media_table().media_model().rowCount(), 1);

    // Another batch whose folder has the same key: no folder is shown until one is clicked, and
    // Rescan Selected Folder has nothing to act on.
    window.open_batch(q(second));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck"));
    wait_idle(window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250102"));
    EXPECT_EQ(window.folder_pane().topLevelItemCount(), 1);
    EXPECT_FALSE(window.folder_pane().current_row().has_value());
    EXPECT_EQ(window.media_table().media_model().rowCount(), 0);
    window_action(window, "actionRescanFolder")->trigger();
    EXPECT_FALSE(window.is_busy());

    // A failed open leaves nothing of the previous batch on screen.
    click_folder(window, 0);
    ASSERT_EQ(window.media_table().media_model().rowCount(), 1);
    window.open_batch(q(not_a_batch));
    wait_idle(window);
    EXPECT_FALSE(window.batch_is_open());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck"));
    EXPECT_EQ(window.folder_pane().topLevelItemCount(), 0);
    EXPECT_EQ(window.media_table().media_model().rowCount(), 0);
    EXPECT_FALSE(window_action(window, "actionRescanFolder")->isEnabled());
}

TEST_F(MainWindowState, TheFloatedConsoleDocksAgainAndItsPlaceIsRemembered) {
    {
        MainWindow window;
        window.show();
        ConsoleWindow& console = window.console();
        EXPECT_EQ(window.dockWidgetArea(&console), Qt::BottomDockWidgetArea);
        EXPECT_FALSE(window_action(window, "actionDockConsole")->isEnabled());

        // Double-click on the floating console's title bar.
        console.setFloating(true);
        EXPECT_TRUE(window_action(window, "actionDockConsole")->isEnabled());
        QMouseEvent double_click(QEvent::NonClientAreaMouseButtonDblClick, QPointF(10, 5),
                                 console.mapToGlobal(QPointF(10, 5)), Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&console, &double_click);
        EXPECT_FALSE(console.isFloating());

        // The menu entry.
        console.setFloating(true);
        window_action(window, "actionDockConsole")->trigger();
        EXPECT_FALSE(console.isFloating());
        EXPECT_EQ(window.dockWidgetArea(&console), Qt::BottomDockWidgetArea);
        EXPECT_FALSE(window_action(window, "actionDockConsole")->isEnabled());

        // Moved to the right and floated, then the window is closed.
        window.addDockWidget(Qt::RightDockWidgetArea, &console);
        console.setFloating(true);
        ASSERT_TRUE(window.close());
    }
    MainWindow again;
    again.show();
    EXPECT_TRUE(again.console().isFloating());
    EXPECT_TRUE(window_action(again, "actionDockConsole")->isEnabled());
    window_action(again, "actionDockConsole")->trigger();
    EXPECT_EQ(again.dockWidgetArea(&again.console()), Qt::RightDockWidgetArea);
}

// Waits for the settings dialog, lets `fill` set it and presses OK.
void answer_settings(const std::function<void(SettingsDialog&)>& fill, bool* seen) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, fill, seen] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        timer->stop();
        timer->deleteLater();
        *seen = true;
        fill(*dialog);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    timer->start(5);
}

TEST_F(MainWindowState, SettingsReachTheCatalogClientTheStatusBarAndTheCommandLine) {
    qunsetenv(CATALOG_API_URL_ENV);
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    MainWindow window;
    const std::string built_in = resolve_catalog_settings({}).api_url;
    EXPECT_EQ(window.catalog_label().text(),
              QStringLiteral("Catalog: ") + QString::fromStdString(built_in));

    bool seen = false;
    answer_settings(
        [this](SettingsDialog& dialog) {
            dialog.url_edit().setText(QString::fromStdString(server.base_url()));
            dialog.timeout_spin().setValue(7);
        },
        &seen);
    window_action(window, "actionSettings")->trigger();
    ASSERT_TRUE(seen);

    const QString url = QString::fromStdString(server.base_url());
    EXPECT_EQ(window.catalog_label().text(), QStringLiteral("Catalog: ") + url);
    // The file that the command-line tools read holds the same values.
    const CatalogSettings from_file =
        resolve_catalog_settings(read_settings_file(settings_file_path()));
    EXPECT_EQ(from_file.api_url, server.base_url());
    EXPECT_EQ(from_file.timeout, std::chrono::seconds(7));

    // The batch is opened against the chosen catalog: the folder's name is confirmed by it.
    window.open_batch(q(batch));
    wait_idle(window);
    EXPECT_EQ(window.catalog_in_use(), url);
    EXPECT_FALSE(server.catalog().requests().empty());

    // The environment variable still overrides the file.
    qputenv(CATALOG_API_URL_ENV, "http://127.0.0.1:9/api");
    MainWindow overridden;
    EXPECT_EQ(overridden.catalog_in_use(), QStringLiteral("http://127.0.0.1:9/api"));
    qunsetenv(CATALOG_API_URL_ENV);
}

// Whatever QSettings writes, the core's reader gives back unchanged.
TEST(SettingsFile, TheCoreReadsEveryValueQSettingsWrites) {
    const tollbeck::testing::TempDir dir;
    const QString file = q(dir / "Tollbeck.conf");
    const QString values[] = {
        QStringLiteral("http://catalog.example.org/api"),
        QStringLiteral("http://h/api?a=1,b=2;c=3"),
        QStringLiteral("  blanks around  "),
        QStringLiteral("@starts with an at"),
        QStringLiteral("quote \" and back\\slash"),
        QStringLiteral("tab\tand\nnew line"),
        QStringLiteral("\u00fcml\u00e4ut \u20ac and \U0001F600 beyond the first plane"),
        QStringLiteral("[not a group] = not a key"),
        QString(),
    };
    int i = 0;
    for (const QString& value : values) {
        {
            QSettings settings(file, QSettings::IniFormat);
            settings.clear();
            settings.setValue(QString::fromLatin1(SETTINGS_CATALOG_URL_KEY), value);
            settings.setValue(QString::fromLatin1(SETTINGS_CATALOG_TIMEOUT_KEY), 42);
            settings.setValue(QStringLiteral("window/state"), QByteArray("\x01\x02,=\"", 6));
            settings.sync();
            ASSERT_EQ(settings.status(), QSettings::NoError);
        }
        const SettingsValues read = read_settings_file(dir / "Tollbeck.conf");
        ASSERT_EQ(read.count(SETTINGS_CATALOG_URL_KEY), 1U) << i;
        EXPECT_EQ(QString::fromStdString(read.at(SETTINGS_CATALOG_URL_KEY)), value) << i;
        EXPECT_EQ(read.at(SETTINGS_CATALOG_TIMEOUT_KEY), "42") << i;
        EXPECT_EQ(read.count("state"), 0U) << "another group's key is not read";
        ++i;
    }
}

}  // namespace
}  // namespace tollbeck::gui
