// The preview: a file at the size of the window, zoomed, moved through the folder, Rotate and
// Reject from it, and the picture decoded no larger than the screen whatever the file's size.
#include "gui/preview_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <filesystem>

#include "core/validator.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/thumbnail_pane.h"
#include "gui/worker.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;

// ready == false holds only for a stored false, so a pending row, like a ready one, gets no repair
// notes.
MediaWithDoc media(std::int64_t id, const std::string& name, std::optional<bool> ready) {
    MediaWithDoc m;
    m.media_id = id;
    m.filename = name;
    m.filepath = "media/F1-a-OF1/" + name;
    m.ready = ready;
    m.repair_issues = ready == false ? std::optional<std::string>("Compress LZW") : std::nullopt;
    return m;
}

class PreviewTest : public ::testing::Test {
protected:
    // Each fixture is copied to the path its row names relative to dir, so the preview opened on
    // dir.path() finds a TIFF, a truncated JPEG and a PDF.
    void SetUp() override {
        const fs::path folder = dir / "media" / "F1-a-OF1";
        tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif", folder / "a.tif");
        tollbeck::testing::copy_media_fixture("jpeg-rgb-truncated.jpg", folder / "b.jpg");
        tollbeck::testing::copy_media_fixture("pdfa-2b-ghostscript.pdf", folder / "c.pdf");
    }
    std::vector<MediaWithDoc> rows() const {
        return {media(1, "a.tif", true), media(2, "b.jpg", false), media(3, "c.pdf", true)};
    }
    // The picture is not ready when the constructor returns, so each test polls is_loading, for up
    // to 30 seconds.
    static void wait_picture(const PreviewWindow& preview) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !preview.is_loading(); }, 30000));
    }

    tollbeck::testing::TempDir dir;
};

// A picture larger than the window, whatever the file: the zoom is checked on it.
QImage large_picture(const fs::path&, int) {
    QImage picture(3000, 2000, QImage::Format_RGB888);
    picture.fill(Qt::darkGray);
    return picture;
}

TEST_F(PreviewTest, EveryKindOfFileIsDrawn) {
    // One preview per row index, covering the TIFF, the damaged JPEG and the PDF; the trace names
    // the file shown.
    for (std::size_t i = 0; i < 3; ++i) {
        PreviewWindow preview(rows(), i, dir.path());
        wait_picture(preview);
        SCOPED_TRACE(preview.name_label().text().toStdString());
        // A damaged JPEG shows what could be decoded, or the placeholder; never nothing.
        EXPECT_FALSE(preview.canvas().picture().isNull());
        EXPECT_GT(preview.canvas().picture().width(), 1);
    }
}

