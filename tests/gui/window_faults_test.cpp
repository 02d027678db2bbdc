// Smaller faults of the window an operator runs into: a refused open that closed the batch open
// before, a database failure blamed on the folder's name, a scan whose failed renames read as a
// finished scan, a catalog address that failed only at the next scan, a report saved without a
// word, a selected row that hid its readiness colour, a signed 32-bit grey scan whose thumbnail
// was black.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/catalog/validator.h"
#include "gui/console_window.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/settings_dialog.h"
#include "gui/thumbnail_decoder.h"
#include "gui/thumbnail_pane.h"
#include "gui/window_action.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

// Waits up to two minutes for the window to stop being busy, then up to ten seconds more on its
// worker if it has one. ASSERT_TRUE in a void helper only returns from the helper, so a timeout
// fails the test but the caller carries on.
void wait_idle(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    if (window.worker() != nullptr) {
        EXPECT_TRUE(window.worker()->wait(10000));
    }
}

// The whole console as plain text, so a test can search everything the window has logged so far,
// including earlier scans.
QString console_text(const MainWindow& window) {
    return window.console().view().document()->toPlainText();
}

// Clicks the centre of the row's rectangle in the viewport, so the folder is chosen the way an
// operator chooses it and the table and thumbnails load as they would for a real click.
void click_folder(MainWindow& window, int row) {
    FolderPane& pane = window.folder_pane();
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                      pane.visualItemRect(pane.topLevelItem(row)).center());
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Presses `button` on every message box that comes up and keeps their titles and texts.
class BoxAnswers {
public:
    // Each tick of a 5 ms timer looks at the active modal widget. A QMessageBox runs its own event
    // loop, so the timer keeps firing while the window is blocked on the box. A box not yet
    // answered has its title and text recorded and `button` clicked. The box must offer `button`.
    explicit BoxAnswers(QMessageBox::StandardButton button) {
        QObject::connect(&timer_, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == last_) return;
            last_ = box;
            titles.append(box->windowTitle());
            texts.append(box->text());
            box->button(button)->click();
        });
        timer_.start(5);
    }
    // titles and texts grow together, one entry per box in the order the boxes came up, so index i
    // of each belongs to the same box.
    QStringList titles;
    QStringList texts;

private:
    QTimer timer_;
    // Holds the box already answered, so the ticks that come before its click is processed neither
    // record nor click it twice. A QPointer turns null when the box is deleted, so a later box at
    // the same address is still seen as new.
    QPointer<QMessageBox> last_;
};

class WindowFaults : public ::testing::Test {
protected:
    // The catalog address goes into the environment before any window is built, so every
    // MainWindow in these tests talks to the fake server. TearDown removes it so later tests don't
    // inherit it.
    void SetUp() override {
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    void TearDown() override { qunsetenv(CATALOG_API_URL_ENV); }

    // One batch with one folder holding one TIFF at dir/name/media/folder/a.tif. The folder names
    // end in OF300, and the first test expects item set 300, the folder the fake server serves.
    fs::path make_batch(const std::string& name, const std::string& folder) {
        const fs::path batch = dir / name;
        tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                              batch / "media" / folder / "a.tif");
        return batch;
    }

    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
};

TEST_F(WindowFaults, ABatchHeldElsewhereLeavesTheOpenBatchOpenAndShown) {
    const fs::path mine = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    const fs::path held = make_batch("QRB250102-quarry", "F1-quarry-OF300");
    // `other` keeps the held batch open for the whole test, so the later open of the same batch
    // from `window` is refused with a box.
    MainWindow other;
    other.open_batch(q(held));
    wait_idle(other);
    ASSERT_TRUE(other.batch_is_open());

    MainWindow window;
    window.open_batch(q(mine));
    wait_idle(window);
    click_folder(window, 0);
    ASSERT_EQ(window.media_table().media_model().rowCount(), 1);

    // Armed just before the refused open, so the only box recorded is the refusal, answered Ok.
    BoxAnswers boxes(QMessageBox::Ok);
    window.open_batch(q(held));
    wait_idle(window);
    ASSERT_EQ(boxes.titles, QStringList{QStringLiteral("Batch in Use")});
    EXPECT_TRUE(window.batch_is_open());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tollbeck \u2014 QRB250101"));
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 1);
    EXPECT_EQ(window.folder_pane().current_row()->item_set_id, 300);
    EXPECT_EQ(window.media_table().media_model().rowCount(), 1);
    // The console still writes to the first batch's log, not to the refused one's.
    EXPECT_EQ(window.console().log_path(), mine / "catalog" / "batch.log");
    // Still the batch's own: a rescan runs on it.
    ASSERT_TRUE(window_action(window, "actionRescanFolder")->isEnabled());
    window_action(window, "actionRescanFolder")->trigger();
    wait_idle(window);
    // The first scan renamed the folder into form ("smith-house" to "Smith_House"), so the rescan
    // logs the new name.
    EXPECT_TRUE(console_text(window).contains(QStringLiteral("Re-scanned: F1-Smith_House-OF300")))
        << console_text(window).toStdString();
}

