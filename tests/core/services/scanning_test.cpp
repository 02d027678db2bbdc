// The batch scan and the folder scanner, driven through the facade against the fake catalog:
// folder numbering, the file-by-file rules of the walk, and the bad cases a real delivery holds.
#include "core/services/scanning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/batch_db.h"
#include "core/db/folder_repo.h"
#include "core/facade/vorirero.h"
#include "core/progress.h"
#include "core/services/folder_scanner.h"
#include "core/services/validation.h"
#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using tollbeck::assign_folder_indices;
using tollbeck::folder_name_less;
using tollbeck::GENERATED_FOLDER_NUMBER_BASE;
using tollbeck::MediaWithDoc;
using tollbeck::NumberedFolder;
using tollbeck::Vorirero;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::read_file;
using tollbeck::testing::TempDir;
using tollbeck::testing::write_file;

namespace {

// Fixture file names that copy_media_fixture places into the batch's media folders. MAIN_ST is the
// title the served place resources carry, and the scan writes it into renamed files with spaces
// turned to underscores, as in 12_Main_Street.
constexpr const char* JPEG = "jpeg-rgb-no-exif.jpg";
constexpr const char* PDF = "pdfa-2b-ghostscript.pdf";
constexpr const char* MAIN_ST = "12 Main Street";

// Each case traces the order of claims. In the second case A-OF1 has no F prefix and item set 1 is
// not cached, so it takes the next free index: above both the cached 7 and the claimed 3, giving
// 8. In the fifth case A-OF300 takes its cached 4 first, so the later F4-B-OF1 moves to 5 and is
// marked as a duplicate of A-OF300.
TEST(FolderIndices, NamesFirstThenTheCacheThenTheNextFreeNumber) {
    // One table row holds the names in scan order and the cache contents. For each name it also
    // holds the expected index and the folder whose claim that name lost to. indices and
    // duplicate_of run parallel to names.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::map<std::int64_t, std::int64_t> cache;  // item set -> cached index
        std::vector<std::optional<std::int64_t>> indices;
        std::vector<std::optional<std::string>> duplicate_of;
    };
    // An empty optional string, so rows that expect no duplicate stay short.
    const std::optional<std::string> none;
    const Case cases[] = {
        {"a second claim of F2 draws the next free index",
         {"F2-A-OF20", "F2-B-OF30"},
         {},
         {2, 3},
         {none, "F2-A-OF20"}},
        {"the next free index lies above the cache and every name",
         {"A-OF1", "F3-B-OF2"},
         {{99, 7}},
         {8, 3},
         {none, none}},
        {"a folder that lost its prefix gets its cached index back",
         {"F1-A-OF1", "Smith-OF300"},
         {{300, 4}},
         {1, 4},
         {none, none}},
        {"a cached index that a name already claimed is not given twice",
         {"F4-A-OF1", "Smith-OF300"},
         {{300, 4}},
         {4, 5},
         {none, none}},
        {"an index taken from the cache earlier in the order beats a later name",
         {"A-OF300", "F4-B-OF1"},
         {{300, 4}},
         {4, 5},
         {none, "A-OF300"}},
        {"an unparseable name gets no index and uses none up",
         {"Misc", "F1-A-OF1", "B-OF2"},
         {},
         {std::nullopt, 1, 2},
         {none, none, none}},
    };
    for (const Case& c : cases) {
        // The largest cached index is passed separately. That way a cache entry no name refers to
        // (item set 99 in the second case) still pushes the next free index above it.
        std::int64_t max_cached = 0;
        for (const auto& [id, index] : c.cache) max_cached = std::max(max_cached, index);
        const std::vector<NumberedFolder> folders = assign_folder_indices(
            c.names,
            [&](std::int64_t id) -> std::optional<std::int64_t> {
                const auto it = c.cache.find(id);
                return it == c.cache.end() ? std::nullopt : std::optional(it->second);
            },
            max_cached);
        // Stops the case before the per-name loop could index past the end of folders.
        ASSERT_EQ(folders.size(), c.names.size()) << c.what;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            EXPECT_EQ(folders[i].name, c.names[i]) << c.what;
            EXPECT_EQ(folders[i].index, c.indices[i]) << c.what << " #" << i;
            EXPECT_EQ(folders[i].duplicate_of, c.duplicate_of[i]) << c.what << " #" << i;
        }
    }
}

