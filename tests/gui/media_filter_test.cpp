// Finding the files that need work: the readiness and text filter and the sort over the media
// table, checked through the model tester, through the table's selection and in the window.
#include "gui/media_filter.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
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

// Builds one row for the filter and sort cases: name readiness follows file readiness, the path
// sits under one fixed folder, and an empty notes string leaves format_issues unset rather than
// empty.
MediaWithDoc media(std::int64_t id, std::string filename, std::optional<bool> ready,
                   std::optional<std::int64_t> page = std::nullopt, std::string notes = {}) {
    MediaWithDoc m;
    m.media_id = id;
    m.filename = std::move(filename);
    m.filepath = "media/F1-a-OF1/" + *m.filename;
    m.ready = ready;
    m.name_ready = ready;
    m.page_num = page;
    if (!notes.empty()) m.format_issues = std::move(notes);
    return m;
}

// Five files chosen so each case separates them: two ready (p10, p3), two not ready (p2, Map.TIF)
// and one pending (p1); pages 2 and 10 tell numeric from text order, Map.TIF tests case and has no
// page, and the notes on p2 and p3 give text to match beside names.
std::vector<MediaWithDoc> folder() {
    return {
        media(1, "p10.tif", true, 10),
        media(2, "p2.tif", false, 2, "TIFF alpha|Unsupported compression"),
        media(3, "p1.tif", std::nullopt, 1),
        media(4, "Map.TIF", false, std::nullopt),
        media(5, "p3.tif", true, 3, "Embedded thumbnail"),
    };
}

// Reads the filename column row by row from the model given, so the result is the subset and order
// that model presents after filtering and sorting.
QStringList filenames(const QAbstractItemModel& model) {
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) {
        names.append(model.index(row, MediaModel::FILENAME).data().toString());
    }
    return names;
}

// Keeps every message above info level; the model tester reports in Warning mode, so a broken
// model rule lands here instead of aborting, and the list is checked after the previous handler is
// restored.
QStringList g_warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) g_warnings.append(message);
}

TEST(MediaFilter, NarrowsByReadinessAndTextAndPassesTheModelTester) {
    MediaTablePane table;
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    // Attached before load_media, so the tester also watches the reset that loading causes and
    // each refilter after it.
    QAbstractItemModelTester tester(&table.filter(),
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    table.load_media(folder());

    struct Case {
        ReadinessFilter readiness;
        QString text;
        QStringList shown;
    };
    const Case cases[] = {
        {ReadinessFilter::ALL, {}, {"p10.tif", "p2.tif", "p1.tif", "Map.TIF", "p3.tif"}},
        // Pending files are neither ready nor not ready.
        {ReadinessFilter::NOT_READY, {}, {"p2.tif", "Map.TIF"}},
        {ReadinessFilter::READY, {}, {"p10.tif", "p3.tif"}},
        // Names and notes alike, ignoring case and surrounding blanks.
        {ReadinessFilter::ALL,
         QStringLiteral(" .tif "),
         {"p10.tif", "p2.tif", "p1.tif", "Map.TIF", "p3.tif"}},
        {ReadinessFilter::ALL, QStringLiteral("ALPHA"), {"p2.tif"}},
        {ReadinessFilter::READY, QStringLiteral("thumbnail"), {"p3.tif"}},
        {ReadinessFilter::NOT_READY, QStringLiteral("thumbnail"), {}},
        {ReadinessFilter::ALL, QStringLiteral("map"), {"Map.TIF"}},
    };
    // Each case sets both readiness and text, so no case depends on the one before; the trace
    // names the text being tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        table.filter().set_readiness(c.readiness);
        table.filter().set_text(c.text);
        EXPECT_EQ(filenames(table.media_model()), c.shown);
    }
    // A reload keeps the filter.
    table.load_media(folder());
    EXPECT_EQ(filenames(table.media_model()), QStringList{QStringLiteral("Map.TIF")});
    table.filter().set_readiness(ReadinessFilter::ALL);
    table.filter().set_text({});
    EXPECT_EQ(table.media_model().rowCount(), 5);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(u'\n').toStdString();
}