TEST_F(WindowFaults, ADatabaseFailureOnAWellNamedBatchIsNotBlamedOnTheName) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    // Random bytes where the batch database belongs. The batch and folder names are well formed,
    // so only the database layer can fail.
    fs::create_directories(batch / "catalog");
    {
        // The stream closes at the end of this block, which flushes all 4096 bytes before the
        // window reads the file.
        std::ofstream garbage(batch / "catalog" / "batch_db.sqlite", std::ios::binary);
        garbage << std::string(4096, 'x');
    }
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);

    EXPECT_FALSE(window.batch_is_open());
    const QString log = console_text(window);
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR: DbError: "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Batch load failed \u2014 see the error above.")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("must be named"))) << log.toStdString();
}

TEST_F(WindowFaults, AScanThatLeftARenameUndoneSaysSoAfterItsSummary) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    ASSERT_TRUE(window.batch_is_open());
    const QString incomplete =
        QStringLiteral("Scan incomplete \u2014 a rename or a record write failed");
    // The first open scanned a single well-named folder, so the incomplete notice must be absent
    // before the failing folder is added.
    EXPECT_FALSE(console_text(window).contains(incomplete)) << console_text(window).toStdString();

    // A catalog title too long for a folder name: the folder's rename fails on every file
    // system, whoever runs the test.
    server.catalog().add_json(tollbeck::testing::folder_resource_json(302, std::string(300, 'Y')),
                              "test");
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          batch / "media" / "F2-long-OF302" / "b.tif");
    // A snapshot of every file under media, compared at the end to show that the failed renames
    // changed nothing on disk.
    const auto contents = tollbeck::testing::file_contents(batch / "media");
    // lastIndexOf picks the newest "Scan complete", so each check looks at the latest scan even
    // though the console keeps earlier ones. The incomplete notice must come after that summary,
    // and the log must hold the OS reason for the failed rename.
    const auto said_after_summary = [&] {
        const QString log = console_text(window);
        const qsizetype summary = log.lastIndexOf(QStringLiteral("Scan complete"));
        return summary >= 0 && log.indexOf(incomplete, summary) > summary &&
               log.contains(QStringLiteral("Rename failed: File name too long"));
    };

    // Both ways a whole scan runs: Re-Scan Batch, and opening the batch again.
    window_action(window, "actionRescanBatch")->trigger();
    wait_idle(window);
    EXPECT_TRUE(said_after_summary()) << console_text(window).toStdString();
    window.open_batch(q(batch));
    wait_idle(window);
    ASSERT_TRUE(window.batch_is_open());
    EXPECT_TRUE(said_after_summary()) << console_text(window).toStdString();
    // The folder whose rename failed is still listed beside the first one.
    EXPECT_EQ(window.folder_pane().topLevelItemCount(), 2);
    // It keeps its name on disk, because the 300-character title could not become a folder name.
    EXPECT_TRUE(fs::is_directory(batch / "media" / "F2-long-OF302"));
    EXPECT_EQ(tollbeck::testing::file_contents(batch / "media"), contents);
}

TEST_F(WindowFaults, ARescanOfAFolderGoneFromDiskSaysItDidNotFinish) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    click_folder(window, 0);
    ASSERT_TRUE(window_action(window, "actionRescanFolder")->isEnabled());
    const QString incomplete = QStringLiteral("Rescan incomplete \u2014 see the messages above.");

    window_action(window, "actionRescanFolder")->trigger();
    wait_idle(window);
    EXPECT_FALSE(console_text(window).contains(incomplete)) << console_text(window).toStdString();

    // Removes the folder under the name the first scan gave it, so the next rescan targets a
    // folder that is gone.
    fs::remove_all(batch / "media" / "F1-Smith_House-OF300");
    window_action(window, "actionRescanFolder")->trigger();
    wait_idle(window);
    EXPECT_TRUE(console_text(window).contains(incomplete)) << console_text(window).toStdString();
}