// Plain case-insensitive order, not natural numeric order: F10 sorts before F2 because '1'
// precedes '2'. F1-A-OF5 and f1-a-OF5 are equal without case, and std::sort is not stable. Their
// fixed order in the expectation therefore needs folder_name_less to break such ties itself, here
// with the uppercase spelling first.
TEST(FolderIndices, FoldersAreOrderedByNameIgnoringLetterCaseNotNaturally) {
    std::vector<std::string> names{"Misc",  "F2-x-OF1", "f10-y-OF2", "F10-z-OF3",
                                   "a-OF4", "f1-a-OF5", "F1-A-OF5"};
    std::sort(names.begin(), names.end(), folder_name_less);
    EXPECT_THAT(names, ElementsAre("a-OF4", "F1-A-OF5", "f1-a-OF5", "f10-y-OF2", "F10-z-OF3",
                                   "F2-x-OF1", "Misc"));
}

// Adds two views over what a scan leaves behind: the captured log lines filtered by level, and one
// item set's media rows keyed by file name.
class BatchScan : public tollbeck::testing::ScannedBatchTest {
protected:
    // Keeps log order among the matching lines; a level that never occurs yields an empty list.
    [[nodiscard]] std::vector<std::string> messages_at(const std::string& level) const {
        std::vector<std::string> found;
        for (const auto& [message, l] : lines_) {
            if (l == level) found.push_back(message);
        }
        return found;
    }

    // A row without a filename is keyed by the empty string. Because emplace does not overwrite, a
    // second row with the same name is dropped, which would show up in the size checks.
    std::map<std::string, MediaWithDoc> media_by_name(std::int64_t item_set_id) {
        std::map<std::string, MediaWithDoc> rows;
        for (const MediaWithDoc& m : v_->get_media_for_folder(item_set_id)) {
            rows.emplace(m.filename.value_or(""), m);
        }
        return rows;
    }
};

