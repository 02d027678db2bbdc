// Batch -> Preview Scan... in the main window: the plan of the scan in a dialog, before anything is
// renamed. Close leaves the batch as it was; Scan Now makes exactly the renames shown.
#include "gui/scan_preview_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog/validator.h"
#include "core/csv.h"
#include "gui/main_window.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::run_program;

void wait_idle(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

// Every file under `root` with its sha256sum.
std::map<std::string, std::string> tree_sums(const fs::path& root) {
    std::vector<std::string> args{"--"};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) args.push_back(entry.path().string());
    }
    std::map<std::string, std::string> sums;
    std::istringstream lines(run_program("/usr/bin/sha256sum", args).out);
    for (std::string line; std::getline(lines, line);) {
        sums[fs::relative(fs::path(line.substr(66)), root).string()] = line.substr(0, 64);
    }
    return sums;
}

class PreviewScanWindow : public tollbeck::testing::BatchFolderTest {
protected:
    PreviewScanWindow() {
        serve(tollbeck::testing::folder_resource_json(300, "Smith House"));
        serve(tollbeck::testing::place_resource_json(812, "12 Elm Street", {300}));
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server_.base_url()));
        window_ = std::make_unique<MainWindow>();
    }
    ~PreviewScanWindow() override {
        window_.reset();
        qunsetenv(CATALOG_API_URL_ENV);
    }

    // Triggers the preview and lets `answer` close its dialog; the plan the dialog showed.
    QString preview(const std::function<void(ScanPreviewDialog&)>& answer) {
        QString shown;
        bool answered = false;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<ScanPreviewDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || answered) return;
            answered = true;
            shown = dialog->plan_view().toPlainText();
            answer(*dialog);
        });
        timer.start(5);
        EXPECT_TRUE(window_action(window(), "actionPreviewScan")->isEnabled());
        window_action(window(), "actionPreviewScan")->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 120000));
        wait_idle(window());
        return shown;
    }

    std::unique_ptr<MainWindow> window_;
    [[nodiscard]] MainWindow& window() const { return *window_; }
};

// The "old -> new" lines of the files in a plan's text.
std::vector<std::string> file_renames(const QString& plan) {
    std::vector<std::string> renames;
    for (const QString& line : plan.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("    ")) && line.contains(QStringLiteral(" -> "))) {
            renames.push_back(line.trimmed().toStdString());
        }
    }
    return renames;
}

TEST_F(PreviewScanWindow, ThePlanIsShownBeforeAnythingIsRenamedAndScanNowMakesIt) {
    const fs::path delivered = media("F1-smith-house-OF300");
    fs::create_directories(delivered);
    EXPECT_FALSE(window_action(window(), "actionPreviewScan")->isEnabled())
        << "no batch to preview yet";
    window().open_batch(QString::fromStdString(batch_.string()));
    wait_idle(window());
    ASSERT_TRUE(window().batch_is_open());
    // A delivery arrives in the folder the opening scan named.
    const fs::path folder = fs::directory_iterator(batch_ / "media")->path();
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder / "Elm-1-VE-OP812.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder / "Elm-2.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder / "notes.jpg");
    const std::map<std::string, std::string> media_before = tree_sums(batch_ / "media");
    const fs::path journal = batch_ / "catalog" / "renames.csv";
    const bool journal_existed = fs::exists(journal);

    const QString closed =
        preview([](ScanPreviewDialog& dialog) { dialog.close_button().click(); });
    EXPECT_TRUE(closed.contains(QStringLiteral("Document 0001, 2 page(s): ")));
    EXPECT_TRUE(closed.contains(QStringLiteral("Not ready: notes.jpg \u2014 ")));
    EXPECT_TRUE(closed.endsWith(QStringLiteral("Dry run complete \u2014 2 rename(s) planned.\n")))
        << closed.toStdString();
    const std::vector<std::string> planned = file_renames(closed);
    ASSERT_EQ(planned.size(), 2u) << closed.toStdString();
    EXPECT_EQ(tree_sums(batch_ / "media"), media_before) << "Close renames nothing";
    EXPECT_EQ(fs::exists(journal), journal_existed);
    EXPECT_FALSE(window().is_busy());

    const QString scanned =
        preview([](ScanPreviewDialog& dialog) { dialog.scan_button().click(); });
    EXPECT_EQ(scanned, closed) << "the plan shown twice is the same plan";
    wait_idle(window());
    // The journal holds exactly the renames the dialog showed, and no file was lost.
    std::vector<std::string> journalled;
    for (const CsvRecord& r : read_csv_file(journal)) {
        if (r.size() < 3 || r[0] == "time" || fs::path(r[1]).parent_path() == "media") continue;
        journalled.push_back(fs::path(r[1]).filename().string() + " -> " +
                             fs::path(r[2]).filename().string());
    }
    EXPECT_EQ(journalled, planned);
    std::multiset<std::string> before;
    std::multiset<std::string> after;
    for (const auto& [name, sum] : media_before) before.insert(sum);
    for (const auto& [name, sum] : tree_sums(batch_ / "media")) after.insert(sum);
    EXPECT_EQ(after, before);
}

TEST(ScanPreviewText, EachLineOfThePlanIsOneLineWithItsControlCharactersEscaped) {
    ScanPreview preview;
    preview.add("Folder: F1-a-OF1");
    preview.add("    bad\nname.jpg -> x.jpg");
    preview.add("    Not ready: y.jpg \u2014 why", "warning");
    const QString text = scan_preview_text(preview);
    EXPECT_EQ(text.count(QLatin1Char('\n')), 3);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Folder: F1-a-OF1\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("bad\nname")));
    EXPECT_TRUE(text.contains(QStringLiteral("Not ready: y.jpg \u2014 why\n")));
}

}  // namespace
}  // namespace tollbeck::gui