TEST_F(WindowFaults, RescanSelectedFolderWaitsForAFolderOnScreen) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    // A second folder, "loose", that does not follow the F<n>-...-OF<id> form of the first.
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif", batch / "media" / "loose" / "b.tif");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 2);
    // With no folder clicked yet, nothing is shown, so there is nothing to rescan.
    EXPECT_FALSE(window_action(window, "actionRescanFolder")->isEnabled());

    for (int row = 0; row < 2; ++row) {
        click_folder(window, row);
        const auto shown = window.folder_pane().current_row();
        ASSERT_TRUE(shown.has_value());
        // A folder outside the naming scheme has no item set to rescan.
        EXPECT_EQ(window_action(window, "actionRescanFolder")->isEnabled(),
                  shown->item_set_id.has_value())
            << shown->os_folder_name.value_or("");
    }
}

TEST_F(WindowFaults, ArrowKeysInTheFolderListShowTheFolder) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          batch / "media" / "F2-quarry-OF301" / "b.tif");
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif",
                                          batch / "media" / "F2-quarry-OF301" / "c.tif");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 2);
    click_folder(window, 0);
    // The order of the rows is not assumed. One folder holds one file and the other holds two, so
    // the two counts must differ and add up to 3.
    const int first = window.media_table().media_model().rowCount();

    QTest::keyClick(&window.folder_pane(), Qt::Key_Down);
    // Read right after the key press with no wait, so the table must follow the arrow key at once.
    const int second = window.media_table().media_model().rowCount();
    EXPECT_NE(first, second);
    EXPECT_EQ(first + second, 3);
    // The thumbnail pane shows one cell per row of the folder now shown.
    EXPECT_EQ(window.thumbnail_pane().cells().size(), static_cast<std::size_t>(second));
}

TEST_F(WindowFaults, SaveReportSaysWhereItIsAndOffersToOpenIt) {
    const fs::path batch = make_batch("QRB250101-harbor", "F1-smith-house-OF300");
    MainWindow window;
    window.open_batch(q(batch));
    wait_idle(window);
    // Nothing more is asked before it is saved: no ellipsis.
    EXPECT_EQ(window_action(window, "actionSaveReport")->text().remove(u'&'),
              QStringLiteral("Save Report"));

    // Close dismisses the box that says where the report went.
    BoxAnswers boxes(QMessageBox::Close);
    window_action(window, "actionSaveReport")->trigger();
    wait_idle(window);
    // The box may come up only after the worker is done, so this polls for up to five seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.titles.empty(); }, 5000));
    EXPECT_EQ(boxes.titles.front(), QStringLiteral("Report Saved"));
    const fs::path report = batch / "catalog" / "report.html";
    EXPECT_TRUE(fs::exists(report));
    // The box text holds the report's full path, so the operator can find the file.
    EXPECT_TRUE(boxes.texts.front().contains(q(report))) << boxes.texts.front().toStdString();
}

TEST(SettingsDialogCheck, AnAddressThatIsNoUrlIsRefusedWhenSaved) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // Only absolute addresses with an http or https scheme and a host get through. An empty
    // address is accepted, leaving the setting unset.
    const Case cases[] = {
        {"not a url", false},
        {"ftp://catalog.example.org/api", false},
        {"http://", false},
        {"catalog.example.org/api", false},
        {"", true},
        {"https://catalog.example.org/api", true},
        {"http://127.0.0.1:8080/api", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh dialog each time, shown so that isVisible tells whether Ok closed it. A refused
        // address keeps it open with a non-empty verdict. An accepted one closes it and leaves the
        // verdict empty.
        SettingsDialog dialog(StoredCatalogSettings{});
        dialog.show();
        dialog.url_edit().setText(QString::fromUtf8(c.url));
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        EXPECT_EQ(dialog.verdict_label().text().isEmpty(), c.accepted)
            << dialog.verdict_label().text().toStdString();
    }
}