// One folder holds a file for each rule of the walk. In walk order, the table shows: named files
// renamed to the place title; Cedar's pages 3, 7 and 9 renumbered 1 to 3; files without a
// four-digit index (Dogwood, Oak) given new indices 61 and 62, above the highest named one, 60;
// Birch's PDF skipped because it shares a document with a JPEG; Pine skipped because index 20
// already belongs to the place name.
TEST_F(BatchScan, FolderScannerGroupsNamesAndRefusesWhatCannotBeGrouped) {
    serve(folder_resource_json(300, "Edge Folder"));
    // Place 196223 lists item set 300, so files naming it belong to this folder.
    serve(place_resource_json(196223, MAIN_ST, {300}));
    // Place 196224 lists only item sets 12 and 34. Its file is still renamed to that place's
    // title, but it is flagged as not associated with the folder.
    serve(place_resource_json(196224, "Elm Street 5", {12, 34}));
    // F1 carries item set 300, which both the served folder resource and place 196223 point to.
    const fs::path folder = media("F1-Edge_Folder-OF300");
    const std::vector<std::pair<std::string, const char*>> files{
        {"Ash-0020p0001-VE-OP196223.jpg", JPEG},
        {"Birch-0030p0001-VI-OP196223.jpg", JPEG},
        {"Birch-0030p0002-VI-OP196223.pdf", PDF},
        {"Cedar-0040p0003-VE-OP196223.jpg", JPEG},
        {"Cedar-0040p0007-VE-OP196223.jpg", JPEG},
        {"Cedar-0040p0009-VE-OP196223.jpg", JPEG},
        {"Dogwood-8-OP196223.jpg", JPEG},
        {"Elm-0050p0001-VE-OP196224.jpg", JPEG},
        {"Fir-0060p0001-VE-OP196223.JPG", "jpeg-rgb-uppercase-suffix.JPG"},
        {"Fir-0060p0002-OP196223.jpg", JPEG},
        {"IMG_1234.jpg", JPEG},
        {"Oak-5.jpg", JPEG},
        {"Oak-6-VE-OP999999.jpg", JPEG},
        {"Oak-7.jpg", JPEG},
        {"Pine-0020p0001-VE-OP196223.jpg", JPEG},
    };
    for (const auto& [name, fixture] : files) copy_media_fixture(fixture, folder / name);
    // A file inside repaired/ with the same name as Ash must be neither renamed nor turned into a
    // media row; the entry_names check further down shows it stays as it was.
    copy_media_fixture(JPEG, folder / "repaired" / "Ash-0020p0001-VE-OP196223.jpg");
    // A folder whose only content is a subfolder is listed, gets no media rows and is not media
    // ready.
    fs::create_directories(media("F2-Only_Subfolders-OF301") / "repaired");
    copy_media_fixture(JPEG, media("F2-Only_Subfolders-OF301") / "repaired" / "x.jpg");
    // Taken before the scan and compared after it. It shows the scan renamed files but altered or
    // removed no file's bytes.
    const auto before = file_contents(batch_ / "media");

    Vorirero& v = scan();

    // One expected media row. Page 0 and no doc_index mark a file the scan left out of every
    // document.
    struct Expected {
        std::string name;
        std::int64_t page;
        std::optional<std::int64_t> doc_index;
        std::string notes;
        bool ready;
    };
    // The same text is the row's filename_issues and, behind a four-space ERROR prefix, the error
    // log line.
    const std::string skipped_pdf =
        "A PDF must be the only media file in its document. doc_index 0030 \u2014 skipped.";
    const std::vector<Expected> expected{
        {"12_Main_Street-0020p0001-VE-OP196223.jpg", 1, 20, "", true},
        {"12_Main_Street-0030p0001-VI-OP196223.jpg", 1, 30, "", true},
        {"Birch-0030p0002-VI-OP196223.pdf", 0, std::nullopt, skipped_pdf, false},
        {"12_Main_Street-0040p0001-VE-OP196223.jpg", 1, 40, "", true},
        {"12_Main_Street-0040p0002-VE-OP196223.jpg", 2, 40, "", true},
        {"12_Main_Street-0040p0003-VE-OP196223.jpg", 3, 40, "", true},
        {"12_Main_Street-0061p0001-OP196223.jpg", 1, 61, "Needs Doc Type", false},
        {"Elm_Street_5-0050p0001-VE-OP196224.jpg", 1, 50,
         "Place_ID is not associated with this folder in QUARN.", false},
        {"12_Main_Street-0060p0001-VE-OP196223.jpg", 1, 60, "", true},
        {"12_Main_Street-0060p0002-VE-OP196223.jpg", 2, 60, "Needs Doc Type", false},
        {"IMG_1234.jpg", 0, std::nullopt, "Name not in ready format", false},
        {"Oak-5.jpg", 0, std::nullopt, "Name not in ready format", false},
        {"Oak-6-VE-OP999999.jpg", 1, 62, "Place ID 999999 does not exist in Omeka.", false},
        {"Oak-7.jpg", 2, 62, "No place ID in filename", false},
        {"Pine-0020p0001-VE-OP196223.jpg", 0, std::nullopt,
         "doc_index 0020 conflicts with existing place name \u2014 skipped.", false},
    };
    // Rows are fetched by item set 300, the folder's item set, and keyed by their final file
    // names.
    auto rows = media_by_name(300);
    ASSERT_EQ(rows.size(), expected.size());
    // folder_doc_sequence holds the four-digit document index from the name, so 0040 is stored as
    // 40.
    std::map<std::int64_t, std::int64_t> doc_index_of;  // doc_item_id -> index
    for (const tollbeck::Doc& d : v.db()->get_docs_for_folder(300)) {
        doc_index_of[*d.doc_item_id] = *d.folder_doc_sequence;
    }
    for (const Expected& e : expected) {
        ASSERT_TRUE(rows.contains(e.name)) << e.name;
        // Each expected name must also exist on disk: renamed files under their new names, skipped
        // files under their old ones.
        ASSERT_TRUE(fs::exists(folder / e.name)) << e.name;
        const MediaWithDoc& m = rows.at(e.name);
        EXPECT_EQ(m.page_num, e.page) << e.name;
        EXPECT_EQ(m.filename_issues, e.notes) << e.name;
        EXPECT_EQ(m.ready, e.ready) << e.name;
        // A row's name counts as ready exactly when it carries no filename note, even when the row
        // as a whole is not ready.
        EXPECT_EQ(m.name_ready, e.notes.empty()) << e.name;
        EXPECT_EQ(m.filepath, (fs::path("media") / "F1-Edge_Folder-OF300" / e.name).string());
        // Files placed in a document must point at the document with the expected index. Files
        // left out get neither a document nor a batch media id.
        if (e.doc_index) {
            ASSERT_TRUE(m.doc_item_id) << e.name;
            EXPECT_EQ(doc_index_of.at(*m.doc_item_id), *e.doc_index) << e.name;
        } else {
            EXPECT_FALSE(m.doc_item_id) << e.name;
            EXPECT_FALSE(m.batch_media_id) << e.name;
        }
    }
    // The second Fir page has no view code in its name, yet its batch media id carries VE from its
    // document. Oak-7 likewise takes Oak-6's VE and document 62, and keeps the stem Oak because it
    // names no place to take a title from.
    EXPECT_EQ(rows.at("12_Main_Street-0060p0002-VE-OP196223.jpg").batch_media_id,
              "QRB260430F1-12_Main_Street-0060p0002-VE");
    EXPECT_EQ(rows.at("Oak-7.jpg").batch_media_id, "QRB260430F1-Oak-0062p0002-VE");
    // Document 40 gathers Cedar's three pages. Document 62 gets a title built from the stem and
    // the view, and no place link.
    for (const tollbeck::Doc& d : v.db()->get_docs_for_folder(300)) {
        if (d.folder_doc_sequence == 40) {
            EXPECT_EQ(d.num_pages, 3);
        }
        if (d.folder_doc_sequence == 62) {
            EXPECT_FALSE(d.place_item_id) << "a place the catalog does not know is not linked";
            EXPECT_EQ(d.doc_title, "Oak - Exterior View");
        }
    }

    // File-level messages are indented four spaces. Errors carry an ERROR prefix; the association
    // warning does not.
    EXPECT_THAT(messages_at("error"),
                Contains("    ERROR: doc_index 0020 conflicts with existing place name \u2014 "
                         "skipped."));
    EXPECT_THAT(messages_at("error"), Contains("    ERROR: " + skipped_pdf));
    EXPECT_THAT(messages_at("warning"),
                Contains("    Place_ID is not associated with this folder in QUARN."));
    // Counted exactly, so a not-ready name reported twice in one scan fails here.
    for (const std::string name : {"IMG_1234.jpg", "Oak-5.jpg"}) {
        EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                             std::pair<std::string, std::string>(
                                 "    Not-ready name: " + name + ".", "info")),
                  1)
            << name;
    }
    EXPECT_EQ(entry_names(folder / "repaired"),
              std::vector<std::string>{"Ash-0020p0001-VE-OP196223.jpg"});
    // Folder 301 holds only a repaired subfolder, so it is listed with no media rows and is not
    // media ready.
    const auto only_subfolders = v.get_folder(301);
    ASSERT_TRUE(only_subfolders);
    EXPECT_EQ(only_subfolders->media_ready, false);
    EXPECT_TRUE(v.get_media_for_folder(301).empty());
    EXPECT_EQ(file_contents(batch_ / "media"), before);
}

