/*
 * Tests the thumbnail grid widget: fixed 212 × 260 cells packed from the top left at 8-pixel gaps,
 * the grey placeholder and readiness-coloured frame, how pictures of many formats are turned
 * upright and scaled into a 200-pixel box, page badges, click, Ctrl and Shift selection around an
 * anchor, cells built only near sight with a picture cache, caption break points, and the routing
 * of files to injected image and PDF decoders. Most tests copy or draw files into a Batch
 * temporary folder under media/F1-a-OF1, build MediaWithDoc rows whose paths point there, call
 * load_media with the batch root and wait for pictures_loaded before reading the cells. Frame and
 * picture colours are read back by grabbing a cell's picture label or reading its pixmap.
 */
#include "gui/thumbnail_pane.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "support/temp_dir.h"

// Readable failure messages for geometry.
inline void PrintTo(const QPoint& p, std::ostream* os) {
    *os << '(' << p.x() << ", " << p.y() << ')';
}
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }

namespace tollbeck::gui {
namespace {

namespace fs = std::filesystem;
using tollbeck::testing::TempDir;
using tollbeck::testing::test_data_dir;

// Cells are 212 × 260 with an 8-pixel gap, and the grid starts 8 pixels in, so cell i in a grid of
// n columns has its top left at (8 + (i % n) · 220, 8 + (i / n) · 268); for example, cell 5 in
// four columns is at (228, 276).
constexpr int CELL_W = 212;
constexpr int CELL_H = 260;
constexpr int STEP_X = CELL_W + 8;
constexpr int STEP_Y = CELL_H + 8;

// The path is relative, media/F1-a-OF1/<name>, which is where Batch puts its files. Page 1 of 1 is
// the default, and page_badge gives an image with those values no badge.
MediaWithDoc media(std::int64_t id, const std::string& filename, std::optional<bool> ready = true) {
    MediaWithDoc m;
    m.media_id = id;
    m.filename = filename;
    m.filepath = (fs::path("media") / "F1-a-OF1" / filename).string();
    m.ready = ready;
    m.page_num = 1;
    m.num_pages = 1;
    return m;
}

// Records for files that do not exist: every cell shows the placeholder at once.
std::vector<MediaWithDoc> missing_files(int count) {
    // Ids start at 100, so cell i carries id 100 + i; the selection tests rely on this.
    std::vector<MediaWithDoc> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(media(100 + i, "missing_" + std::to_string(i) + ".jpg"));
    }
    return rows;
}

// A batch folder holding copies of fixture files under media/F1-a-OF1.
class Batch {
public:
    // std::filesystem::copy_file with default options fails if the target already exists, so each
    // name is added only once.
    fs::path add_fixture(const std::string& fixture, const std::string& as) {
        const fs::path target = folder() / as;
        fs::copy_file(test_data_dir() / "media" / fixture, target);
        return target;
    }
    // The format is given as PNG, so the file is a PNG whatever extension `as` has.
    fs::path add_image(const std::string& as, QSize size, QColor color) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const fs::path target = folder() / as;
        EXPECT_TRUE(image.save(QString::fromStdString(target.string()), "PNG"));
        return target;
    }
    const fs::path& root() const { return dir_.path(); }

private:
    // create_directories does nothing if the folder already exists, so every call can make sure it
    // is there.
    fs::path folder() {
        const fs::path f = dir_.path() / "media" / "F1-a-OF1";
        fs::create_directories(f);
        return f;
    }
    TempDir dir_;
};

// The colour drawn `depth` pixels in from the left edge of a cell's picture frame, at mid height,
// beside a picture of full height: the border for depth < border width, then the frame's
// background up to the picture, which starts 6 pixels in.
QColor frame_pixel(const ThumbCell* cell, int depth) {
    // Only the picture label is grabbed, so x = 0 is the left edge of the frame and not of the
    // cell.
    const QImage shot = cell->picture_label()->grab().toImage();
    return shot.pixelColor(depth, shot.height() / 2);
}

class ThumbnailPaneTest : public ::testing::Test {
protected:
    // The pane is shown and exposed so that the layout and grab() work on real geometry.
    void SetUp() override {
        pane.resize(1200, 900);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    }

    void load_and_wait(std::vector<MediaWithDoc> rows, const fs::path& root) {
        // The spy exists before load_media because, when every picture is a placeholder or comes
        // from the cache, pictures_loaded fires inside the call; the test waits only when it has
        // not fired yet.
        QSignalSpy loaded(&pane, &ThumbnailPane::pictures_loaded);
        pane.load_media(std::move(rows), root);
        if (loaded.count() == 0) {
            ASSERT_TRUE(loaded.wait(10000));
        }
        ASSERT_EQ(pane.pending_pictures(), 0);
    }

