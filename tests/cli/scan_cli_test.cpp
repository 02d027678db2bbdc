// End-to-end scans with the real tollbeck-batch program: batch folders built on disk from the
// media corpus, the fake catalog on a loopback port, and the names and rows the scan leaves.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/fake_catalog_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::Doc;
using tollbeck::Folder;
using tollbeck::MediaWithDoc;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::FakeCatalogServer;
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;
using tollbeck::testing::TempDir;
using tollbeck::testing::test_data_dir;
using tollbeck::testing::write_file;

namespace {

// Nothing listens there: every catalog request fails at once.
constexpr const char* OFFLINE_URL = "http://127.0.0.1:1/api";

// Runs the program with the catalog address passed in TOLLBECK_CATALOG_API_URL, so each call can
// aim at the fake server or at OFFLINE_URL without touching any settings file.
ProgramResult tollbeck_batch(const std::string& url, const std::vector<std::string>& args) {
    return run_program("tollbeck-batch", args, {{"TOLLBECK_CATALOG_API_URL", url}});
}

// What a scan leaves in the database, without the keys that every scan draws afresh.
struct Snapshot {
    // Document rows with doc_item_id cleared.
    std::vector<Folder> folders;
    // Media rows with media_id and doc_item_id cleared, so rows from two scans compare equal when
    // nothing else changed.
    std::vector<Doc> docs;
    std::vector<MediaWithDoc> media;
    // The defaulted comparison checks all three vectors element by element and in order, so a
    // rescan that reorders rows or changes any kept field makes two snapshots differ.
    bool operator==(const Snapshot&) const = default;
};

// Reads every folder, then the documents and media of each folder that has an item set id, and
// drops the generated keys. Folders without an item set id add only their folder row, never their
// files.
Snapshot snapshot(const fs::path& batch) {
    BatchDB db(batch / "catalog" / "batch_db.sqlite");
    Snapshot s;
    s.folders = db.get_folders();
    for (const Folder& f : s.folders) {
        if (!f.item_set_id) continue;
        for (Doc d : db.get_docs_for_folder(*f.item_set_id)) {
            d.doc_item_id.reset();
            s.docs.push_back(d);
        }
        // Copies are taken by value so the keys can be reset without touching the database.
        for (MediaWithDoc m : db.get_media_for_folder(*f.item_set_id)) {
            m.media_id.reset();
            m.doc_item_id.reset();
            s.media.push_back(m);
        }
    }
    // Closes the database explicitly before the next program run opens the same file.
    db.close();
    return s;
}

// Keys media rows by their file name. Every row must have a filename, since it is dereferenced.
// When two rows share a name, emplace keeps the first one.
std::map<std::string, MediaWithDoc> by_name(const std::vector<MediaWithDoc>& media) {
    std::map<std::string, MediaWithDoc> rows;
    for (const MediaWithDoc& m : media) rows.emplace(*m.filename, m);
    return rows;
}

// Reduces the server's request log to its distinct targets. Order and repeats are dropped, so the
// test checks which identifiers were asked about, not how often.
std::set<std::string> request_targets(FakeCatalogServer& server) {
    std::set<std::string> targets;
    for (const auto& r : server.catalog().requests()) targets.insert(r.target);
    return targets;
}

class ScanCli : public tollbeck::testing::BatchFolderTest {
protected:
    // The batch path comes first, then the command.
    ProgramResult scan(const std::string& url) {
        return tollbeck_batch(url, {batch_.string(), "scan"});
    }
};

// One folder of four captures that become three documents, and a second folder whose item set
// (404) and place (999999) the fake catalog does not serve. The first scan renames and records the
// files. A rescan after a same-size edit changes nothing and asks only about those two
// identifiers. An offline scan keeps the validated data from the caches.
TEST_F(ScanCli, WorkedExampleComesOutAsDocumentedAndAnUnchangedRescanChangesNothing) {
    serve(folder_resource_json(300, "Main Street Files"));
    serve(place_resource_json(196223, "12 Main Street", {300}));
    const fs::path f3 = media("F3-Main_Street_Files-OF300");
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg", f3 / "12_Main_St-1-VE-OP196223.jpg");
    // Has no type code or place, yet the scan files it as page 2 of document 1, with VE and the
    // place 196223.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", f3 / "12_Main_St-2.jpg");
    copy_media_fixture("jpeg-rgb-orientation-6.jpg", f3 / "12_Main_St-3-VI-OP196223.jpg");
    copy_media_fixture("pdfa-2b-three-pages-creationdate-20230115.pdf", f3 / "12_Main_St-4.pdf");
    // Neither item set 404 nor place 999999 is served, so this folder keeps the batch from being
    // ready.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media("F4-Unknown-OF404") / "Oak-1-VE-OP999999.jpg");
    // The contents recorded before the scan must come out the same after the renames: no file's
    // bytes may be lost or altered.
    const auto contents = file_contents(batch_ / "media");

    const ProgramResult first = scan(server_.base_url());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("] [INFO   ] Scanning batch QRB260430 \u2026\n"));
    EXPECT_THAT(first.out, HasSubstr("] [INFO   ]     12_Main_St-2.jpg -> "
                                     "12_Main_Street-0001p0002-VE-OP196223.jpg\n"));
    EXPECT_THAT(first.out, HasSubstr("] [ERROR  ]     Place ID 999999 does not exist in Omeka. ("));
    // Two folders, one validated place, four documents and five media (the four in F3 plus the Oak
    // file). No rejects or repairs, because every fixture passes screening.
    EXPECT_THAT(first.out, HasSubstr("Scan complete \u2014 ready: False  \nBatch Summary\n"
                                     "  Folders:   2\n  Places:    1\n  Documents: 4\n"
                                     "  Media:     5\n  Rejects:   0\n  Repaired:  0\n"));
    // entry_names returns names sorted, so this also fixes the order.
    EXPECT_EQ(entry_names(f3), (std::vector<std::string>{
                                   "12_Main_Street-0001p0001-VE-OP196223.jpg",
                                   "12_Main_Street-0001p0002-VE-OP196223.jpg",
                                   "12_Main_Street-0002p0001-VI-OP196223.jpg",
                                   "12_Main_Street-0003p0001-VI-OP196223.pdf",
                               }));
    EXPECT_EQ(file_contents(batch_ / "media"), contents);

