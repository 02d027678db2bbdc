// Opening a batch through the facade, the purge, the status report and the batch counts.
#include "core/facade/vorirero.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/db/batch_db.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using tollbeck::BatchCounts;
using tollbeck::NewMedia;
using tollbeck::Session;
using tollbeck::Vorirero;
using tollbeck::testing::read_file;
using tollbeck::testing::TempDir;
using tollbeck::testing::write_file;

namespace {

// The sink captures this, so a Recorder must outlive every Vorirero that holds its sink. Each line
// is stored as a (message, level) pair.
struct Recorder {
    std::vector<std::pair<std::string, std::string>> lines;
    tollbeck::LogSink sink() {
        return [this](std::string_view m, std::string_view l) { lines.emplace_back(m, l); };
    }
};

// create_directories also makes the batch folder itself when media is requested; with_media=false
// creates only the batch folder.
fs::path make_batch(const TempDir& tmp, const std::string& name, bool with_media = true) {
    const fs::path batch = tmp / name;
    fs::create_directories(with_media ? batch / "media" : batch);
    return batch;
}

TEST(VoriReroOpen, RefusesFoldersThatAreNotBatchesWithoutCreatingAnything) {
    TempDir tmp;
    Recorder log;
    // The lowercase "qrb" fails the QRB<YYMMDD>-<name> rule, so only the name error is logged.
    const fs::path bad_name = make_batch(tmp, "qrb260430-Test", /*with_media=*/false);
    Vorirero by_name(bad_name, log.sink());
    by_name.load_or_initialize();
    EXPECT_THAT(log.lines, ElementsAre(Pair("Invalid batch folder name: 'qrb260430-Test' "
                                            "(expected QRB<YYMMDD>-<name>)",
                                            "error")));
    EXPECT_FALSE(by_name.is_open());

    log.lines.clear();
    // The name is valid but there is no media sub-folder, so the open is refused and no catalog
    // folder is made.
    const fs::path no_media = make_batch(tmp, "QRB260430-Test", /*with_media=*/false);
    Vorirero by_media(no_media, log.sink());
    by_media.load_or_initialize();
    EXPECT_THAT(log.lines, ElementsAre(Pair("No 'media' sub-folder found \u2014 cannot open batch.",
                                            "error")));
    EXPECT_FALSE(by_media.is_open());
    EXPECT_FALSE(fs::exists(no_media / "catalog"));
    // Reads before a successful open answer empty without touching a database.
    EXPECT_FALSE(by_media.get_batch());
    EXPECT_TRUE(by_media.get_folders().empty());
    EXPECT_FALSE(by_media.get_folder(1));
    EXPECT_FALSE(by_media.get_media(1));
    EXPECT_TRUE(by_media.get_media_for_folder(1).empty());
    EXPECT_EQ(by_media.get_status_summary(), "No batch open.");
}

// The first open creates the catalog folder and the batch row. The id is the part before the dash
// and the name the part after; no banner is written then.
TEST(VoriReroOpen, FirstOpeningInitialisesAndSecondReportsNotReadyFilesWithBanner) {
    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Test");
    {
        Recorder log;
        Vorirero first(batch, log.sink());
        first.load_or_initialize();
        ASSERT_TRUE(first.is_open());
        EXPECT_THAT(log.lines, ElementsAre(Pair("Created catalog folder.", "info"),
                                           Pair("Batch QRB260430 initialised.", "info")));
        const auto row = first.get_batch();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->batch_id, "QRB260430");
        EXPECT_EQ(row->name, "Test");
        EXPECT_EQ(row->batch_folder_path, batch.string());
        EXPECT_EQ(row->initialized_date, tollbeck::local_date_text());
        EXPECT_FALSE(fs::exists(batch / "catalog" / "batch.log")) << "no banner on creation";

        // Four media rows are added, and only i == 3 is ready, which gives the "3 not-ready" count
        // on reopening.
        first.db()->upsert_folder(7, "Main St", "F1-Main_St-OF7");
        for (int i = 0; i < 4; ++i) {
            NewMedia media;
            media.item_set_id = 7;
            media.filename = "f" + std::to_string(i) + ".tif";
            media.filepath = "media/F1-Main_St-OF7/" + media.filename;
            media.ready = (i == 3);
            first.db()->insert_media(media);
        }
        // Closing releases the batch so that the second facade is not refused as a second opener.
        first.close();
    }
    // A line is seeded in the log so the test can check that the banner is appended after the
    // existing text, preceded by a blank line.
    write_file(batch / "catalog" / "batch.log", "[09:00:00] [INFO   ] earlier line\n");