// The filename order puts Map.TIF first because case is ignored and m comes before p, and p10
// after p3 because digits compare as numbers; the status order keeps the ready pair in that same
// natural order, p3 before p10.
TEST(MediaFilter, SortsEachColumnByItsValue) {
    MediaTablePane table;
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    QAbstractItemModelTester tester(&table.filter(),
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    table.load_media(folder());
    struct Case {
        int column;
        Qt::SortOrder order;
        QStringList shown;
    };
    const Case cases[] = {
        // Natural order, ignoring case.
        {MediaModel::FILENAME,
         Qt::AscendingOrder,
         {"Map.TIF", "p1.tif", "p2.tif", "p3.tif", "p10.tif"}},
        {MediaModel::FILENAME,
         Qt::DescendingOrder,
         {"p10.tif", "p3.tif", "p2.tif", "p1.tif", "Map.TIF"}},
        // Not ready first, then ready, pending last; files alike in it by name.
        {MediaModel::STATUS,
         Qt::AscendingOrder,
         {"Map.TIF", "p2.tif", "p3.tif", "p10.tif", "p1.tif"}},
        // Pages as numbers; a file without a page last.
        {MediaModel::PAGE,
         Qt::AscendingOrder,
         {"p1.tif", "p2.tif", "p3.tif", "p10.tif", "Map.TIF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        table.sortByColumn(c.column, c.order);
        EXPECT_EQ(filenames(table.media_model()), c.shown);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(u'\n').toStdString();
}

// Sorted by filename, row 0 is Map.TIF with id 4; highlight_media_ids then replaces the selection
// with ids 2 and 5.
TEST(MediaFilter, SelectionSpeaksOfTheRowsShown) {
    MediaTablePane table;
    table.load_media(folder());
    table.sortByColumn(MediaModel::FILENAME, Qt::AscendingOrder);
    QSignalSpy shown_changed(&table, &MediaTablePane::shown_rows_changed);

    table.selectRow(0);  // Map.TIF
    EXPECT_EQ(table.selected_media_ids(), (MediaIds{4}));
    table.highlight_media_ids({2, 5});
    MediaIds ids = table.selected_media_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (MediaIds{2, 5}));

    // A hidden row is never selected, so no command acts on a file out of sight.
    table.filter().set_readiness(ReadinessFilter::NOT_READY);
    table.highlight_media_ids({2, 5});
    // With NOT_READY, p3 (id 5) is filtered out, so only id 2 stays selected and shown_media lists
    // Map.TIF then p2 in view order.
    EXPECT_EQ(table.selected_media_ids(), (MediaIds{2}));
    std::vector<std::int64_t> shown;
    for (const auto& m : table.shown_media()) shown.push_back(*m.media_id);
    EXPECT_EQ(shown, (std::vector<std::int64_t>{4, 2}));
    // Polled rather than counted at once, which allows for the signal being sent after control
    // returns to the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown_changed.count() > 0; }, 2000));
}

// p007 before p8 shows leading zeros do not weigh, since 7 is less than 8; p2 before p2.tif puts a
// prefix first; same against itself is false, as a strict order needs; the last pair, both above
// 2^64, checks that numbers too large for a 64-bit integer still compare by size.
TEST(NaturalOrder, NumbersAsNumbersAndLettersWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"p2", "p10", true},
        {"p10", "p2", false},
        {"P2", "p10", true},
        {"a", "B", true},
        {"p007", "p8", true},
        {"p2", "p2.tif", true},
        {"x2y10", "x2y9", false},
        {"same", "same", false},
        {"99999999999999999999", "100000000000000000000", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(natural_less(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.less)
            << c.a << " < " << c.b;
    }
}

// Index 1 of the readiness box selects NOT_READY, and the change reaches the filter at once.
TEST(MediaFilterBar, TheBoxesDriveTheFilter) {
    MediaFilterModel filter;
    MediaFilterBar bar(filter);
    bar.readiness_box().setCurrentIndex(1);
    EXPECT_EQ(filter.readiness(), ReadinessFilter::NOT_READY);
    QTest::keyClicks(&bar.text_box(), QStringLiteral("alpha"));
    // Applied after a pause, so that a large folder is not refiltered on every key.
    EXPECT_TRUE(filter.text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return filter.text() == QStringLiteral("alpha"); }, 2000));
}

class WindowFilter : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv(CATALOG_API_URL_ENV, QByteArray::fromStdString(server.base_url()));
    }
    void TearDown() override { qunsetenv(CATALOG_API_URL_ENV); }

    // The fake server answers from the two named response fixtures, so the scan can look up the
    // folder the test creates.
    tollbeck::testing::FakeCatalogServer server{"folder_300.json", "place_196223.json"};
    tollbeck::testing::TempDir dir;
};