    const Snapshot after_first = snapshot(batch_);
    const auto rows = by_name(after_first.media);
    // Maps each final name to its batch_media_id and page number. The id is the batch name, the
    // folder code and the name without its place part, e.g. QRB260430 + F3 +
    // 12_Main_Street-0001p0002-VE.
    const std::map<std::string, std::pair<std::string, std::int64_t>> expected{
        {"12_Main_Street-0001p0001-VE-OP196223.jpg",
         {"QRB260430F3-12_Main_Street-0001p0001-VE", 1}},
        {"12_Main_Street-0001p0002-VE-OP196223.jpg",
         {"QRB260430F3-12_Main_Street-0001p0002-VE", 2}},
        {"12_Main_Street-0002p0001-VI-OP196223.jpg",
         {"QRB260430F3-12_Main_Street-0002p0001-VI", 1}},
        {"12_Main_Street-0003p0001-VI-OP196223.pdf",
         {"QRB260430F3-12_Main_Street-0003p0001-VI", 1}},
    };
    for (const auto& [name, id_and_page] : expected) {
        ASSERT_TRUE(rows.contains(name)) << name;
        const MediaWithDoc& m = rows.at(name);
        EXPECT_EQ(m.batch_media_id, id_and_page.first) << name;
        EXPECT_EQ(m.page_num, id_and_page.second) << name;
        EXPECT_EQ(m.ready, true) << name;
        EXPECT_EQ(m.filename_issues, "") << name;
        // filepath is relative to the batch directory.
        EXPECT_EQ(m.filepath, "media/F3-Main_Street_Files-OF300/" + name);
    }
    // The PDF is page 1 of its document but counts its own three pages.
    EXPECT_EQ(rows.at("12_Main_Street-0003p0001-VI-OP196223.pdf").num_pages, 3);
    ASSERT_EQ(after_first.docs.size(), 4u);
    const Doc& doc1 = after_first.docs[0];
    EXPECT_EQ(doc1.batch_doc_id, "QRB260430F3-12_Main_Street-0001-VE");
    EXPECT_EQ(doc1.doc_title, "12 Main Street - Exterior View");
    EXPECT_EQ(doc1.num_pages, 2);
    EXPECT_EQ(doc1.place_item_id, 196223);
    EXPECT_EQ(doc1.date_accepted, "2024-05-02") << "the earliest capture date of its files";
    EXPECT_EQ(after_first.docs[2].batch_doc_id, "QRB260430F3-12_Main_Street-0003-VI");
    EXPECT_EQ(after_first.docs[2].num_pages, 3);
    // The folder number comes from the F3 prefix of the folder name.
    EXPECT_EQ(after_first.folders.at(0).folder_number, 3);
    EXPECT_EQ(after_first.folders.at(0).name_ready, true);
    EXPECT_EQ(after_first.folders.at(0).media_ready, true);

