// The catalog export on a real batch database in a temporary batch folder, rows written through
// BatchDB as a scan would leave them.
#include "core/services/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/services/session.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Pair;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using LogLines = std::vector<std::pair<std::string, std::string>>;

// The five CSV files an export writes to catalog/; tests check each for presence, for a leftover
// .tmp twin and for unchanged content.
const std::vector<std::string> CSV_NAMES{"batch.csv", "folder.csv", "place.csv", "document.csv",
                                         "media.csv"};

// A CSV field holding a comma, written as the dialect quotes it.
std::string quoted(std::string_view text) {
    // The field is wrapped in double quotes, so a "b", c becomes "a ""b"", c" when given a "b", c.
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        // A quote inside the field is written twice, as CSV escaping requires.
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Each test gets a fresh batch folder with media/ and catalog/, a mapping source beside the batch,
// and a session whose database lives in catalog/batch_db.sqlite.
class ExportTest : public ::testing::Test {
protected:
    ExportTest() {
        fs::create_directories(batch / "media");
        fs::create_directories(catalog);
        fs::create_directories(mappings);
        // The body runs after every member, session included, is built, so the database can be
        // attached and its tables created here.
        session.set_db(std::make_unique<BatchDB>(catalog / "batch_db.sqlite"));
        db().create_all_tables();
    }

    // Dereferences the session's database, so it may only be used while one is open.
    BatchDB& db() { return *session.db(); }

    // Two ready folders, a place with documents in both, a place no document refers to, a
    // document without pages, a file in no document and a path stored with backslashes.
    void fill_batch() {
        // The note holds quotes and a comma, so batch.csv must quote it and double the inner
        // quotes.
        db().upsert_batch("QRB260430", "Elm Street", batch.string(), "2026-04-30", false,
                          "Checked by \"AB\", twice");
        // Folder 301 is added before 300 and its name has a comma; folder.csv still lists 300
        // first and quotes "Oak, Avenue".
        db().upsert_folder(301, "Oak, Avenue", "F2-oak-avenue-OF301", "F2", true, true);
        db().assign_folder_index(301, 2);
        db().upsert_folder(300, "Elm Street Files", "F1-elm-street-files-OF300", "F1", true, true);
        db().assign_folder_index(300, 1);

        // A fully described place; lat 42.0 checks that a whole number is written with a point.
        PlaceProps elm;
        elm.place_item = "12 Elm Street";
        elm.place_type = "Building";
        elm.house_num = "12";
        elm.street_name = "Elm Street";
        elm.street_sort = "ELM STREET 0012";
        elm.neighborhood = "North End";
        elm.vmt_dist = "3";
        elm.lat = 42.0;
        elm.lon = -73.98765;
        db().upsert_place(196223, elm);
        // A place with a name, a place_name and a latitude only; no document refers to it, so its
        // folder columns and unset fields stay empty in place.csv.
        PlaceProps mill;
        mill.place_item = "Oak Avenue";
        mill.place_name = "Old Mill";
        mill.lat = 0.1;
        db().upsert_place(196300, mill);

        // Two documents for the same place, one in each folder, so the place is referred to from
        // both.
        const std::int64_t view = db().insert_doc({.place_item_id = 196223,
                                                   .folder_doc_sequence = 1,
                                                   .item_set_id = 300,
                                                   .doc_title = "12 Elm Street - Exterior View",
                                                   .doc_type_code = "VE",
                                                   .batch_doc_id = "QRB260430-F1-196223-VE-1",
                                                   .ready = true});
        const std::int64_t letter = db().insert_doc({.place_item_id = 196223,
                                                     .folder_doc_sequence = 1,
                                                     .item_set_id = 301,
                                                     .doc_title = "12 Elm Street - Correspondence",
                                                     .doc_type_code = "CD",
                                                     .batch_doc_id = "QRB260430-F2-196223-CD-1",
                                                     .ready = true});
        // The view document's only file, on page 1.
        db().insert_media({.doc_item_id = view,
                           .item_set_id = 300,
                           .filename = "QRB260430-F1-196223-VE-1-001.tif",
                           .batch_media_id = "QRB260430-F1-196223-VE-1-001",
                           .filepath = "media/F1-elm-street-files-OF300/"
                                       "QRB260430-F1-196223-VE-1-001.tif",
                           .page_num = 1,
                           .capture_date = "2026-04-01",
                           .ready = true});
        // Only the view document gets its page counted; the letter document keeps 0 pages, an
        // empty dateAccepted, and its media row an empty doc_pages.
        db().increment_doc_pages(view, "2026-04-01");
        // A file in no document, stored with backslashes; media.csv must show its Source with
        // forward slashes and its document columns empty.
        db().insert_media({.item_set_id = 300,
                           .filename = "Zeta scan.jpg",
                           .filepath = "media\\F1-elm-street-files-OF300\\Zeta scan.jpg",
                           .capture_date = "2026-03-15",
                           .format_issues = "Not RGB|Too small",
                           .ready = true});
        // The letter document's only file, a PDF in folder 301.
        db().insert_media({.doc_item_id = letter,
                           .item_set_id = 301,
                           .filename = "QRB260430-F2-196223-CD-1-001.pdf",
                           .batch_media_id = "QRB260430-F2-196223-CD-1-001",
                           .filepath = "media/F2-oak-avenue-OF301/"
                                       "QRB260430-F2-196223-CD-1-001.pdf",
                           .page_num = 1,
                           .capture_date = "2026-04-02",
                           .ready = true});
        // Each master holds a known text, so the manifest's hashes can be computed from that text.
        for (const fs::path& master : masters) {
            fs::create_directories((batch / master).parent_path());
            write_file(batch / master, "the bytes of " + master.string());
        }
        // As a scan leaves them: each master screened and hashed as it is now, under the path
        // its media row stores.
        for (const RowMap& row : db().media_for_export()) {
            const std::string key = *row.get_text("filepath");
            fs::path file = key;
            // A stored backslash path does not name the file written above, so it is read through
            // masters[1] while the cache row stays keyed by the stored text.
            if (key.find('\\') != std::string::npos) file = masters[1];
            // Size, time and hash come from the file as it is now.
            const FileStamp stamp = *file_stamp(batch / file);
            db().upsert_file_cache(key, stamp.size_bytes, stamp.mtime_ns, true, {},
                                   *sha256_file(batch / file));
        }
        // One rejected and one repaired file, which batch.csv and the summary count as 1 and 1.
        write_file(catalog / "repair_reject.csv",
                   "MediaFolder,Filename,Repair_Issues,Repair_Action,Format_Issues\r\n"
                   "F1,a.tif,Reject,Rejected,\r\n"
                   "F1,b.tif,Compress LZW,Repaired: Compress LZW,\r\n");
        // The export only goes ahead on a ready batch, so fill_batch stops the test here if the
        // rows do not make one.
        ASSERT_TRUE(db().recalculate_batch_ready());
    }

    // Reads a file from catalog/ as one string, line ends included.
    [[nodiscard]] std::string catalog_file(const std::string& name) const {
        return read_file(catalog / name);
    }

    // The files of the media rows, which the checksum manifest reads.
    const std::vector<fs::path> masters{
        "media/F1-elm-street-files-OF300/QRB260430-F1-196223-VE-1-001.tif",
        "media/F1-elm-street-files-OF300/Zeta scan.jpg",
        "media/F2-oak-avenue-OF301/QRB260430-F2-196223-CD-1-001.pdf",
    };
    // Members are built in declaration order: tmp before the paths made from it, log before the
    // session whose callback appends to it, and the session before the service that uses it.
    TempDir tmp;
    fs::path batch = tmp / "QRB260430-Elm Street";
    fs::path catalog = batch / "catalog";
    fs::path mappings = tmp / "csv_mappings";
    LogLines log;
    // Every message the session logs lands in log with its level.
    Session session{batch, [this](std::string_view message, std::string_view level) {
                        log.emplace_back(message, level);
                    }};
    CatalogExportService service{session, mappings};
};

TEST_F(ExportTest, WritesTheFiveFilesOfAReadyBatch) {
    fill_batch();
    // The result is not checked here; the files and the log below show the outcome.
    service.export_csv();

    // Counts: 2 folders, 2 places, 2 documents, 3 media, 1 reject and 1 repaired, with status go.
    EXPECT_EQ(catalog_file("batch.csv"),
              "id,batch_id,mnemonic_name,batch_folder_path,initialized_date,status,note,folders,"
              "places,documents,media,rejects,repaired\r\n"
              "1,QRB260430,Elm Street," +
                  batch.string() +
                  ",2026-04-30,go,\"Checked by \"\"AB\"\", twice\",2,2,2,3,1,1\r\n");
    // Folders in item-set order, the name with a comma quoted.
    EXPECT_EQ(catalog_file("folder.csv"),
              "ResourceTemplate,ResourceClass,folder,itemSetID\r\n"
              "QUARN Folder,bibo:Collection,Elm Street Files,300\r\n"
              "QUARN Folder,bibo:Collection,\"Oak, Avenue\",301\r\n");
    // The place no document refers to has no folder; a missing place name is an empty field.
    EXPECT_EQ(catalog_file("place.csv"),
              "resourceTemplate,resourceClass,identifier,placeItem,placeName,PlaceItemID,"
              "placeType,lat,lon,houseNum,streetName,streetSort,Neighborhood,vmtDist,Folder,"
              "ItemSetID\r\n"
              "QUARN Place,dcterms:Location,196223,12 Elm Street,,196223,Building,42.0,-73.98765,"
              "12,Elm Street,ELM STREET 0012,North End,3,Elm Street Files,300\r\n"
              "QUARN Place,dcterms:Location,196300,Oak Avenue,Old Mill,196300,,0.1,,,,,,,,\r\n");
    // The citation is expected quoted in both document rows.
    const std::string citation = quoted(export_citation_text());
    // Type spells out the code, VE as Exterior View and CD as Correspondence; the letter document
    // shows 0 pages and no dateAccepted.
    EXPECT_EQ(catalog_file("document.csv"),
              "resourceTemplate,resourceClass,identifier,title,Type,bibliographicCitation,rights,"
              "placeitem,placeItemID,Folder,ItemSetID,numPages,streetsort,Neighborhood,vmtDist,"
              "dateAccepted,lat,lon\r\n"
              "QUARN Document,bibo:Document,QRB260430-F1-196223-VE-1,"
              "12 Elm Street - Exterior View,Exterior View," +
                  citation +
                  ",Rights status not evaluated.,196223,196223,Elm Street Files,300,1,"
                  "ELM STREET 0012,North End,3,2026-04-01,42.0,-73.98765\r\n"
                  "QUARN Document,bibo:Document,QRB260430-F2-196223-CD-1,"
                  "12 Elm Street - Correspondence,Correspondence," +
                  citation +
                  ",Rights status not evaluated.,196223,196223,\"Oak, Avenue\",301,0,"
                  "ELM STREET 0012,North End,3,,42.0,-73.98765\r\n");
    // Byte order within a folder; the file in no document has empty document columns; a
    // document without pages leaves doc_pages empty; Source uses forward slashes only.
    EXPECT_EQ(catalog_file("media.csv"),
              "ResourceTemplate,Title,identifier,Relation,type,Source,number,dateAccepted,"
              "format_issues,doc_pages\r\n"
              "QUARN Media,QRB260430-F1-196223-VE-1-001.tif,QRB260430-F1-196223-VE-1-001,"
              "QRB260430-F1-196223-VE-1,VE,QRB260430-Elm Street/media/F1-elm-street-files-OF300/"
              "QRB260430-F1-196223-VE-1-001.tif,1,2026-04-01,,1\r\n"
              "QUARN Media,Zeta scan.jpg,,,,QRB260430-Elm Street/media/"
              "F1-elm-street-files-OF300/Zeta scan.jpg,0,2026-03-15,Not RGB|Too small,\r\n"
              "QUARN Media,QRB260430-F2-196223-CD-1-001.pdf,QRB260430-F2-196223-CD-1-001,"
              "QRB260430-F2-196223-CD-1,CD,QRB260430-Elm Street/media/F2-oak-avenue-OF301/"
              "QRB260430-F2-196223-CD-1-001.pdf,1,2026-04-02,,\r\n");

    // The export stores its counts back in the batch row: 3 media and 1 reject.
    const std::optional<Batch> stored = db().get_batch();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->media_count, 3);
    EXPECT_EQ(stored->rejected_count, 1);
    ASSERT_FALSE(log.empty());
    // The closing summary is the last line, and it repeats the counts from batch.csv.
    EXPECT_EQ(log.back(), (std::pair<std::string, std::string>{
                              "CSV files written to catalog/.  \nBatch Summary\n"
                              "  Folders:   2\n  Places:    2\n  Documents: 2\n  Media:     3\n"
                              "  Rejects:   1\n  Repaired:  1",
                              "info"}));
    // No .tmp file may be left beside any of the five files.
    for (const std::string& name : CSV_NAMES) {
        EXPECT_FALSE(fs::exists(catalog / (name + ".tmp"))) << name;
    }
}