    Recorder log;
    Vorirero second(batch, log.sink());
    second.load_or_initialize();
    EXPECT_THAT(log.lines, ElementsAre(Pair(
                               "Batch QRB260430 opened (3 not-ready file(s) on record).", "info")));
    const std::string banner_log = read_file(batch / "catalog" / "batch.log");
    // The banner is a 60-character rule of '=', a "Session opened" line with a local ISO-style
    // timestamp, then the rule again.
    const std::string rule(60, '=');
    EXPECT_THAT(banner_log,
                ::testing::MatchesRegex("\\[09:00:00\\] \\[INFO   \\] earlier line\n\n" + rule +
                                        "\nSession opened "
                                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n" +
                                        rule + "\n"));
}

// The window's path: a second facade on an open batch is refused, names the holder and writes
// nothing; once the first closes, the batch opens again.
TEST(VoriReroOpen, SecondOpenerIsRefusedUntilTheFirstCloses) {
    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Test");
    // An empty sink is accepted; this facade logs nothing.
    Vorirero first(batch, {});
    first.load_or_initialize();
    ASSERT_TRUE(first.is_open());
    // The facade that holds the batch reports no holder; only a refused opener does.
    EXPECT_FALSE(first.lock_holder());
    write_file(batch / "catalog" / "batch.log", "[09:00:00] [INFO   ] earlier line\n");

    Recorder log;
    Vorirero second(batch, log.sink());
    second.load_or_initialize();
    EXPECT_FALSE(second.is_open());
    ASSERT_TRUE(second.lock_holder());
    // Both facades run in this process, so the holder's pid is our own; the lock refuses a second
    // facade even within one process.
    EXPECT_EQ(second.lock_holder()->pid, ::getpid());
    EXPECT_EQ(second.lock_holder()->program, tollbeck::current_program_name());
    EXPECT_THAT(log.lines,
                ElementsAre(Pair(tollbeck::batch_in_use_message(*second.lock_holder()), "error")));
    EXPECT_THAT(log.lines[0].first, HasSubstr(fmt::format("(process {})", ::getpid())));
    EXPECT_EQ(read_file(batch / "catalog" / "batch.log"), "[09:00:00] [INFO   ] earlier line\n")
        << "no banner from a refused opener";

    first.close();
    log.lines.clear();
    // The same refused facade may retry load_or_initialize, and it opens once the first has
    // closed.
    second.load_or_initialize();
    EXPECT_TRUE(second.is_open());
    EXPECT_FALSE(second.lock_holder());
}

TEST(VoriReroOpen, RenamedBatchFolderKeepsItsRowAndReportsTheNewIdentifier) {
    TempDir tmp;
    const fs::path before = make_batch(tmp, "QRB260430a-x");
    {
        // No close is called; the batch is released when the facade goes out of scope, since the
        // renamed folder opens below.
        Vorirero v(before, nullptr);
        v.load_or_initialize();
        ASSERT_TRUE(v.is_open());
    }
    const fs::path after = tmp / "QRB260430b-x";
    fs::rename(before, after);
    Recorder log;
    Vorirero v(after, log.sink());
    v.load_or_initialize();
    EXPECT_THAT(
        log.lines,
        ElementsAre(Pair("Batch QRB260430b opened (0 not-ready file(s) on record).", "info")));
    // The stored row keeps its original id "QRB260430a", while the open message reports the id
    // taken from the new folder name.
    EXPECT_EQ(v.get_batch()->batch_id, "QRB260430a");
}

TEST(VoriReroPurge, ReportsRowsRemovedWithTheRightEnding) {
    TempDir tmp;
    Recorder log;
    Vorirero v(make_batch(tmp, "QRB260430-Test"), log.sink());
    // Before an open, purge only logs "No batch open." as an error.
    v.purge_caches();
    EXPECT_THAT(log.lines, ElementsAre(Pair("No batch open.", "error")));

    v.load_or_initialize();
    log.lines.clear();
    // One cache entry makes the first purge report 1 with the singular "entry"; the second finds 0
    // and uses "entries".
    v.db()->upsert_folder_cache(5, "Elm St", 1);
    v.purge_caches();
    v.purge_caches();
    EXPECT_THAT(log.lines,
                ElementsAre(Pair("Purged 1 cached validation/screening entry.", "info"),
                            Pair("Purged 0 cached validation/screening entries.", "info")));
}