    ThumbCell* cell(std::size_t i) { return pane.cells().at(i); }

    void click(std::size_t i, Qt::KeyboardModifiers modifiers = {},
               Qt::MouseButton button = Qt::LeftButton) {
        // The click lands at the centre of the cell widget itself.
        QTest::mouseClick(cell(i), button, modifiers, cell(i)->rect().center());
    }

    std::set<std::int64_t> selected_ids() {
        const MediaIds ids = pane.selected_media_ids();
        return {ids.begin(), ids.end()};
    }

    // Ids of the cells drawn with the wide frame of a selected cell.
    std::set<std::int64_t> framed_ids() {
        std::set<std::int64_t> framed;
        for (const ThumbCell* c : pane.cells()) {
            // An unselected frame is 3 pixels of border and then background #f0f0f0 at depth 3, so
            // any other colour 4 pixels in means a wider selection or highlight frame.
            if (frame_pixel(c, 4) != QColor(0xf0, 0xf0, 0xf0)) framed.insert(c->media_id());
        }
        return framed;
    }

    ThumbnailPane pane;
};

TEST_F(ThumbnailPaneTest, SixFilesFillOneRowOfFourAndOneOfTwoPackedTopLeft) {
    const Batch batch;
    // This first load of nine is never awaited; the load of six replaces it, and only six cells
    // may remain.
    pane.load_media(missing_files(9), batch.root());
    load_and_wait(missing_files(6), batch.root());
    QApplication::processEvents();

    ASSERT_EQ(pane.cells().size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const QRect geometry = cell(i)->geometry();
        EXPECT_EQ(geometry.size(), QSize(CELL_W, CELL_H));
        EXPECT_EQ(geometry.topLeft(), QPoint(8 + static_cast<int>(i % 4) * STEP_X,
                                             8 + static_cast<int>(i / 4) * STEP_Y))
            << "cell " << i;
    }

    // A single file still sits at (8, 8) and is not centred.
    load_and_wait(missing_files(1), batch.root());
    QApplication::processEvents();
    EXPECT_EQ(cell(0)->geometry().topLeft(), QPoint(8, 8));
}

// However narrow the pane, every cell is in sight across: fewer columns, never a cut-off one.
TEST_F(ThumbnailPaneTest, TheGridFitsThePanesWidth) {
    const Batch batch;
    load_and_wait(missing_files(6), batch.root());
    // Each width is paired with its expected column count: 800 fits 3 cells at 220 pixels each but
    // not 4, 560 fits 2, and 240 fits 1. Because 1000 comes last, the grid must also grow again
    // after shrinking, and at 1200 and 1000 the count stays at 4.
    for (const auto& [width, columns] :
         {std::pair{1200, 4}, {800, 3}, {560, 2}, {240, 1}, {1000, 4}}) {
        pane.resize(width, 900);
        QApplication::processEvents();
        EXPECT_EQ(pane.columns(), columns) << width;
        for (std::size_t i = 0; i < 6; ++i) {
            const QRect geometry = cell(i)->geometry();
            // The right edge is compared with the viewport, which is narrower than the pane by its
            // frame and any scroll bar.
            EXPECT_LE(geometry.right(), pane.viewport()->width()) << width << " cell " << i;
            EXPECT_EQ(geometry.topLeft(), QPoint(8 + static_cast<int>(i % columns) * STEP_X,
                                                 8 + static_cast<int>(i / columns) * STEP_Y))
                << width << " cell " << i;
        }
    }
}