    // Same size and time, other bytes: a second screening would reject this file.
    const fs::path doctored = f3 / "12_Main_Street-0001p0001-VE-OP196223.jpg";
    // Size and modification time are put back after the overwrite. The rescan is expected to treat
    // a file whose size and time match as unchanged and not screen it again; the all-'x' bytes
    // would otherwise be rejected.
    const auto mtime = fs::last_write_time(doctored);
    write_file(doctored, std::string(fs::file_size(doctored), 'x'));
    fs::last_write_time(doctored, mtime);
    // Clears the log so that only the second scan's requests are counted.
    server_.catalog().clear_requests();

    const ProgramResult second = scan(server_.base_url());
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    // No renames are printed, because every name is already in its final form.
    EXPECT_THAT(second.out, Not(HasSubstr("->")));
    EXPECT_THAT(second.out, Not(HasSubstr("Renamed")));
    EXPECT_EQ(snapshot(batch_), after_first) << "no file was screened again";
    EXPECT_EQ(request_targets(server_),
              (std::set<std::string>{"/api/item_sets?id=404&resource_template_id=8",
                                     "/api/items?id=999999&resource_template_id=4"}))
        << "only the identifiers that failed before are asked again";

    // Offline, the caches carry the folder and the place that were validated.
    const ProgramResult offline = scan(OFFLINE_URL);
    ASSERT_EQ(offline.exit_code, 0) << offline.out << offline.err;
    EXPECT_THAT(offline.out, HasSubstr("  Validated folder (cached): Main Street Files"));
    EXPECT_THAT(offline.out, HasSubstr("  Folder ID 404: ERROR: API unreachable"));
    const Snapshot after_offline = snapshot(batch_);
    // Every folder as before but for the note of the one whose item set failed: then it did not
    // exist, now it could not be asked about.
    const auto notes_of_404 = [](std::vector<tollbeck::Folder>& folders) {
        std::string notes;
        for (tollbeck::Folder& folder : folders) {
            if (folder.item_set_id == 404) notes = folder.notes.value_or("");
            folder.notes.reset();
        }
        return notes;
    };
    std::vector<tollbeck::Folder> offline_folders = after_offline.folders;
    std::vector<tollbeck::Folder> first_folders = after_first.folders;
    EXPECT_EQ(notes_of_404(first_folders), "Item set 404 does not exist in Omeka.");
    EXPECT_EQ(notes_of_404(offline_folders),
              "Item set 404 could not be verified (Omeka unreachable).");
    EXPECT_EQ(offline_folders, first_folders);
    EXPECT_EQ(after_offline.docs, after_first.docs);
    const auto offline_rows = by_name(after_offline.media);
    // Only the four F3 rows must match the first scan; the Oak row's issue text changes with the
    // outage.
    for (const auto& [name, unused] : expected) {
        EXPECT_EQ(offline_rows.at(name), rows.at(name)) << name;
    }
    EXPECT_EQ(offline_rows.at("Oak-1-VE-OP999999.jpg").filename_issues,
              "Place ID 999999 could not be verified (Omeka unreachable).");
}