// F2-B-OF30 loses F2 to F2-A-OF20 and is renamed to F3. Smith_House-OF300 has no prefix and takes
// the next free number, 4. A_unparseable and Misc keep their names unprefixed.
TEST_F(BatchScan, FoldersKeepTheirNumbersAcrossScansAndPurges) {
    serve(folder_resource_json(300, "Smith House"));
    for (const char* name :
         {"A_unparseable", "F2-A-OF20", "F2-B-OF30", "Misc", "Smith_House-OF300"}) {
        copy_media_fixture(JPEG, media(name) / "IMG_1.jpg");
    }

    Vorirero& v = scan();
    // entry_names lists entries in byte order, as this test and the temporary-file test both
    // expect, so A_unparseable leads and Misc trails.
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"A_unparseable", "F2-A-OF20", "F3-B-OF30",
                                        "F4-Smith_House-OF300", "Misc"}));
    EXPECT_THAT(messages_at("warning"),
                Contains("  Duplicate folder index F2: 'F2-B-OF30' collides with 'F2-A-OF20' "
                         "\u2014 reassigning to F3."));
    EXPECT_THAT(lines_,
                Contains(Pair("  Renamed Smith_House-OF300 -> F4-Smith_House-OF300", "info")));
    EXPECT_THAT(lines_,
                Contains(Pair("  Cannot parse folder name \u2014 not ready: Misc", "warning")));
    // The list comes back with the numbered folders in number order, then the two unparseable
    // ones, A_unparseable before Misc.
    const std::vector<tollbeck::Folder> folders = v.get_folders();
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[0].folder_number, 2);
    EXPECT_EQ(folders[1].folder_number, 3);
    // The batch folder id appends F and the folder number to the batch prefix, so folder 3 gets
    // QRB260430F3.
    EXPECT_EQ(folders[1].batch_folder_id, "QRB260430F3");
    EXPECT_EQ(folders[1].os_folder_name, "F3-B-OF30");
    EXPECT_EQ(folders[1].name_ready, false) << "item set 30 is not in the catalog";
    EXPECT_EQ(folders[2].folder_number, 4);
    EXPECT_EQ(folders[2].quarn_folder_name, "Smith House");
    EXPECT_EQ(folders[2].name_ready, true);
    EXPECT_EQ(folders[3].os_folder_name, "A_unparseable");
    // An unparseable folder still gets a folder number, one at or above
    // GENERATED_FOLDER_NUMBER_BASE rather than a small F number.
    EXPECT_GE(folders[3].folder_number, GENERATED_FOLDER_NUMBER_BASE);
    EXPECT_EQ(folders[4].os_folder_name, "Misc");
    EXPECT_EQ(folders[4].notes, "Folder name not in QUARN format");
    EXPECT_FALSE(folders[4].item_set_id);
    // Item set 20 is not served by the catalog, yet the file of its folder is still recorded.
    EXPECT_EQ(v.get_media_for_folder(20).size(), 1u);

    // A folder that lost its prefix gets its cached number back, not the next free one.
    fs::rename(media("F4-Smith_House-OF300"), media("Smith_House-OF300"));
    // A new folder that already carries F7 keeps 7, although 5 is the next free number.
    fs::create_directories(media("F7-New-OF50"));
    scan();
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"A_unparseable", "F2-A-OF20", "F3-B-OF30",
                                        "F4-Smith_House-OF300", "F7-New-OF50", "Misc"}));

    // Without any cache the numbers still come from the names.
    v.purge_caches();
    scan();
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"A_unparseable", "F2-A-OF20", "F3-B-OF30",
                                        "F4-Smith_House-OF300", "F7-New-OF50", "Misc"}));
    EXPECT_EQ(v.get_folder(300)->folder_number, 4);
    EXPECT_EQ(v.get_folder(50)->folder_number, 7);
}