// ready false gives a red border, #cc0000, and ready unknown gives grey, #888888. The border fills
// depths 0 to 2, depth 3 is background, and the 200 × 200 #dddddd placeholder starts at depth 6.
// The caption gets a zero-width space after its underscore.
TEST_F(ThumbnailPaneTest, MissingFileShowsTheGreyPlaceholderFramedInItsReadiness) {
    const Batch batch;
    load_and_wait({media(1, "gone_1.jpg", false), media(2, "gone_2.jpg", std::nullopt)},
                  batch.root());

    const QPixmap picture = cell(0)->picture_label()->pixmap();
    EXPECT_EQ(picture.size(), QSize(200, 200));
    EXPECT_EQ(picture.toImage().pixelColor(100, 100).name(), QStringLiteral("#dddddd"));
    for (const auto& [index, border] : {std::pair{0u, "#cc0000"}, std::pair{1u, "#888888"}}) {
        EXPECT_EQ(frame_pixel(cell(index), 0).name(), QLatin1String(border));
        EXPECT_EQ(frame_pixel(cell(index), 2).name(), QLatin1String(border));
        EXPECT_EQ(frame_pixel(cell(index), 3).name(), QStringLiteral("#f0f0f0"));
        EXPECT_EQ(frame_pixel(cell(index), 6).name(), QStringLiteral("#dddddd"));
    }
    EXPECT_EQ(cell(0)->caption_label()->text(), QStringLiteral("gone_\u200b1.jpg"));
}

// The corpus pictures are 48 x 32: a red-to-blue gradient from top to bottom, a yellow
// rectangle at the upper left and a green disc at the lower right. Page 1 of the corpus PDFs is
// 144 x 96 points, blue with a white box near the bottom.
const QColor RED(0xd0, 0x40, 0x30);
const QColor BLUE(0x30, 0x40, 0xd0);
const QColor YELLOW(0xf0, 0xe0, 0x20);
const QColor GREEN(0x20, 0xa0, 0x40);
// These are the grey values expected where the 16-bit grey fixture has its yellow rectangle and
// its red top.
const QColor YELLOW_AS_GREY(213, 213, 213);
const QColor RED_AS_GREY(94, 94, 94);
const QColor PAGE_BLUE(0x33, 0x66, 0xcc);
const QColor PLACEHOLDER(0xdd, 0xdd, 0xdd);

// Each channel may differ by up to 16, so the probes allow for small colour shifts from decoding,
// conversion and scaling.
bool near(const QColor& a, const QColor& b) {
    constexpr int TOLERANCE = 16;
    return std::abs(a.red() - b.red()) <= TOLERANCE &&
           std::abs(a.green() - b.green()) <= TOLERANCE &&
           std::abs(a.blue() - b.blue()) <= TOLERANCE;
}