// Three real files plus a leftover .tmp beside a.tif; the .tmp is counted as a temporary file in
// the warnings strip but never becomes a row, so the table shows three.
TEST_F(WindowFilter, TheFolderListCountsWhatIsNotReadyAndTheFilterNarrowsTableAndThumbnails) {
    namespace fs = std::filesystem;
    const fs::path folder = dir / "QRB250101-harbor" / "media" / "F1-smith-house-OF300";
    using tollbeck::testing::copy_media_fixture;
    copy_media_fixture("tiff-rgb-lzw.tif", folder / "a.tif");
    copy_media_fixture("tiff-rgba-lzw.tif", folder / "b.tif");
    copy_media_fixture("jpeg-rgb-truncated.jpg", folder / "d.jpg");
    // What a rewrite killed half-way leaves beside its file.
    copy_media_fixture("tiff-rgb-lzw.tif", folder / ".a.tif.tmp");

    MainWindow window;
    window.open_batch(QString::fromStdString((dir / "QRB250101-harbor").string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.is_busy(); }, 120000));
    ASSERT_EQ(window.folder_pane().topLevelItemCount(), 1);
    FolderPane& pane = window.folder_pane();
    // Clicking the one folder item loads its files into the media table.
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {},
                      pane.visualItemRect(pane.topLevelItem(0)).center());
    const auto& model = window.media_table().media_model();
    ASSERT_EQ(model.rowCount(), 3);
    int not_ready = 0;
    bool b_ready = false;
    // Counts Not Ready rows for the folder label and records whether b.tif is ready, so the
    // readiness picked later is the one b.tif lacks.
    for (int row = 0; row < 3; ++row) {
        const QString status = model.index(row, MediaModel::STATUS).data().toString();
        if (status == QStringLiteral("Not Ready")) ++not_ready;
        if (model.index(row, MediaModel::FILENAME).data().toString() == QStringLiteral("b.tif")) {
            b_ready = status == QStringLiteral("Ready");
        }
    }
    // No file is named to the scheme yet.
    ASSERT_GT(not_ready, 0);
    // The scan has brought the folder's name into form; the count follows it.
    EXPECT_EQ(pane.topLevelItem(0)->text(0),
              QStringLiteral("F1-Smith_House-OF300  (%1 not ready)").arg(not_ready));
    // The summary strip says what the scan found amiss in the folder.
    const auto* warnings = window.findChild<QLabel*>(QStringLiteral("folderWarnings"));
    ASSERT_NE(warnings, nullptr);
    EXPECT_TRUE(warnings->text().contains(QStringLiteral("1 temporary file(s)")))
        << warnings->text().toStdString();

    window.filter_bar().text_box().setText(QStringLiteral("b.tif"));
    // apply_text_now skips the typing pause, so the row count can be checked straight away; the
    // thumbnail pane follows the filter later and is polled.
    window.filter_bar().apply_text_now();
    EXPECT_EQ(model.rowCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.thumbnail_pane().cells().size() == 1; }, 2000));
    // b.tif is the only row left and the chosen readiness is the one it does not have, so both
    // table and thumbnails empty.
    window.filter_bar().readiness_box().setCurrentIndex(b_ready ? 1 : 2);  // the other kind
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.thumbnail_pane().cells().empty(); }, 2000));
}

}  // namespace
}  // namespace tollbeck::gui