TEST(VoriReroLog, EmptySinkDiscardsMessages) {
    TempDir tmp;
    Vorirero v(make_batch(tmp, "QRB260430-Test"), nullptr);
    // Even after set_log(nullptr), log() is still callable; messages are simply discarded.
    v.set_log(nullptr);
    ASSERT_TRUE(v.log());
    v.log()("nobody hears this", "info");
    v.load_or_initialize();
    EXPECT_TRUE(v.is_open());
}

TEST(BatchCountsTest, SummaryBlockAndLogCounts) {
    // The six counts are taken in the order folders, places, documents, media, rejects, repaired.
    // The block starts with a newline and has no trailing one.
    EXPECT_EQ(Session::counts_summary({1, 2, 3, 4, 5, 6}),
              "\nBatch Summary\n"
              "  Folders:   1\n"
              "  Places:    2\n"
              "  Documents: 3\n"
              "  Media:     4\n"
              "  Rejects:   5\n"
              "  Repaired:  6");

    TempDir tmp;
    Vorirero v(make_batch(tmp, "QRB260430-Test"), nullptr);
    v.load_or_initialize();
    // Rows end in CRLF. Only the exact "Rejected" counts as a reject, so lowercase "rejected" does
    // not. Both "Repaired: ..." rows count as repairs, even with nothing after the colon, and
    // "Rotated" counts as neither, giving (1, 2).
    write_file(v.catalog_path() / "repair_reject.csv",
               "MediaFolder,Filename,Repair_Issues,Repair_Action,Format_Issues\r\n"
               "F1,a.tif,,Rejected,\r\n"
               "F1,b.tif,flatten,Repaired: rgba->rgb,\r\n"
               "F1,c.tif,,Repaired: ,\r\n"
               "F1,d.jpg,,Rotated: orientation 1 -> 6,\r\n"
               "F1,e.tif,,rejected,\r\n");
    v.db()->upsert_folder(7, "Main St", "F1-Main_St-OF7");
    // A Session built from the batch path reads the same catalog CSV that the facade's
    // catalog_path points to.
    Session session(v.batch_path(), nullptr);
    EXPECT_EQ(session.read_repair_reject_csv_counts(),
              std::make_pair(std::int64_t{1}, std::int64_t{2}));
}

TEST(StatusSummary, ListsFoldersPaddedAndStoredFlags) {
    TempDir tmp;
    Vorirero v(make_batch(tmp, "QRB260430-Test"), nullptr);
    v.load_or_initialize();
    const std::string long_name(50, 'L');
    // The two trailing flags are shown as name= and media= in the summary; a folder is ready only
    // when both are set, hence "1/3 ready".
    v.db()->upsert_folder(7, "Main St", "F1-Main_St-OF7", "QRB260430F1", true, true);
    v.db()->assign_folder_index(7, 1);
    v.db()->upsert_folder(9, "Elm", long_name, "QRB260430F2", true, false);
    v.db()->assign_folder_index(9, 2);
    // Wide and accented characters count one each, whatever width a terminal gives them.
    const std::string wide = "F3-\u6771\u4eac-Caf\u00e9-OF11";  // 15 characters
    v.db()->upsert_folder(11, "Tokyo", wide, "QRB260430F3", false, false);
    v.db()->assign_folder_index(11, 3);
    // The fifth field of BatchCounts is the rejects count that the "Rejected: 4" line shows. The
    // block below shows Folders 3 and Rejects 0 instead, so the two are not taken from the same
    // source.
    v.db()->update_batch_counts(BatchCounts{0, 0, 0, 0, 4, 0});

    // Folder names are padded to 45 characters and then followed by two spaces. The 15-character
    // wide name gets 30 spaces, while the 50-character name overflows the column and gets no
    // padding.
    EXPECT_EQ(v.get_status_summary(),
              "Batch:   QRB260430  ready=False\n"
              "Folders: 1/3 ready\n"
              "Rejected: 4\n"
              "\n"
              "  F1-Main_St-OF7                                 name=ok  media=ok\n"
              "  " +
                  long_name +
                  "  name=ok  media=NO\n"
                  "  " +
                  wide + std::string(30, ' ') +
                  "  name=NO  media=NO\n"
                  "\n"
                  "Batch Summary\n"
                  "  Folders:   3\n"
                  "  Places:    0\n"
                  "  Documents: 0\n"
                  "  Media:     0\n"
                  "  Rejects:   0\n"
                  "  Repaired:  0");
}

}  // namespace