TEST_F(ExportTest, RefusesABatchThatIsNotReadyAndWritesNothing) {
    // Cases run in order on one database: first with no batch row, then with a batch whose folder
    // and media leave it not ready after recalculation.
    const auto no_batch_row = [](BatchDB&) {};
    const auto folder_not_ready = [](BatchDB& d) {
        d.upsert_batch("QRB260430", "Elm Street", "/x", "2026-04-30");
        d.upsert_folder(300, "Elm Street Files", "F1-elm-street-files-OF300", "F1", true, false);
        d.insert_media({.item_set_id = 300, .filename = "a.tif", .filepath = "media/F1/a.tif"});
        d.recalculate_batch_ready();
    };
    const std::pair<const char*, std::function<void(BatchDB&)>> cases[] = {
        {"no batch row", no_batch_row},
        {"a folder whose media are not ready", folder_not_ready},
    };
    // A mapping file is present, so an absent catalog/csv_mappings shows the refusal came before
    // any mapping copy.
    write_file(mappings / "a.mapping.csv", "column\r\n");
    for (const auto& [what, prepare] : cases) {
        prepare(db());
        log.clear();
        EXPECT_FALSE(service.export_csv()) << what;
        // Both cases give the same single warning.
        EXPECT_EQ(log, (LogLines{{"Batch is not Ready \u2014 CSV export skipped.", "warning"}}))
            << what;
        for (const std::string& name : CSV_NAMES) {
            EXPECT_FALSE(fs::exists(catalog / name)) << what << ": " << name;
        }
        EXPECT_FALSE(fs::exists(catalog / "csv_mappings")) << what;
    }
    // Counts are stored only by an export that goes ahead.
    EXPECT_EQ(db().get_batch()->media_count, 0);

    // With the database closed the export logs only an error; db() is not called after this.
    session.close_db();
    log.clear();
    service.export_csv();
    EXPECT_EQ(log, (LogLines{{"No open batch.", "error"}}));
}