// The folder and file names have leading blanks, hyphens, quotes, case-only differences, non-ASCII
// letters and lengths near the file-system limit. The catalog titles are also awkward or overlong.
// The scan must rename what it can and leave the rest, without merging or dropping files.
TEST_F(ScanCli, AwkwardNamesAreScannedAndNothingIsLostOrOverwritten) {
    serve(folder_resource_json(301, "Caf\u00e9 O'Brien \"Annex\""));
    serve(folder_resource_json(302, std::string(300, 'Y')));
    serve(place_resource_json(196223, "12 Main Street", {301, 302}));
    serve(place_resource_json(196225, std::string(300, 'T'), {301}));
    const fs::path odd = media("-Caf\u00e9 'Smith' House-OF301");
    copy_media_fixture("Caf\u00e9 scan 1.jpg", odd / "Caf\u00e9 scan 1.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", odd / " spaced lead-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg", odd / "-hyphen-2-VE-OP196223.jpg");
    // These two names differ only in case. They end up as separate documents 0003 and 0004, so
    // neither overwrites the other.
    copy_media_fixture("jpeg-rgb-orientation-6.jpg", odd / "CASE-5-VI-OP196223.jpg");
    copy_media_fixture("tiff-rgb-lzw.tif", odd / "Case-5-VI-OP196223.tif");
    copy_media_fixture("tiff-grey-lzw.tif", odd / (std::string(200, 'L') + "-4-VE-OP196223.tif"));
    copy_media_fixture("pdfa-1b-ghostscript.pdf", odd / "quote's \"x\"-3-VE-OP196223.pdf");
    copy_media_fixture("tiff-grey-deflate.tif", odd / "Tall-7-VE-OP196225.tif");
    // Files inside a repaired subfolder are left as they are.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", odd / "repaired" / "old.jpg");
    // Renaming this folder with the 300-character title of item set 302 would exceed the name
    // limit.
    const std::string long_folder = std::string(240, 'x') + "-OF302";
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(long_folder) / "Elm-1-VE-OP196223.jpg");
    const auto contents = file_contents(batch_ / "media");

    // Ran to its end, but two renames failed (the long folder and the long place name).
    const ProgramResult result = scan(server_.base_url());
    // The scan runs to its end but exits 1 because some renames failed.
    ASSERT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Scan complete"));
    EXPECT_EQ(file_contents(batch_ / "media"), contents);

    // The odd folder takes its name from its catalog title, with quotes and the accented letter
    // dropped; the long folder keeps its name.
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"F1-Caf_OBrien_Annex-OF301", long_folder}));
    EXPECT_THAT(result.out, HasSubstr("  Rename failed: File name too long: '" + long_folder));
    const fs::path renamed = media("F1-Caf_OBrien_Annex-OF301");
    EXPECT_EQ(entry_names(renamed), (std::vector<std::string>{
                                        "12_Main_Street-0001p0001-VE-OP196223.jpg",
                                        "12_Main_Street-0002p0001-VE-OP196223.jpg",
                                        "12_Main_Street-0003p0001-VI-OP196223.jpg",
                                        "12_Main_Street-0004p0001-VI-OP196223.tif",
                                        "12_Main_Street-0005p0001-VE-OP196223.tif",
                                        "12_Main_Street-0006p0001-VE-OP196223.pdf",
                                        "Caf\u00e9 scan 1.jpg",
                                        "Tall-7-VE-OP196225.tif",
                                        "repaired",
                                    }));
    EXPECT_EQ(entry_names(renamed / "repaired"), std::vector<std::string>{"old.jpg"});
    // The file inside the long folder is renamed even though its folder's rename failed.
    EXPECT_EQ(entry_names(media(long_folder)),
              std::vector<std::string>{"12_Main_Street-0001p0001-VE-OP196223.jpg"});

    const Snapshot s = snapshot(batch_);
    const auto rows = by_name(s.media);
    // Has no type code or place part, so it is left unrenamed and marked.
    EXPECT_EQ(rows.at("Caf\u00e9 scan 1.jpg").filename_issues, "Name not in ready format");
    const MediaWithDoc& tall = rows.at("Tall-7-VE-OP196225.tif");
    // The place with the 300-character title makes this file's new name too long, so it keeps its
    // old name and is neither ready nor name-ready.
    EXPECT_THAT(*tall.filename_issues, HasSubstr("Rename failed: File name too long"));
    EXPECT_EQ(tall.ready, false);
    EXPECT_EQ(tall.name_ready, false);
    ASSERT_EQ(s.folders.size(), 2u);
    EXPECT_EQ(s.folders[0].quarn_folder_name, "Caf\u00e9 O'Brien \"Annex\"");
    EXPECT_EQ(s.folders[1].os_folder_name, long_folder) << "a failed rename keeps the old name";
    // The long folder still gets number 2 in the database, even though its name on disk is
    // unchanged.
    EXPECT_EQ(s.folders[1].folder_number, 2);
}