// Pictures fit a 200-pixel box with their aspect ratio kept. A 48 × 32 picture becomes 200 × 133,
// and turned by orientation 6 it becomes 133 × 200, with red, the stored top, on the right and the
// yellow rectangle at (92, 50). 150 × 100 is scaled up to 200 × 133, 1000 × 400 becomes 200 × 80,
// and the 144 × 96 PDF page becomes 200 × 133. Files that are broken or cut short keep the 200 ×
// 200 placeholder.
TEST_F(ThumbnailPaneTest, EveryLayoutStandsUprightAndFillsTheBox) {
    struct Probe {
        QPoint at;
        QColor colour;
    };
    struct Case {
        const char* fixture;  // empty: a picture made here
        const char* name;
        QSize size;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases{
        {"tiff-cmyk-lzw.tif", "cmyk.tif", {200, 133}, {{{50, 37}, YELLOW}, {{142, 83}, GREEN}}},
        {"jpeg-cmyk-adobe.jpg", "cmyk.jpg", {200, 133}, {{{50, 37}, YELLOW}, {{142, 83}, GREEN}}},
        {"tiff-grey-16bit-uncompressed.tif",
         "grey16.tif",
         {200, 133},
         {{{50, 37}, YELLOW_AS_GREY}, {{3, 3}, RED_AS_GREY}}},
        // Turned a quarter clockwise: the top of the stored picture is on the right.
        {"jpeg-rgb-orientation-6.jpg",
         "turned.jpg",
         {133, 200},
         {{{3, 3}, BLUE}, {{129, 3}, RED}, {{92, 50}, YELLOW}}},
        {"tiff-rgb-lzw-metadata-tags-orientation-6.tif",
         "turned.tif",
         {133, 200},
         {{{3, 3}, BLUE}, {{129, 3}, RED}, {{92, 50}, YELLOW}}},
        {"png-rgb.png", "plain.png", {200, 133}, {{{50, 37}, YELLOW}}},
        {"", "small.png", {200, 133}, {{{100, 66}, QColor(Qt::darkBlue)}}},
        {"", "large.png", {200, 80}, {{{100, 40}, QColor(Qt::darkGreen)}}},
        {"pdfa-2b-three-pages-creationdate-20230115.pdf",
         "page.pdf",
         {200, 133},
         {{{2, 2}, PAGE_BLUE}, {{197, 130}, PAGE_BLUE}, {{180, 110}, Qt::white}}},
        {"jpeg-rgb-truncated.jpg", "truncated.jpg", {200, 200}, {{{100, 100}, PLACEHOLDER}}},
        {"random-200-bytes.xyz", "noise.jpg", {200, 200}, {{{100, 100}, PLACEHOLDER}}},
        {"", "cut.pdf", {200, 200}, {{{100, 100}, PLACEHOLDER}}},
    };
    Batch batch;
    batch.add_image("small.png", QSize(150, 100), Qt::darkBlue);
    batch.add_image("large.png", QSize(1000, 400), Qt::darkGreen);
    const std::string whole =
        tollbeck::testing::read_file(test_data_dir() / "media" / "pdfa-2b-ghostscript.pdf");
    // cut.pdf holds only the first eighth of a whole PDF, and its case expects the placeholder.
    tollbeck::testing::write_file(batch.root() / "media" / "F1-a-OF1" / "cut.pdf",
                                  whole.substr(0, whole.size() / 8));
    std::vector<MediaWithDoc> rows;
    for (const Case& c : cases) {
        // An empty fixture name is one of the files made above, so only the others are copied.
        if (*c.fixture != '\0') batch.add_fixture(c.fixture, c.name);
        // The id is the row index, so cell i belongs to cases[i].
        rows.push_back(media(static_cast<std::int64_t>(rows.size()), c.name));
    }
    load_and_wait(rows, batch.root());

    ASSERT_EQ(pane.cells().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QImage shown = cell(i)->picture_label()->pixmap().toImage();
        EXPECT_EQ(shown.size(), cases[i].size) << cases[i].name;
        for (const Probe& probe : cases[i].probes) {
            const QColor actual = shown.pixelColor(probe.at);
            EXPECT_TRUE(near(actual, probe.colour))
                << cases[i].name << " at " << ::testing::PrintToString(probe.at) << ": "
                << actual.name().toStdString() << " instead of "
                << probe.colour.name().toStdString();
        }
    }
}

// Per the table, a PDF (extension in any case) with a page count of at least 1 shows that count in
// red. An image whose page is at least 1, in a document of more than one page, shows its page
// number in yellow. A missing or zero count or page, or a one-page image, gives PageBadge{}.
TEST(PageBadge, PdfShowsPageCountAndImageItsPageInAMultiPageDocument) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> page_num;
        std::optional<std::int64_t> num_pages;
        PageBadge badge;
    };
    const PageBadge none;
    for (const Case& c : {
             Case{"three_pages.pdf", 1, 3, {QStringLiteral("3"), QStringLiteral("red")}},
             Case{"one_page.PDF", 1, 1, {QStringLiteral("1"), QStringLiteral("red")}},
             Case{"no_count.pdf", 1, std::nullopt, none},
             Case{"zero_count.pdf", 1, 0, none},
             Case{"page_2.tif", 2, 2, {QStringLiteral("2"), QStringLiteral("yellow")}},
             Case{"alone.jpg", 1, 1, none},
             Case{"no_page.jpg", std::nullopt, 2, none},
             Case{"page_0.jpg", 0, 2, none},
             Case{"no_document.jpg", 1, std::nullopt, none},
         }) {
        MediaWithDoc m = media(1, c.name);
        m.page_num = c.page_num;
        m.num_pages = c.num_pages;
        EXPECT_EQ(page_badge(m), c.badge) << c.name;
    }
}

TEST_F(ThumbnailPaneTest, BadgeSitsInsideTheCornerOfThePictureAsCentred) {
    Batch batch;
    batch.add_image("wide.png", QSize(150, 100), Qt::white);
    MediaWithDoc page = media(1, "wide.png");
    page.page_num = 2;
    page.num_pages = 2;
    MediaWithDoc pdf = media(2, "missing.pdf");
    pdf.num_pages = 3;
    // Cell 0 is page 2 of 2 and so gets a yellow "2". The PDF is missing but has 3 pages, so it
    // still gets a red "3". alone.png keeps the default 1 of 1 and gets no badge.
    load_and_wait({page, pdf, media(3, "alone.png")}, batch.root());

    const QLabel* badge = cell(0)->badge_label();
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->objectName(), QStringLiteral("pageBadge"));
    EXPECT_EQ(badge->text(), QStringLiteral("2"));
    EXPECT_EQ(badge->palette().color(QPalette::WindowText), QColor(Qt::yellow));
    EXPECT_TRUE(badge->font().bold());
    EXPECT_EQ(badge->font().pointSize(), 14);
    // A 150 × 100 picture scales to 200 × 133 and is centred in a 212 × 212 area, so its corner is
    // at (6, 39) and the badge 4 pixels inside it is at (10, 43).
    EXPECT_EQ(badge->pos(), QPoint((212 - 200) / 2 + 4, (212 - 133) / 2 + 4));

    ASSERT_NE(cell(1)->badge_label(), nullptr);
    EXPECT_EQ(cell(1)->badge_label()->text(), QStringLiteral("3"));
    EXPECT_EQ(cell(1)->badge_label()->palette().color(QPalette::WindowText), QColor(Qt::red));
    // The missing PDF shows the 200 × 200 placeholder, whose corner is at (6, 6), so the badge is
    // at (10, 10).
    EXPECT_EQ(cell(1)->badge_label()->pos(), QPoint(10, 10));
    EXPECT_EQ(cell(2)->badge_label(), nullptr);
}