TEST_F(ExportTest, CopiesMappingFilesOnceAndKeepsEditedCopies) {
    fill_batch();
    // A top-level mapping file and a nested one whose modification time is set about 400 days
    // back, to check that the copy keeps subfolders and times.
    write_file(mappings / "place.mapping.csv", "column,target\r\n");
    fs::create_directories(mappings / "omeka" / "v4");
    write_file(mappings / "omeka" / "v4" / "notes.txt", "for Omeka S 4\n");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(mappings / "omeka" / "v4" / "notes.txt", old_time);

    service.export_csv();
    const fs::path copies = catalog / "csv_mappings";
    EXPECT_EQ(read_file(copies / "place.mapping.csv"), "column,target\r\n");
    EXPECT_EQ(read_file(copies / "omeka" / "v4" / "notes.txt"), "for Omeka S 4\n");
    // The copy carries the source file's modification time.
    EXPECT_EQ(fs::last_write_time(copies / "omeka" / "v4" / "notes.txt"), old_time);
    // Two files are counted; folders are not.
    EXPECT_THAT(log, ::testing::Contains(std::pair<std::string, std::string>{
                         "Copied 2 CSV-mapping file(s) to catalog/csv_mappings/.", "info"}));

    // An archivist's edit of the batch's copy survives; a file new in the source is copied.
    write_file(copies / "place.mapping.csv", "edited for this batch\r\n");
    write_file(mappings / "media.mapping.csv", "column\r\n");
    log.clear();
    service.export_csv();
    EXPECT_EQ(read_file(copies / "place.mapping.csv"), "edited for this batch\r\n");
    EXPECT_EQ(read_file(copies / "media.mapping.csv"), "column\r\n");
    EXPECT_THAT(log, ::testing::Contains(std::pair<std::string, std::string>{
                         "Copied 1 CSV-mapping file(s) to catalog/csv_mappings/.", "info"}));

    log.clear();
    service.export_csv();
    // Every mapping file already has a copy, so only the summary line is logged.
    ASSERT_EQ(log.size(), 1u) << "nothing left to copy, so no Copied line";
    EXPECT_THAT(log[0].first, ::testing::StartsWith("CSV files written to catalog/.  \n"));

    // The tree of copies holds the two files, their folders and nothing else.
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(copies)) {
        entries.insert(entry.path().lexically_relative(copies));
    }
    EXPECT_EQ(entries, (std::set<fs::path>{"place.mapping.csv", "media.mapping.csv", "omeka",
                                           "omeka/v4", "omeka/v4/notes.txt"}));
}