// With no catalog at all, files keep their names and every folder and place is reported as
// unverifiable. Folder numbering still applies: the folder without an F prefix becomes F6, after
// the existing F5.
TEST_F(ScanCli, ACatalogUnreachableThroughoutLeavesNamesAndReportsEveryFolderAndPlace) {
    copy_media_fixture("jpeg-rgb-no-exif.jpg",
                       media("Smith_House-OF300") / "Elm-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media("F5-Oak_Hall-OF301") / "Oak-0002p0001-VI.jpg");
    const auto contents = file_contents(batch_ / "media");

    const ProgramResult result = scan(OFFLINE_URL);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("  Folder ID 300: ERROR: API unreachable"));
    // The place message is followed by the underlying cause in parentheses.
    EXPECT_THAT(result.out, HasSubstr("    Place ID 196223 could not be verified (Omeka "
                                      "unreachable). (ERROR: API unreachable"));
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"F5-Oak_Hall-OF301", "F6-Smith_House-OF300"}));
    EXPECT_EQ(entry_names(media("F6-Smith_House-OF300")),
              std::vector<std::string>{"Elm-1-VE-OP196223.jpg"});
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
    const Snapshot s = snapshot(batch_);
    ASSERT_EQ(s.folders.size(), 2u);
    EXPECT_EQ(s.folders[0].name_ready, false);
    EXPECT_EQ(s.folders[1].name_ready, false);
    // This name has page numbering but no OP part, so it is flagged for that, not for the outage.
    EXPECT_EQ(by_name(s.media).at("Oak-0002p0001-VI.jpg").filename_issues,
              "No place ID in filename");
}