// Traced: a click on A selects {A} and sets the anchor. Shift on D selects A..D. Ctrl on B toggles
// B off and moves the anchor to B. Shift on C then replaces the selection with B..C, which is
// {101, 102}. So Ctrl-clicks move the anchor, and Shift replaces rather than adds.
TEST_F(ThumbnailPaneTest, ClickCtrlAndShiftFollowTheAnchor) {
    const Batch batch;
    load_and_wait(missing_files(6), batch.root());  // ids 100..105: A=100, B=101, C=102, D=103
    QSignalSpy changed(&pane, &ThumbnailPane::selection_changed);

    click(0);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{100}));
    click(3, Qt::ShiftModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{100, 101, 102, 103}));
    click(1, Qt::ControlModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{100, 102, 103}));
    click(2, Qt::ShiftModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{101, 102}));
    EXPECT_EQ(framed_ids(), selected_ids());

    // There is one selection_changed per click, and the last one carries the final selection.
    ASSERT_EQ(changed.count(), 4);
    const MediaIds last = changed.at(3).at(0).value<MediaIds>();
    EXPECT_EQ((std::set<std::int64_t>(last.begin(), last.end())), selected_ids());
}

TEST_F(ThumbnailPaneTest, CtrlShiftAddsTheRangeAndShiftWithoutAnchorSelectsOne) {
    const Batch batch;
    load_and_wait(missing_files(8), batch.root());

    // After this click cell 5 is the anchor; Ctrl on 0 toggles it on and moves the anchor to 0,
    // and Ctrl-Shift on 2 adds 0..2 to what is already selected.
    click(5, Qt::ShiftModifier);  // no anchor yet: a plain click
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{105}));
    click(0, Qt::ControlModifier);
    click(2, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{100, 101, 102, 105}));
    // Two Ctrl-clicks on the same cell toggle it on and back off.
    click(7, Qt::ControlModifier);
    click(7, Qt::ControlModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{100, 101, 102, 105}));
}

TEST_F(ThumbnailPaneTest, TableDrivenSelectionKeepsTheAnchorAndEmitsNothing) {
    const Batch batch;
    load_and_wait(missing_files(6), batch.root());
    click(1);
    QSignalSpy changed(&pane, &ThumbnailPane::selection_changed);

    // Id 999 has no cell and is ignored. Highlighting emits nothing, and the highlight frame,
    // #2d8a2d, reaches depth 5 while the picture still starts at 6.
    pane.highlight_media_ids({104, 105, 999});
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(framed_ids(), (std::set<std::int64_t>{104, 105}));
    EXPECT_EQ(frame_pixel(cell(4), 5).name(), QStringLiteral("#2d8a2d"));
    EXPECT_EQ(frame_pixel(cell(4), 6).name(), QStringLiteral("#dddddd"));

    // The anchor is still cell 1 from the click above, so the highlight did not move it.
    click(3, Qt::ShiftModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{101, 102, 103}));
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ThumbnailPaneTest, AnyButtonOnAnyPartOfTheCellSelectsIt) {
    Batch batch;
    batch.add_image("a.png", QSize(50, 50), Qt::red);
    MediaWithDoc pdf = media(2, "b.pdf");
    pdf.num_pages = 2;
    load_and_wait({media(1, "a.png"), pdf, media(3, "c.jpg")}, batch.root());

    // The click goes to a child label, here with the right button, and it still selects the whole
    // cell.
    QTest::mouseClick(cell(0)->picture_label(), Qt::RightButton);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{1}));
    QTest::mouseClick(cell(1)->badge_label(), Qt::LeftButton);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{2}));
    QTest::mouseClick(cell(2)->caption_label(), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{2, 3}));
}