TEST_F(ExportTest, MissingMappingSourceIsWarnedAndTheFilesAreStillWritten) {
    fill_batch();
    // A second service pointed at a mapping source that does not exist.
    CatalogExportService without_mappings(session, tmp / "nowhere");
    without_mappings.export_csv();
    // A warning for the missing source, then the usual summary: the export itself goes on.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (std::pair<std::string, std::string>{
                          "csv_mappings source folder not found \u2014 skipped.", "warning"}));
    EXPECT_THAT(log[1].first, ::testing::StartsWith("CSV files written to catalog/.  \n"));
    for (const std::string& name : CSV_NAMES) EXPECT_TRUE(fs::exists(catalog / name)) << name;
    // No csv_mappings folder is made when there is nothing to copy.
    EXPECT_FALSE(fs::exists(catalog / "csv_mappings"));
}

TEST_F(ExportTest, AFailedExportLeavesTheEarlierSetWholeAndNoPartOfTheNewOne) {
    fill_batch();
    // A first good export, whose five files are the set each failing export must leave untouched.
    service.export_csv();
    std::map<std::string, std::string> first_set;
    for (const std::string& name : CSV_NAMES) first_set[name] = catalog_file(name);
    // A file outside the batch that a link will point at; its text must survive every attempt.
    const fs::path outside = tmp / "outside.csv";
    write_file(outside, "not the batch's\n");

    // Obstacles of the kind a sync client or a careless hand leaves; each must stop the export
    // before any file of the earlier set is touched.
    struct Case {
        // What the obstacle is, how to put it in place, and how to restore the first set
        // afterwards.
        std::string what;
        std::function<void()> place;
        std::function<void()> clear;
    };
    const std::vector<Case> cases{
        {"a file where the committed set goes",
         [&] { write_file(catalog / ".export-pending", "not a folder"); },
         [&] { fs::remove(catalog / ".export-pending"); }},
        {"a folder under the name of the last file",
         [&] {
             // media.csv moves out of the way and a folder takes its name.
             fs::rename(catalog / "media.csv", tmp / "media.csv");
             fs::create_directory(catalog / "media.csv");
         },
         [&] {
             fs::remove(catalog / "media.csv");
             fs::rename(tmp / "media.csv", catalog / "media.csv");
         }},
        {"a link under the name of a file",
         [&] {
             // document.csv moves out of the way and a symbolic link to the outside file takes its
             // name.
             fs::rename(catalog / "document.csv", tmp / "document.csv");
             fs::create_symlink(outside, catalog / "document.csv");
         },
         [&] {
             fs::remove(catalog / "document.csv");
             fs::rename(tmp / "document.csv", catalog / "document.csv");
         }},
    };
    // A new folder and place, so a set written by a failing export would differ from the first set
    // and be noticed.
    db().upsert_folder(302, "Pine Row", "F3-pine-row-OF302", "F3", true, true);
    db().upsert_place(196400, {.place_item = "1 Pine Row"});
    for (const Case& c : cases) {
        c.place();
        log.clear();
        // Each obstacle makes the export throw a filesystem error instead of returning.
        EXPECT_THROW(service.export_csv(), fs::filesystem_error) << c.what;
        EXPECT_TRUE(log.empty()) << c.what << ": the closing line belongs to a finished export";
        // Restored before comparing, so the check reads the real first-set files.
        c.clear();
        for (const std::string& name : CSV_NAMES) {
            EXPECT_EQ(catalog_file(name), first_set[name]) << c.what << ": " << name;
        }
        // Nothing ending in .tmp or starting with .export may be left in catalog/.
        for (const auto& entry : fs::directory_iterator(catalog)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || name.starts_with(".export"))
                << c.what << ": " << entry.path();
        }
        // The outside file still holds its text.
        EXPECT_EQ(read_file(outside), "not the batch's\n") << c.what;
    }

    // With every obstacle gone the export succeeds and picks up the new folder and place.
    EXPECT_TRUE(service.export_csv());
    EXPECT_THAT(catalog_file("folder.csv"), ::testing::HasSubstr("Pine Row,302\r\n"));
    EXPECT_THAT(catalog_file("place.csv"), ::testing::HasSubstr(",1 Pine Row,"));
}