// Files belong to a folder through its item set: the first folder naming it is scanned, the
// second is listed but left as it is, and neither vanishes from the list or loses its rows.
TEST_F(BatchScan, TwoFoldersNamingOneItemSetStayListedBlockTheBatchAndLoseNothing) {
    // Both folders end in OF300. The F1 one sorts first ('F' before 'S') and is the one scanned.
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196223, MAIN_ST, {300}));
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-1-VE-OP196223.jpg");
    copy_media_fixture(JPEG, media("Smith_House_copy-OF300") / "Elm-1-VE-OP196223.jpg");
    const auto before = file_contents(batch_ / "media");

    Vorirero& v = scan();
    EXPECT_THAT(messages_at("warning"),
                Contains("  Item set 300 is also named by folder 'F1-Smith_House-OF300' \u2014 "
                         "this folder is listed but not scanned; both stay not ready until one "
                         "of them is renamed."));
    const auto folders = v.get_folders();
    ASSERT_EQ(folders.size(), 2u);
    // The listed-only folder gets no item set, so get_media_for_folder(300) sees only the scanned
    // folder's file.
    EXPECT_EQ(folders[0].item_set_id, 300);
    EXPECT_EQ(folders[0].os_folder_name, "F1-Smith_House-OF300");
    EXPECT_EQ(folders[1].item_set_id, std::nullopt);
    EXPECT_EQ(folders[1].os_folder_name, "Smith_House_copy-OF300");
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.name_ready, false);
        EXPECT_EQ(folder.notes, tollbeck::DUPLICATE_ITEM_SET_NOTE);
    }
    EXPECT_EQ(v.get_batch()->ready, false);
    EXPECT_THAT(v.get_status_summary(), HasSubstr("Folders: 0/2 ready"));
    EXPECT_EQ(entry_names(batch_ / "media"),
              (std::vector<std::string>{"F1-Smith_House-OF300", "Smith_House_copy-OF300"}));
    // The copy's file keeps its name: the listed-only folder is not walked for renames.
    EXPECT_EQ(entry_names(media("Smith_House_copy-OF300")),
              std::vector<std::string>{"Elm-1-VE-OP196223.jpg"});
    EXPECT_EQ(file_contents(batch_ / "media"), before);
    const auto rows = media_by_name(300);
    ASSERT_EQ(rows.size(), 1u);
    // Elm-1 becomes document 0001, page 0001, under the place title.
    EXPECT_EQ(rows.begin()->second.batch_media_id, "QRB260430F1-12_Main_Street-0001p0001-VE");

    // A rescan of the item set rebuilds the folder it names and nothing else.
    v.rescan_folder(300);
    EXPECT_EQ(media_by_name(300).size(), 1u);
    EXPECT_EQ(v.get_folders().size(), 2u);

    // Once the operator gives the copy its own item set, the batch can become ready.
    serve(folder_resource_json(301, "Smith House Annex"));
    // The place is now served as belonging to both item sets, so the file in the renamed copy
    // belongs to its own folder. The caches are purged before the scan that follows.
    serve(place_resource_json(196223, MAIN_ST, {300, 301}));
    v.purge_caches();
    fs::rename(media("Smith_House_copy-OF300"), media("Smith_House_copy-OF301"));
    scan();
    EXPECT_EQ(v.get_folder(300)->name_ready, true);
    // The copy takes the next free number, 2, and its name part is replaced by the catalog title
    // Smith House Annex.
    EXPECT_EQ(v.get_folder(301)->os_folder_name, "F2-Smith_House_Annex-OF301");
    EXPECT_EQ(v.get_batch()->ready, true);
}