TEST_F(ThumbnailPaneTest, ReloadForgetsSelectionAndAnchor) {
    const Batch batch;
    load_and_wait(missing_files(4), batch.root());
    click(0);
    load_and_wait(missing_files(4), batch.root());
    EXPECT_TRUE(selected_ids().empty());
    EXPECT_TRUE(framed_ids().empty());
    // With the anchor forgotten, Shift acts as a plain click.
    click(2, Qt::ShiftModifier);
    EXPECT_EQ(selected_ids(), (std::set<std::int64_t>{102}));
}

// A folder of thousands of files: cells and pictures exist only near sight, a range selection
// still spans files without cells, and scrolling back finds the pictures in the cache.
TEST_F(ThumbnailPaneTest, ALargeFolderBuildsAndDecodesOnlyTheRowsNearSight) {
    constexpr int FILES = 3000;
    Batch batch;
    // Hard links give 3000 file names that share one small PNG's data.
    const fs::path original = batch.add_image("original.png", QSize(40, 30), Qt::darkCyan);
    std::vector<MediaWithDoc> rows;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f_" + std::to_string(i) + ".png";
        fs::create_hard_link(original, original.parent_path() / name);
        rows.push_back(media(i, name));
    }
    std::mutex mutex;
    std::set<std::string> decoded;
    int decodes = 0;
    // The first decoder counts every image it is asked for and records its name under the mutex;
    // the second, PDF, decoder is left empty.
    ThumbnailPane large(nullptr, {[&](const fs::path& file, int box) {
                                      const std::lock_guard lock(mutex);
                                      decoded.insert(file.filename().string());
                                      ++decodes;
                                      return decode_image_with_qt(file, box);
                                  },
                                  {}});
    large.resize(1200, 900);
    large.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&large));
    QSignalSpy loaded(&large, &ThumbnailPane::pictures_loaded);
    large.load_media(rows, batch.root());
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(10000));

    // 900 pixels show 3.4 rows; a screenful either side makes at most 11 rows of 4.
    EXPECT_EQ(large.count(), static_cast<std::size_t>(FILES));
    // 11 rows of 4 gives the upper bound of 44. decodes equal to the cell count means each built
    // cell was decoded once and no more.
    EXPECT_GT(large.cells().size(), 12U);
    EXPECT_LE(large.cells().size(), 44U);
    EXPECT_EQ(decodes, static_cast<int>(large.cells().size()));
    // 3000 / 4 = 750 rows of 268 pixels, so the scroll area reaches at least 201000 pixels even
    // though most rows have no cells.
    EXPECT_GE(large.widget()->height(), FILES / 4 * STEP_Y);
    ASSERT_NE(large.cell_at(0), nullptr);
    // A 40 × 30 picture scales to 200 × 150, so (100, 75) is its centre.
    EXPECT_EQ(large.cell_at(0)->picture_label()->pixmap().toImage().pixelColor(100, 75),
              QColor(Qt::darkCyan));
    // This click makes file 1 the anchor for the Shift-click further down.
    QTest::mouseClick(large.cell_at(1), Qt::LeftButton);

    // To the end: the first cells are gone, the last ones built at their place and drawn.
    loaded.clear();
    large.verticalScrollBar()->setValue(large.verticalScrollBar()->maximum());
    ASSERT_TRUE(loaded.wait(10000));
    QApplication::processEvents();
    EXPECT_EQ(large.cell_at(0), nullptr);
    ThumbCell* last = large.cell_at(FILES - 1);
    ASSERT_NE(last, nullptr);
    // File 2999 is in column 3 and row 749, so its top left is (668, 200740).
    EXPECT_EQ(last->geometry().topLeft(),
              QPoint(8 + (FILES - 1) % 4 * STEP_X, 8 + (FILES - 1) / 4 * STEP_Y));
    EXPECT_TRUE(last->visibleRegion().boundingRect().isValid());
    EXPECT_TRUE(last->has_picture());
    EXPECT_LE(large.cells().size(), 44U);
    // 88 allows for two screens' worth of 44 decodes: the top and the end.
    EXPECT_LE(decodes, 88);

    // Shift-click there selects every file from the anchor, with or without a cell.
    QTest::mouseClick(last, Qt::LeftButton, Qt::ShiftModifier);
    // The range runs from file 1 to file 2999, which is 2999 ids, including the many files that
    // have no cell.
    EXPECT_EQ(large.selected_media_ids().size(), static_cast<std::size_t>(FILES - 1));
    EXPECT_TRUE(large.cell_at(FILES - 2)->is_selected());

    // Back to the top: rebuilt cells take their pictures from the cache, framed as selected.
    const int decodes_before = decodes;
    loaded.clear();
    large.verticalScrollBar()->setValue(0);
    // Only events are processed here, with no wait, so no pending pictures and an unchanged decode
    // count mean every rebuilt cell took its picture from the cache.
    QApplication::processEvents();
    EXPECT_EQ(large.pending_pictures(), 0);
    EXPECT_EQ(decodes, decodes_before);
    ASSERT_NE(large.cell_at(0), nullptr);
    // Selection is kept by id, so rebuilt cell 1 is framed again and cell 0, before the anchor, is
    // not.
    EXPECT_FALSE(large.cell_at(0)->is_selected());
    EXPECT_TRUE(large.cell_at(1)->is_selected());
    EXPECT_TRUE(large.cell_at(0)->has_picture());
    EXPECT_GT(large.cached_pictures(), 0);
    // The cache is held within 64 × 1024 kilobytes.
    EXPECT_LE(large.cached_kilobytes(), 64 * 1024);
}