// Five thousand files whose names differ only in their number are each renamed to a document of
// that number. Counting the entries and reading back samples shows that no rename overwrote
// another file.
TEST_F(ScanCli, AFolderOfFiveThousandFilesIsRenamedWithoutLosingAFile) {
    serve(folder_resource_json(300, "Big"));
    serve(place_resource_json(196223, "12 Main Street", {300}));
    const fs::path big = media("F1-Big-OF300");
    fs::create_directories(big);
    constexpr int COUNT = 5000;
    for (int i = 1; i <= COUNT; ++i) {
        // Each file holds its own number, so a file that landed on the wrong name would show the
        // wrong text.
        write_file(big / fmt::format("Big-{}-VE-OP196223.txt", i), fmt::format("note {}\n", i));
    }
    const auto contents = file_contents(batch_ / "media");

    const ProgramResult result = scan(server_.base_url());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
    const std::vector<std::string> names = entry_names(big);
    ASSERT_EQ(names.size(), static_cast<std::size_t>(COUNT));
    // The samples cover one to four digits. The {:04} format zero-pads to four places, e.g. 10
    // becomes 0010 and 5000 stays 5000.
    for (int i : {1, 10, 999, 5000}) {
        const std::string name = fmt::format("12_Main_Street-{:04}p0001-VE-OP196223.txt", i);
        // binary_search depends on entry_names returning sorted names.
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
        EXPECT_EQ(read_file(big / name), fmt::format("note {}\n", i));
    }
    EXPECT_EQ(snapshot(batch_).media.size(), static_cast<std::size_t>(COUNT));
}

// Usage errors exit 2, a folder unknown to the database exits 1, and a good rescan exits 0.
TEST_F(ScanCli, RescanCommandRebuildsOneFolder) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196223, "12 Main Street", {300}));
    copy_media_fixture("jpeg-rgb-no-exif.jpg",
                       media("F1-Smith_House-OF300") / "Elm-1-VE-OP196223.jpg");
    ASSERT_EQ(scan(server_.base_url()).exit_code, 0);

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output;
    };
    const std::string b = batch_.string();
    const Case cases[] = {
        {{b, "rescan"}, 2, "rescan: missing ITEM_SET_ID"},
        {{b, "rescan", "3OO"}, 2, "ITEM_SET_ID must be a whole number, not '3OO'"},
        {{b, "rescan", "300", "301"}, 2, "rescan: unexpected argument '301'"},
        {{b, "rescan", "301"}, 1, "[ERROR  ] Folder 301 not found in DB."},
        {{b, "rescan", "300"}, 0, "[INFO   ] Re-scanned: F1-Smith_House-OF300"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = tollbeck_batch(server_.base_url(), c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.output;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.output));
    }
    // Rescanning the folder leaves one media row, not a duplicate.
    EXPECT_EQ(snapshot(batch_).media.size(), 1u);
}