// File 1's target name is taken by a directory, so its rename fails with File exists. File 2 is a
// PDF under a .jpg name; it is renamed but refused by screening. File 3 is deleted mid-scan, and a
// second folder is deleted once its header is logged. Each failure ends on its row or in the log,
// and the scan still reaches its summary.
TEST_F(BatchScan, FailedRenamesAndVanishedFilesAreReportedAndTheScanGoesOn) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196223, MAIN_ST, {300}));
    const fs::path folder = media("F1-Smith_House-OF300");
    copy_media_fixture(JPEG, folder / "Elm-1-VE-OP196223.jpg");
    copy_media_fixture(PDF, folder / "Elm-2-VE-OP196223.jpg");
    copy_media_fixture(JPEG, folder / "Elm-3-VE-OP196223.jpg");
    // File 3's bytes, kept so they can be struck from the expected contents at the end.
    const std::string third = read_file(folder / "Elm-3-VE-OP196223.jpg");
    // A folder holds the name file 1 should get (a file under that name would keep document 1
    // for itself, and file 1 would take document 2).
    fs::create_directories(folder / "12_Main_Street-0001p0001-VE-OP196223.jpg");
    write_file(folder / "12_Main_Street-0001p0001-VE-OP196223.jpg" / "inside",
               "someone else's file");
    fs::create_directories(media("F2-Gone-OF301"));
    const auto before = file_contents(batch_ / "media");
    // File 3, and then a whole folder, disappear while the scan is under way.
    on_line_ = [&](std::string_view line) {
        // The hook sees every log line. A four-space line containing " -> " is a per-file rename
        // report, and the first is file 1's failed rename, so file 3 is gone before the walk
        // reaches it. Later matches call remove on a missing path, which returns false without
        // throwing.
        if (line.find(" -> ") != std::string_view::npos && line.starts_with("    "))
            fs::remove(folder / "Elm-3-VE-OP196223.jpg");
        // The folder is removed at the moment its header is logged, so the listing that follows
        // fails with No such file or directory.
        if (line == "Folder: F2-Gone-OF301") fs::remove(media("F2-Gone-OF301"));
    };

    Vorirero& v = scan();
    auto rows = media_by_name(300);
    const MediaWithDoc& blocked = rows.at("Elm-1-VE-OP196223.jpg");
    const std::string blocked_text =
        "File exists: 'Elm-1-VE-OP196223.jpg' -> '12_Main_Street-0001p0001-VE-OP196223.jpg'";
    EXPECT_EQ(blocked.filename_issues, "Rename failed: " + blocked_text);
    EXPECT_EQ(blocked.ready, false);
    EXPECT_EQ(blocked.name_ready, false);
    EXPECT_THAT(lines_, Contains(Pair("    Rename failed: " + blocked_text, "error")));
    // A failed rename also keeps the file's document from being ready.
    EXPECT_EQ(v.db()->get_doc(*blocked.doc_item_id)->ready, false);

    const MediaWithDoc& vanished = rows.at("Elm-3-VE-OP196223.jpg");
    EXPECT_EQ(vanished.ready, false);
    EXPECT_THAT(*vanished.filename_issues,
                HasSubstr("Rename failed: No such file or directory: 'Elm-3-VE-OP196223.jpg'"));
    EXPECT_TRUE(rows.contains("12_Main_Street-0002p0001-VE-OP196223.jpg"));
    EXPECT_EQ(rows.at("12_Main_Street-0002p0001-VE-OP196223.jpg").ready, false)
        << "a PDF under a .jpg name fails screening";
    EXPECT_THAT(lines_,
                Contains(Pair("    Cannot list folder: No such file or directory", "error")));
    EXPECT_EQ(v.get_folder(301)->media_ready, false);
    // Even after both failures, the scan's summary is the last line logged.
    EXPECT_THAT(lines_.back().first,
                HasSubstr("Scan complete \u2014 ready: False  \nBatch Summary"));
    // The directory standing in the way keeps its content.
    EXPECT_EQ(read_file(folder / "12_Main_Street-0001p0001-VE-OP196223.jpg" / "inside"),
              "someone else's file");

    // The snapshots compare file bytes: removing file 3's bytes from the earlier snapshot gives
    // what must remain.
    auto expected = before;
    expected.erase(third);
    EXPECT_EQ(file_contents(batch_ / "media"), expected) << "only the file removed by hand is gone";
}