TEST(ThumbnailCaption, BreaksOnlyAfterUnderscores) {
    const QString name =
        QStringLiteral("QRB250101A-HARBOR_196223_VE_0001_exterior_front_facade.tif");
    // caption_text puts a zero-width space, U+200B, after each underscore and nowhere else.
    const QString caption = caption_text(name);
    EXPECT_EQ(caption,
              QStringLiteral("QRB250101A-HARBOR_\u200b196223_\u200bVE_\u200b0001_\u200bexterior_"
                             "\u200bfront_\u200bfacade.tif"));

    QFont font;
    font.setPointSize(8);
    QTextLayout layout(caption, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<int> starts;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(CELL_W);
        starts.push_back(line.textStart());
    }
    layout.endLayout();

    ASSERT_GE(starts.size(), 2u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(caption.mid(starts[i] - 2, 2), QStringLiteral("_\u200b")) << starts[i];
    }
}

// Counts the files each decoder is asked for; delegates images to Qt's reader.
struct CountingDecoders {
    ThumbnailDecoders decoders() {
        // throws.jpg makes the image decoder throw; every other file is decoded by Qt's reader at
        // the box size.
        return {[this](const fs::path& file, int box) {
                    const std::lock_guard lock(mutex);
                    images.push_back(file.filename().string());
                    if (file.filename() == "throws.jpg") throw std::runtime_error("decoder broke");
                    return decode_image_with_qt(file, box);
                },
                [this](const fs::path& file, int) {
                    const std::lock_guard lock(mutex);
                    pdfs.push_back(file.filename().string());
                    QImage page(100, 200, QImage::Format_RGB32);
                    page.fill(Qt::white);
                    return page;
                }};
    }
    std::mutex mutex;
    std::vector<std::string> images;
    std::vector<std::string> pdfs;
};

TEST(ThumbnailPaneDecoding, RoutesPdfsAndRedecodesOnlyChangedFiles) {
    Batch batch;
    batch.add_image("a.png", QSize(50, 50), Qt::red);
    const fs::path b = batch.add_image("b.png", QSize(60, 30), Qt::green);
    batch.add_fixture("pdfa-1b-ghostscript.pdf", "c.PDF");
    // c.PDF has its extension in capitals and must still reach the PDF decoder.
    const std::vector<MediaWithDoc> rows{media(1, "a.png"), media(2, "b.png"), media(3, "c.PDF")};
    CountingDecoders counting;
    ThumbnailPane pane(nullptr, counting.decoders());

    QSignalSpy loaded(&pane, &ThumbnailPane::pictures_loaded);
    pane.load_media(rows, batch.root());
    ASSERT_TRUE(loaded.wait(10000));
    EXPECT_EQ(counting.pdfs, (std::vector<std::string>{"c.PDF"}));
    EXPECT_EQ(pane.cells()[2]->picture_label()->pixmap().size(), QSize(100, 200));

    // Same files: everything comes from the cache, within the call.
    pane.load_media(rows, batch.root());
    EXPECT_EQ(loaded.count(), 2);
    EXPECT_EQ(pane.cells()[1]->picture_label()->pixmap().size(), QSize(200, 100));

    // A file rewritten in place, as a rotation does, is decoded again.
    const fs::file_time_type written = fs::last_write_time(b);
    // The file is replaced with a 30 × 60 picture, and its write time is set 2 seconds later than
    // before, so the time differs even on file systems with coarse timestamps.
    fs::remove(b);
    batch.add_image("b.png", QSize(30, 60), Qt::green);
    fs::last_write_time(b, written + std::chrono::seconds(2));
    pane.load_media(rows, batch.root());
    // Only b.png is pending; a.png and c.PDF still come from the cache.
    EXPECT_EQ(pane.pending_pictures(), 1);
    ASSERT_TRUE(loaded.wait(10000));
    EXPECT_EQ(pane.cells()[1]->picture_label()->pixmap().size(), QSize(100, 200));

    // The list is sorted before comparing, since the order in which decodes run is not fixed.
    std::sort(counting.images.begin(), counting.images.end());
    EXPECT_EQ(counting.images, (std::vector<std::string>{"a.png", "b.png", "b.png"}));
}