TEST(ExportReal, ShortestDecimalThatReadsBackAlwaysWithAPoint) {
    // Each value with the text format_export_real must give: the shortest decimal that reads back,
    // with a point and no exponent, so 1e20 is written with all its digits and .0, and -0.0 keeps
    // its sign.
    const std::pair<double, const char*> cases[] = {
        {42.0, "42.0"},    {-73.98765, "-73.98765"},
        {0.1, "0.1"},      {0.30000000000000004, "0.30000000000000004"},
        {1e-5, "0.00001"}, {1e20, "100000000000000000000.0"},
        {-0.0, "-0.0"},    {0.0, "0.0"},
        {12.5, "12.5"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_export_real(value), text) << text;
        // Reading the text back must give the same double; -0.0 and 0.0 compare equal here, so the
        // sign of zero rests on the check above.
        EXPECT_EQ(std::strtod(format_export_real(value).c_str(), nullptr), value) << text;
    }
}

TEST_F(ExportTest, TheManifestCertifiesOnlyTheBytesScreeningAccepted) {
    fill_batch();
    ASSERT_TRUE(service.export_csv());
    // The PDF master's path, removed in the last part of the test.
    const std::string pdf = masters[2].string();
    std::string expected;
    // One line per master in the order of masters: the hash of its known text, two spaces, then
    // the relative path.
    for (const fs::path& master : masters) {
        expected += sha256_text("the bytes of " + master.string()) + "  " + master.string() + "\n";
    }
    // The manifest lists all three masters, the file in no document included.
    EXPECT_EQ(catalog_file("manifest-sha256.txt"), expected);

    // Screening hashed other bytes than the file holds now, with the same size and time: the file
    // is screened again, and a file that is no picture is not what screening accepted.
    const FileStamp stamp = *file_stamp(batch / masters[0]);
    // The cache row keeps the file's size and time but gets a hash of 64 'a' characters, which the
    // file's bytes do not give.
    db().upsert_file_cache(masters[0].string(), stamp.size_bytes, stamp.mtime_ns, true, {},
                           std::string(64, 'a'));
    std::map<std::string, std::string> earlier;
    for (const std::string& name : CSV_NAMES) earlier[name] = catalog_file(name);
    log.clear();
    // The export refuses and names the changed file; neither the CSV files nor the manifest
    // change.
    EXPECT_FALSE(service.export_csv());
    EXPECT_THAT(log, Contains(Pair(masters[0].string() +
                                       " changed since it was screened \u2014 scan the batch "
                                       "again.",
                                   "error")));
    for (const std::string& name : CSV_NAMES) EXPECT_EQ(catalog_file(name), earlier[name]);
    EXPECT_EQ(catalog_file("manifest-sha256.txt"), expected);
    // The right hash is put back, so the next part fails only because of the missing file.
    db().upsert_file_cache(masters[0].string(), stamp.size_bytes, stamp.mtime_ns, true, {},
                           sha256_text("the bytes of " + masters[0].string()));

    // A master gone: no new set, the earlier one stays whole.
    std::map<std::string, std::string> first_set;
    for (const std::string& name : CSV_NAMES) first_set[name] = catalog_file(name);
    const std::string manifest = catalog_file("manifest-sha256.txt");
    // A new folder, so a set written despite the missing file would show.
    db().upsert_folder(302, "Pine Row", "F3-pine-row-OF302", "F3", true, true);
    // The PDF master is deleted while its media row still points at it.
    fs::remove(batch / pdf);
    log.clear();
    EXPECT_FALSE(service.export_csv());
    // The error names the unreadable file, and the earlier five files and manifest stay as they
    // were.
    EXPECT_THAT(log, Contains(Pair("Cannot read " + pdf +
                                       " for the checksum manifest \u2014 export stopped, "
                                       "nothing written.",
                                   "error")));
    for (const std::string& name : CSV_NAMES) EXPECT_EQ(catalog_file(name), first_set[name]);
    EXPECT_EQ(catalog_file("manifest-sha256.txt"), manifest);
}

}  // namespace
}  // namespace tollbeck