// Leftover .tmp files in the folder, in repaired/ and in rejects/ are each logged with a warning
// that names the interrupted step and leaves the file on disk. The ones in the folder itself keep
// the folder, and so the batch, from being media ready until they are removed, even across a
// rescan. Meanwhile the one real file is still renamed and ready.
TEST_F(BatchScan, TemporaryFilesLeftByAnInterruptedRepairAreLoggedAndLeftAlone) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196223, MAIN_ST, {300}));
    const fs::path folder = media("F1-Smith_House-OF300");
    copy_media_fixture(JPEG, folder / "Elm-1-VE-OP196223.jpg");
    // What a repair writes beside the file before the rename that a crash never reached: a whole
    // picture under a name that parses, and a second attempt's name.
    const std::vector<std::string> leftovers{".Elm-1-VE-OP196223.jpg.tmp",
                                             ".Elm-1-VE-OP196223.jpg.2.tmp"};
    for (const std::string& name : leftovers) copy_media_fixture(JPEG, folder / name);
    // The same of a backup copy and of a reject's copy to another disk that a kill stopped.
    copy_media_fixture(JPEG, folder / "repaired" / ".Elm-1-VE-OP196223.jpg.tmp");
    // The rejects tree sits beside media, not inside it, and its warning is logged without indent.
    copy_media_fixture(JPEG, batch_ / "rejects" / "F1-Smith_House-OF300" / ".Elm-3.jpg.tmp");
    const auto before = file_contents(batch_ / "media");

    Vorirero& v = scan();
    EXPECT_THAT(lines_, Contains(Pair("    Skipped repaired/.Elm-1-VE-OP196223.jpg.tmp: temporary "
                                      "file of an interrupted backup \u2014 left in place.",
                                      "warning")));
    EXPECT_THAT(lines_, Contains(Pair("Skipped rejects/F1-Smith_House-OF300/.Elm-3.jpg.tmp: "
                                      "temporary file of an interrupted move \u2014 left in place.",
                                      "warning")));

    const auto rows = media_by_name(300);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.contains("12_Main_Street-0001p0001-VE-OP196223.jpg"));
    EXPECT_EQ(rows.begin()->second.ready, true);
    // An unlisted file in the folder keeps it, and so the batch, from being exported.
    EXPECT_EQ(v.get_folder(300)->media_ready, false);
    EXPECT_EQ(v.get_batch()->ready, false);
    // In byte order, after the shared ".Elm-1-VE-OP196223.jpg." prefix, '2' sorts before 't'.
    // Since '.' sorts before '1', both leftovers precede the renamed file, and repaired comes
    // last.
    EXPECT_EQ(entry_names(folder),
              (std::vector<std::string>{leftovers[1], leftovers[0],
                                        "12_Main_Street-0001p0001-VE-OP196223.jpg", "repaired"}));
    EXPECT_EQ(file_contents(batch_ / "media"), before);
    for (const std::string& name : leftovers) {
        EXPECT_THAT(lines_, Contains(Pair("    Skipped " + name +
                                              ": temporary file of an interrupted repair, not a "
                                              "media file \u2014 left in place; the folder stays "
                                              "not ready until it is removed or restored.",
                                          "warning")));
    }

    v.rescan_folder(300);
    EXPECT_EQ(v.get_folder(300)->media_ready, false) << "a rescan does not forget it";
    // Removing the leftovers and scanning again is what clears the flag.
    for (const std::string& name : leftovers) fs::remove(folder / name);
    scan();
    EXPECT_EQ(v.get_folder(300)->media_ready, true);
    EXPECT_EQ(v.get_batch()->ready, true);
}