TEST_F(PreviewTest, OpensFittedZoomsAndMovesThroughTheFolder) {
    PreviewWindow preview(rows(), 0, dir.path(), nullptr, {large_picture, large_picture});
    preview.show();
    wait_picture(preview);
    EXPECT_EQ(preview.media_id(), 1);
    EXPECT_EQ(preview.name_label().text(), QStringLiteral("a.tif"));
    EXPECT_EQ(preview.status_label().text(), QStringLiteral("Ready"));
    ASSERT_FALSE(preview.canvas().picture().isNull());
    EXPECT_TRUE(preview.is_fitted());
    // Fitted: the whole picture inside the window, touching two of its sides.
    const QSize room = preview.findChild<QScrollArea*>()->viewport()->size();
    const QSize drawn = preview.canvas().size();
    EXPECT_LE(drawn.width(), room.width());
    EXPECT_LE(drawn.height(), room.height());
    // Fitted means within the viewport on both axes and touching it on at least one, allowing a
    // pixel for rounding.
    EXPECT_TRUE(std::abs(drawn.width() - room.width()) <= 1 ||
                std::abs(drawn.height() - room.height()) <= 1);

    // Keys and the wheel zoom; 1 shows one picture pixel per screen pixel; 0 fits again.
    const double fitted = preview.canvas().scale();
    QTest::keyClick(&preview, Qt::Key_Plus);
    EXPECT_FALSE(preview.is_fitted());
    // One zoom step multiplies the scale by 1.25 and the minus step divides it back; a wheel notch
    // of 120 zooms in by the same step.
    EXPECT_NEAR(preview.canvas().scale(), fitted * 1.25, 1e-9);
    QTest::keyClick(&preview, Qt::Key_Minus);
    EXPECT_NEAR(preview.canvas().scale(), fitted, 1e-9);
    QWidget* viewport = preview.findChild<QScrollArea*>()->viewport();
    QWheelEvent wheel(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    EXPECT_NEAR(preview.canvas().scale(), fitted * 1.25, 1e-9);
    QTest::keyClick(&preview, Qt::Key_1);
    // One picture pixel per device pixel: on a screen with ratio 2, a 3000 by 2000 picture is laid
    // out at 1500 by 1000.
    EXPECT_EQ(preview.canvas().size(),
              preview.canvas().picture().size() / preview.devicePixelRatioF());
    QTest::keyClick(&preview, Qt::Key_0);
    EXPECT_TRUE(preview.is_fitted());
    EXPECT_NEAR(preview.canvas().scale(), fitted, 1e-9);

    // Next and previous, with the file's readiness and notes beside it; a damaged file and a
    // PDF are shown as well as they can be.
    QTest::keyClick(&preview, Qt::Key_Right);
    wait_picture(preview);
    EXPECT_EQ(preview.media_id(), 2);
    EXPECT_EQ(preview.status_label().text(), QStringLiteral("Not Ready"));
    EXPECT_TRUE(preview.notes_label().text().contains(QStringLiteral("Compress LZW")));
    // Right and PageDown both advance a file; at the last file Right changes nothing, so no new
    // picture is loaded and no wait is needed.
    QTest::keyClick(&preview, Qt::Key_PageDown);
    wait_picture(preview);
    EXPECT_EQ(preview.media_id(), 3);
    EXPECT_FALSE(preview.canvas().picture().isNull());
    QTest::keyClick(&preview, Qt::Key_Right);  // the last stays
    EXPECT_EQ(preview.media_id(), 3);
    QTest::keyClick(&preview, Qt::Key_Left);
    wait_picture(preview);
    EXPECT_EQ(preview.media_id(), 2);
}

TEST_F(PreviewTest, DecodesNoLargerThanTheScreen) {
    // A decoder that reports the box it was given and returns a picture of that size.
    int asked = 0;
    // The first decoder records the box it is given and returns a box by box/2 picture; the second
    // returns an empty image.
    ThumbnailDecoders decoders{[&asked](const fs::path&, int box) {
                                   asked = box;
                                   QImage picture(box, box / 2, QImage::Format_RGB888);
                                   picture.fill(Qt::gray);
                                   return picture;
                               },
                               [](const fs::path&, int) { return QImage(); }};
    PreviewWindow preview(rows(), 0, dir.path(), nullptr, decoders);
    wait_picture(preview);
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QSize device = screen->size() * screen->devicePixelRatio();
    // The box is the longer side of the screen in device pixels: for example 1920 by 1080 at ratio
    // 1.25 gives 2400 by 1350, so 2400.
    EXPECT_EQ(asked, std::max(device.width(), device.height()));
    EXPECT_EQ(preview.decode_box(), asked);
}

TEST_F(PreviewTest, RotateAndRejectAskForTheFileShownAndWaitWhileBusy) {
    // Opened at row 1, so both requests should name b.jpg's id 2; Ctrl+] asks for a clockwise
    // rotate and Delete for a reject.
    PreviewWindow preview(rows(), 1, dir.path());
    QSignalSpy rotate(&preview, &PreviewWindow::rotate_requested);
    QSignalSpy reject(&preview, &PreviewWindow::reject_requested);
    QTest::keyClick(&preview, Qt::Key_BracketRight, Qt::ControlModifier);
    QTest::keyClick(&preview, Qt::Key_Delete);
    ASSERT_EQ(rotate.count(), 1);
    EXPECT_EQ(rotate.at(0).at(0).toLongLong(), 2);
    EXPECT_EQ(rotate.at(0).at(1).toString(), QStringLiteral("cw"));
    ASSERT_EQ(reject.count(), 1);
    EXPECT_EQ(reject.at(0).at(0).toLongLong(), 2);

    // While busy the Reject button is disabled and Delete sends nothing; clearing busy enables the
    // button again.
    preview.set_busy(true);
    EXPECT_FALSE(preview.reject_button().isEnabled());
    QTest::keyClick(&preview, Qt::Key_Delete);
    EXPECT_EQ(reject.count(), 1);
    preview.set_busy(false);
    EXPECT_TRUE(preview.reject_button().isEnabled());
}

// The window lives in its own block so it is destroyed before the environment variable it reads is
// removed.
TEST(PreviewInTheWindow, DoubleClickOpensItAndRejectFromItMovesTheFile) {
    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    tollbeck::testing::TempDir dir;
    const fs::path batch = dir / "QRB250101-harbor";
    const fs::path folder = batch / "media" / "F1-smith-house-OF300";
    tollbeck::testing::copy_media_fixture("tiff-rgb-lzw.tif", folder / "a.tif");
    tollbeck::testing::copy_media_fixture("jpeg-rgb-truncated.jpg", folder / "d.jpg");
    {
        MainWindow window;
        window.show();
        window.open_batch(QString::fromStdString(batch.string()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
        FolderPane& pane = window.folder_pane();
        QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                          pane.visualItemRect(pane.topLevelItem(0)).center());
        MediaTablePane& table = window.media_table();
        ASSERT_EQ(table.media_model().rowCount(), 2);
        // The truncated JPEG, whatever name the scan gave it.
        int jpeg_row = -1;
        // The scan may rename files, so the JPEG's row is found by its format and its name read
        // back from the table.
        for (int row = 0; row < 2; ++row) {
            if (table.media_model().index(row, MediaModel::FORMAT).data().toString() ==
                QStringLiteral("JPG")) {
                jpeg_row = row;
            }
        }
        ASSERT_GE(jpeg_row, 0);
        const QString jpeg_name =
            table.media_model().index(jpeg_row, MediaModel::FILENAME).data().toString();
        const QString other_name =
            table.media_model().index(1 - jpeg_row, MediaModel::FILENAME).data().toString();
        const QRect cell = table.visualRect(table.media_model().index(jpeg_row, 0));
        // A click selects the row before the double-click opens the preview on that file.
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, cell.center());
        ASSERT_NE(window.preview(), nullptr);
        EXPECT_EQ(window.preview()->name_label().text(), jpeg_name);

        // Reject asks for confirmation in a modal box that would hold the test; this timer, firing
        // every 5 ms until the block ends, presses Yes on any message box that is open.
        QTimer yes;
        QObject::connect(&yes, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box->button(QMessageBox::Yes)->click();
            }
        });
        yes.start(5);
        window.preview()->reject_button().click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
        // The rejected file leaves the folder's table, and the open preview moves to the one file
        // left.
        EXPECT_EQ(table.media_model().rowCount(), 1);
        // The preview follows the folder: the file shown is now the one left.
        ASSERT_NE(window.preview(), nullptr);
        EXPECT_EQ(window.preview()->name_label().text(), other_name);
    }
    qunsetenv(CATALOG_API_URL_ENV);
}

}  // namespace
}  // namespace tollbeck::gui