TEST(SettingsDialogCheck, TestAsksTheCatalogAndSaysWhetherItAnswered) {
    tollbeck::testing::FakeCatalogServer server{"folder_300.json"};
    // A port that was free a moment ago: nothing listens there.
    const std::string nobody = [] {
        tollbeck::testing::FakeCatalogServer gone;
        return gone.base_url();
    }();
    struct Case {
        std::string url;
        QString verdict;
    };
    const Case cases[] = {
        {server.base_url(), QStringLiteral("The catalog answered.")},
        {nobody, QStringLiteral("The catalog did not answer: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SettingsDialog dialog(StoredCatalogSettings{});
        dialog.url_edit().setText(QString::fromStdString(c.url));
        // A timeout of 5 keeps the failing case short. The wait below allows 30 seconds for either
        // answer.
        dialog.timeout_spin().setValue(5);
        dialog.test_button().click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.is_testing(); }, 30000));
        // The failure verdict only has to start with the fixed prefix, since the reason after the
        // colon comes from the network layer.
        EXPECT_TRUE(dialog.verdict_label().text().startsWith(c.verdict))
            << dialog.verdict_label().text().toStdString();
        EXPECT_TRUE(dialog.test_button().isEnabled());
    }
    // Shows that the test button really sent a request to the live server.
    EXPECT_FALSE(server.catalog().requests().empty());
}

// How many pixels of the picture are close to `color`.
int pixels_near(const QImage& image, const QColor& color) {
    // Each channel must be within 39 of the target. Pure red (0xcc,0,0) against a pixel of
    // (0xb0,0x10,0x05) differs by 28, 16 and 5, so it counts.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) < 40 &&
                std::abs(pixel.green() - color.green()) < 40 &&
                std::abs(pixel.blue() - color.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

TEST(SelectedRows, KeepTheirReadinessColour) {
    MediaTablePane table;
    table.resize(900, 200);
    MediaWithDoc not_ready;
    not_ready.media_id = 1;
    not_ready.filename = "a.tif";
    not_ready.ready = false;
    not_ready.name_ready = false;
    MediaWithDoc ready = not_ready;
    ready.media_id = 2;
    ready.filename = "b.tif";
    ready.ready = true;
    ready.name_ready = true;
    table.load_media({not_ready, ready});
    table.show();
    table.setFocus();
    const QColor red(0xcc, 0x00, 0x00);
    const QColor green(0x2d, 0x8a, 0x2d);
    // Two grabs of the same unchanged table. Both colours must appear before selection, or the
    // check after selection would prove nothing.
    const int red_unselected = pixels_near(table.grab().toImage(), red);
    const int green_unselected = pixels_near(table.grab().toImage(), green);
    ASSERT_GT(red_unselected, 0);
    ASSERT_GT(green_unselected, 0);

    table.selectAll();
    const QImage selected = table.grab().toImage();
    // The same words in the same colours; only the background changed.
    EXPECT_GE(pixels_near(selected, red), red_unselected * 3 / 4);
    EXPECT_GE(pixels_near(selected, green), green_unselected * 3 / 4);
}

// The samples of the fixture as the file stores them: one strip of signed 32-bit little-endian
// values at the offset and length tiffdump reports (StripOffsets 134, StripByteCounts 6144).
std::vector<std::int32_t> int32_samples(const fs::path& file) {
    // The whole file is read into memory, and the 6144 bytes after the header are copied into 1536
    // values, which is 48 × 32, one per pixel.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int32_t> samples(6144 / 4);
    std::memcpy(samples.data(), bytes.data() + 134, 6144);
    return samples;
}

TEST(SignedGreyThumbnail, ShowsTheScanNotBlack) {
    tollbeck::testing::TempDir dir;
    const fs::path file = dir / "int32.tif";
    tollbeck::testing::copy_media_fixture("tiff-grey-int32-uncompressed.tif", file);
    const std::vector<std::int32_t> samples = int32_samples(file);
    // The decoded picture must be 48 × 32, so each pixel (x, y) matches sample y*48+x.
    const QImage picture = decode_image(file, 200);
    ASSERT_EQ(picture.size(), QSize(48, 32));
    // Every pixel as its 16-bit measurement scaled to eight bits.
    int worst = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 48; ++x) {
            // Samples are clamped to 0–65535 and then scaled to eight bits. 32768 gives
            // 32768*255/65535 ≈ 127.502, rounded to 128. Negative samples become 0, and values
            // above 65535 become 255.
            const int expected = static_cast<int>(
                std::lround(std::clamp(samples[static_cast<std::size_t>(y * 48 + x)], 0, 65535) *
                            255.0 / 65535.0));
            worst = std::max(worst, std::abs(qGray(picture.pixel(x, y)) - expected));
        }
    }
    // Each pixel's grey may be off from the expected value by one level at most.
    EXPECT_LE(worst, 1);
    // The top-left pixel must be clearly brighter than black.
    EXPECT_GT(qGray(picture.pixel(0, 0)), 40);
}

}  // namespace
}  // namespace tollbeck::gui