// After a first scan, a file is added and only folder 300 is rescanned. The folder gains a third
// row and keeps number 1. Elm-2.jpg ends as page 2 of document 0001, and Pine-3 opens document
// 0002 despite the 3 in its name. Rescanning an unknown item set, or a folder moved off disk, logs
// one error and changes no rows.
TEST_F(BatchScan, RescanRebuildsOneFolderAndReportsFoldersThatAreGone) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196225, "Oak Hall", {300}));
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-1-VE-OP196225.jpg");
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-2.jpg");
    Vorirero& v = scan();
    ASSERT_EQ(media_by_name(300).size(), 2u);

    // Cleared so the checks that follow see only the rescan's lines.
    lines_.clear();
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Pine-3-VI-OP196225.jpg");
    v.rescan_folder(300);
    EXPECT_THAT(lines_, Contains(Pair("Re-scanned: F1-Smith_House-OF300", "info")));
    const auto rows = media_by_name(300);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows.contains("Oak_Hall-0001p0002-VE-OP196225.jpg"));
    EXPECT_TRUE(rows.contains("Oak_Hall-0002p0001-VI-OP196225.jpg"));
    EXPECT_EQ(v.get_folder(300)->folder_number, 1);
    EXPECT_EQ(v.get_folder(300)->media_ready, true);

    lines_.clear();
    v.rescan_folder(999);
    // ElementsAre: this error is the only line logged.
    EXPECT_THAT(lines_, ElementsAre(Pair("Folder 999 not found in DB.", "error")));

    lines_.clear();
    fs::rename(media("F1-Smith_House-OF300"), batch_ / "moved away");
    v.rescan_folder(300);
    EXPECT_THAT(lines_, ElementsAre(Pair(
                            "Folder not found on disk: " + media("F1-Smith_House-OF300").string(),
                            "error")));
    EXPECT_EQ(media_by_name(300).size(), 3u) << "the rows stay when the folder is gone";
}

// A facade used without load_or_initialize. The two calls together log exactly one line, this
// error, and nothing else.
TEST(BatchScanWithoutBatch, ScanAndRescanNeedAnOpenBatch) {
    TempDir tmp;
    std::vector<std::pair<std::string, std::string>> lines;
    Vorirero v(tmp / "QRB260430-Test", [&](std::string_view m, std::string_view l) {
        lines.emplace_back(std::string(m), std::string(l));
    });
    v.scan_batch();
    v.rescan_folder(300);
    EXPECT_THAT(lines,
                ElementsAre(Pair("No open batch \u2014 call load_or_initialize first.", "error")));
}

}  // namespace

namespace {

// Progress counts every file the scan meets, those of folders it only lists included, and the
// rescan of one folder counts that folder's files.
TEST_F(BatchScan, ScanAndRescanReportProgressOverEveryFileTheyMeet) {
    serve(folder_resource_json(300, "Smith House"));
    serve(place_resource_json(196225, "Oak Hall", {300}));
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-1-VE-OP196225.jpg");
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-2.jpg");
    copy_media_fixture(PDF, media("F1-Smith_House-OF300") / "IMG_3.pdf");
    // A folder whose name does not parse. It is only listed, yet its two files are counted, giving
    // 5 in all; the rescan of 300 counts only F1's 3.
    copy_media_fixture(JPEG, media("Not a folder name") / "a.jpg");
    copy_media_fixture(JPEG, media("Not a folder name") / "b.jpg");

    std::vector<tollbeck::ProgressReport> reports;
    // v_ is replaced so the progress callback is in place before the batch is loaded and scanned.
    v_ = std::make_unique<Vorirero>(batch_, keep_lines());
    v_->set_progress([&](const tollbeck::ProgressReport& r) { reports.push_back(r); });
    v_->load_or_initialize();
    scan();

    // Each run starts with done at 0 and ends with done equal to total. In between, total never
    // changes and done never falls.
    const auto check = [&](const std::string& operation, std::int64_t files) {
        ASSERT_FALSE(reports.empty()) << operation;
        EXPECT_EQ(reports.front(), (tollbeck::ProgressReport{operation, 0, files, std::nullopt}));
        EXPECT_EQ(reports.back(),
                  (tollbeck::ProgressReport{operation, files, files, std::nullopt}));
        // Starts at 1 because each report is compared with the one before it.
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].operation, operation);
            EXPECT_EQ(reports[i].total, files) << operation << " #" << i;
            EXPECT_GE(reports[i].done, reports[i - 1].done) << operation << " #" << i;
        }
        // Progress goes only through the callback: no log line mentions "of N files".
        for (const auto& [message, level] : lines_) {
            EXPECT_THAT(message, Not(HasSubstr(" of " + std::to_string(files) + " files")));
        }
    };
    check("Scanning", 5);

    reports.clear();
    v_->rescan_folder(300);
    check("Rescanning", 3);
}

}  // namespace