// The progress line is for a person at a terminal: drawn on standard error there (here a
// pseudo-terminal from script(1)), redrawn in place and taken away at the end; on a pipe, and in
// the batch log, nothing of it appears.
TEST_F(ScanCli, ProgressIsDrawnOnATerminalOnlyAndNeverLogged) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196223, "12 Main Street", {300}));
    // These are one ready name, one with no place and one in no recognised form.
    for (const char* name : {"Elm-1-VE-OP196223.jpg", "Elm-2.jpg", "IMG_1.jpg"}) {
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media("F1-Smith_House-OF300") / name);
    }
    const ProgramResult piped = scan(server_.base_url());
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    // On a pipe, standard error stays empty and no progress count appears on standard output.
    EXPECT_EQ(piped.err, "");
    EXPECT_THAT(piped.out, Not(HasSubstr("of 3 files")));

    // The program path and batch path are wrapped in single quotes because script passes the
    // command to a shell.
    const std::string command = "'" + (tollbeck::testing::bin_dir() / "tollbeck-batch").string() +
                                "' '" + batch_.string() + "' scan";
    // script -q -e -c runs the command under a pseudo-terminal, writes its typescript to /dev/null
    // and returns the command's exit code. What the program draws on the terminal arrives in
    // script's standard output.
    const ProgramResult terminal = run_program("/usr/bin/script", {"-qec", command, "/dev/null"},
                                               {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
    ASSERT_EQ(terminal.exit_code, 0) << terminal.out;
    // A carriage return followed by erase-to-end-of-line redraws the count in place.
    EXPECT_THAT(terminal.out, HasSubstr("\rScanning: 0 of 3 files\x1b[K"));
    EXPECT_THAT(terminal.out, HasSubstr("\r\x1b[K")) << "the line is taken away again";
    EXPECT_THAT(terminal.out, HasSubstr("Scan complete"));
    // The batch log never receives progress lines.
    EXPECT_THAT(read_file(batch_ / "catalog" / "batch.log"), Not(HasSubstr("of 3 files")));
}

// make-demo writes a demo batch and its catalog. A second run into the same directory must fail
// rather than overwrite it. The batch must then scan against its own catalog with the expected
// counts, names and one duplicate.
TEST(DemoBatch, MakeDemoWritesABatchThatScansAgainstItsOwnCatalog) {
    TempDir tmp;
    const ProgramResult made = run_program(
        "/bin/bash",
        {(test_data_dir() / ".." / ".." / "tools" / "make-demo").string(), tmp.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_THAT(made.out, HasSubstr("tollbeck-batch"));
    const ProgramResult again = run_program(
        "/bin/bash",
        {(test_data_dir() / ".." / ".." / "tools" / "make-demo").string(), tmp.path().string()});
    EXPECT_EQ(again.exit_code, 1) << "an existing demo is never overwritten";

    FakeCatalogServer server;
    // The fake server answers from the catalog files the demo wrote.
    server.catalog().load(tmp / "catalog");
    const fs::path batch = tmp / "QRB260430-Demo";
    const ProgramResult scanned = tollbeck_batch(server.base_url(), {batch.string(), "scan"});
    ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    EXPECT_THAT(scanned.out, HasSubstr("Scan complete \u2014 ready: False  \nBatch Summary\n"
                                       "  Folders:   3\n  Places:    2\n  Documents: 7\n"
                                       "  Media:     12\n"));
    // Every file has content of its own but the one the demo delivers twice.
    const std::string copy_line =
        "Format issue: Same content as "
        "media/F3-Smith_House-OF300/112_Elm_Street-0001p0002-VE-OP196301.jpg\n";
    EXPECT_THAT(scanned.out, HasSubstr(copy_line));
    std::size_t copies = 0;
    // Counts every occurrence, searching again one character past each hit.
    for (std::size_t at = scanned.out.find("Same content as"); at != std::string::npos;
         at = scanned.out.find("Same content as", at + 1)) {
        ++copies;
    }
    EXPECT_EQ(copies, 1U) << scanned.out;
    EXPECT_EQ(
        entry_names(batch / "media"),
        (std::vector<std::string>{"F2-Quarry_Hill_School-OF301", "F3-Smith_House-OF300", "Misc"}));
    EXPECT_EQ(
        entry_names(batch / "media" / "F3-Smith_House-OF300"),
        (std::vector<std::string>{
            "112_Elm_Street-0001p0001-VE-OP196301.jpg", "112_Elm_Street-0001p0002-VE-OP196301.jpg",
            "112_Elm_Street-0002p0001-VI-OP196301.tif", "112_Elm_Street-0002p0002-VI-OP196301.jpg",
            "112_Elm_Street-0003p0001-VI-OP196301.pdf", "IMG_0042.jpg"}));
    EXPECT_EQ(entry_names(batch / "media" / "F2-Quarry_Hill_School-OF301"),
              (std::vector<std::string>{"Quarry_Hill_School-0001p0001-VE-OP196302.jpg",
                                        "Quarry_Hill_School-0001p0002-VE-OP196302.tif",
                                        "Quarry_Hill_School-0002p0001-RF-OP196302.tif",
                                        "Quarry_Hill_School-0003p0001-VD-OP196302.jpg",
                                        "Water_St-1-VE-OP999999.jpg", "field notes.docx"}));
}

}  // namespace