TEST(ThumbnailPaneDecoding, AFailingDecoderLeavesThePlaceholderAndTheOtherCells) {
    Batch batch;
    batch.add_fixture("jpeg-rgb-no-exif.jpg", "throws.jpg");
    batch.add_fixture("jpeg-rgb-truncated.jpg", "truncated.jpg");
    batch.add_image("fine.png", QSize(40, 40), Qt::blue);
    batch.add_fixture("random-200-bytes.xyz", "noise.jpg");
    CountingDecoders counting;
    ThumbnailPane pane(nullptr, counting.decoders());

    QSignalSpy loaded(&pane, &ThumbnailPane::pictures_loaded);
    pane.load_media({media(1, "throws.jpg"), media(2, "noise.jpg"), media(3, "fine.png")},
                    batch.root());
    ASSERT_TRUE(loaded.wait(10000));
    ASSERT_EQ(pane.cells().size(), 3u);
    // Both the decoder that throws and the file of random bytes leave the #dddddd placeholder.
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(pane.cells()[i]->picture_label()->pixmap().toImage().pixelColor(5, 5).name(),
                  QStringLiteral("#dddddd"))
            << i;
    }
    // fine.png is uniform blue, so (5, 5) of its scaled picture is blue, and the earlier failures
    // did not stop it.
    EXPECT_EQ(pane.cells()[2]->picture_label()->pixmap().toImage().pixelColor(5, 5),
              QColor(Qt::blue));
}

TEST(ThumbnailPaneDecoding, ALaterLoadDropsTheResultsOfAnEarlierOne) {
    Batch batch;
    std::vector<MediaWithDoc> first;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "first_" + std::to_string(i) + ".png";
        batch.add_image(name, QSize(300, 300), Qt::gray);
        first.push_back(media(i, name));
    }
    batch.add_image("second.png", QSize(20, 10), Qt::black);
    ThumbnailPane pane;
    QSignalSpy loaded(&pane, &ThumbnailPane::pictures_loaded);

    // Forty 300 × 300 pictures are queued and at once replaced. Only the second load may signal
    // and show, and second.png, at 20 × 10, becomes 200 × 100.
    pane.load_media(first, batch.root());
    pane.load_media({media(500, "second.png")}, batch.root());
    ASSERT_TRUE(loaded.wait(10000));
    EXPECT_EQ(loaded.count(), 1);
    ASSERT_EQ(pane.cells().size(), 1u);
    EXPECT_EQ(pane.cells()[0]->picture_label()->pixmap().size(), QSize(200, 100));
}

TEST(ThumbnailPaneDecoding, SuspendedPaneStartsNoDecode) {
    Batch batch;
    batch.add_image("a.png", QSize(50, 50), Qt::red);
    CountingDecoders counting;
    ThumbnailPane pane(nullptr, counting.decoders());
    // While suspended, load_media builds the cell and queues its picture, but no decoder runs
    // until resume_decoding.
    pane.suspend_decoding();
    pane.load_media({media(1, "a.png")}, batch.root());
    QApplication::processEvents();
    EXPECT_TRUE(counting.images.empty());
    EXPECT_EQ(pane.pending_pictures(), 1);

    QSignalSpy loaded(&pane, &ThumbnailPane::pictures_loaded);
    pane.resume_decoding();
    ASSERT_TRUE(loaded.wait(10000));
    EXPECT_EQ(counting.images, (std::vector<std::string>{"a.png"}));
}

}  // namespace
}  // namespace tollbeck::gui
