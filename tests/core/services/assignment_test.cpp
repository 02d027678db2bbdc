// Metadata assignment through the facade on a scanned batch: real files, a real batch database
// and the fake catalog. Each test scans a small folder first, then assigns and looks at the names
// on disk and the rows left behind.
#include "core/services/assignment.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/batch_db.h"
#include "core/facade/vorirero.h"
#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using tollbeck::Doc;
using tollbeck::Media;
using tollbeck::MediaWithDoc;
using tollbeck::Vorirero;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::TempDir;

namespace {

// Names of media fixtures that add() copies into the folder under a new name; JPEG is the default.
constexpr const char* JPEG = "jpeg-rgb-no-exif.jpg";
constexpr const char* TIFF = "tiff-grey-lzw.tif";
constexpr const char* PDF = "pdfa-2b-ghostscript.pdf";
// FOLDER and ITEM_SET must stay paired: files are copied into FOLDER, while id_of, doc_of's
// callers and doc_count find them through ITEM_SET.
constexpr const char* FOLDER = "F3-Elm_Folder-OF300";
constexpr std::int64_t ITEM_SET = 300;

// Each test adds files to the folder, calls scan() to register them, then assigns; SetUp only
// arranges the catalog's answers before the test body runs.
class Assignment : public tollbeck::testing::ScannedBatchTest {
protected:
    void SetUp() override {
        // The folder and its places are served before any scan, because the tests expect places
        // 812, 813 and 815 to be accepted for ITEM_SET.
        serve(folder_resource_json(ITEM_SET, "Elm Folder"));
        serve(place_resource_json(812, "12 Elm Street", {ITEM_SET}));
        serve(place_resource_json(813, "Hill Road 3", {ITEM_SET}));
        // Place 814 lists only item set 999, so assigning it in this folder is refused as not
        // associated with the folder.
        serve(place_resource_json(814, "Far Away 1", {999}));
        serve(place_resource_json(815, "Ash Lane 2", {ITEM_SET}));
    }

    // Copies the fixture to the given name inside the folder, so a test controls the file name and
    // extension the scan sees.
    void add(const std::string& name, const char* fixture = JPEG) {
        copy_media_fixture(fixture, folder() / name);
    }
    [[nodiscard]] fs::path folder() const { return media(FOLDER); }

    // Scans, and keeps only the lines logged after the scan.
    Vorirero& scan() {
        Vorirero& v = ScannedBatchTest::scan();
        // The scan logs lines of its own; dropping them here lets each test compare lines_ with
        // exactly what the assignment logged.
        lines_.clear();
        return v;
    }

    // The media id of the file now named `name` in the folder.
    std::int64_t id_of(const std::string& name) {
        const std::optional<MediaWithDoc> m = row(ITEM_SET, name);
        // ADD_FAILURE does not stop the test, so a missing row yields id 0 and the test goes on to
        // fail on the checks made with that id.
        if (!m) ADD_FAILURE() << "no row for " << name;
        return m ? *m->media_id : 0;
    }
    std::optional<Doc> doc_of(std::int64_t media_id) {
        const std::optional<Media> m = v_->get_media(media_id);
        // Empty when the media row is missing or has no document; otherwise the document row its
        // doc_item_id points to.
        return m && m->doc_item_id ? v_->db()->get_doc(*m->doc_item_id) : std::nullopt;
    }
    // Counts the folder's document rows, so a refused assignment can be shown to have added none.
    std::size_t doc_count() { return v_->db()->get_docs_for_folder(ITEM_SET).size(); }
};

TEST_F(Assignment, ThreeImagesBecomeOneDocumentWithCanonicalNamesAndIds) {
    // A file already named with index 0006 makes the next free document index 0007, as the
    // expected names below show.
    add("12_Elm_Street-0006p0001-VE-OP812.jpg");
    add("IMG_1.jpg");
    add("IMG_2.jpg");
    // Upper-case extension on purpose: the renamed file is expected to end in lower-case .tif.
    add("IMG_3.TIF", TIFF);
    Vorirero& v = scan();
    // IMG_3 comes first in this list yet is expected on page 3, which is what ties page numbers to
    // media id rather than to the order passed in.
    const std::vector<std::int64_t> ids{id_of("IMG_3.TIF"), id_of("IMG_1.jpg"), id_of("IMG_2.jpg")};
    // Snapshot of every byte under media/, taken after the scan, to show the assignment renames
    // files without rewriting their contents.
    const auto before = file_contents(batch_ / "media");

    // true puts all three files in one document for place 812 with type VE.
    ASSERT_TRUE(v.assign_media_to_doc(ids, 812, "VE", true));

    // One line per rename, old name first; nothing else.
    EXPECT_THAT(lines_,
                ElementsAre(Pair("  IMG_1.jpg -> 12_Elm_Street-0007p0001-VE-OP812.jpg", "info"),
                            Pair("  IMG_2.jpg -> 12_Elm_Street-0007p0002-VE-OP812.jpg", "info"),
                            Pair("  IMG_3.TIF -> 12_Elm_Street-0007p0003-VE-OP812.tif", "info")));
    // The file that was already named is left alone; the three new names share index 0007 with
    // pages 0001 to 0003.
    EXPECT_EQ(entry_names(folder()), (std::vector<std::string>{
                                         "12_Elm_Street-0006p0001-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0001-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0002-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0003-VE-OP812.tif",
                                     }));
    EXPECT_EQ(file_contents(batch_ / "media"), before);

    // Pages follow ascending media id, not the order given.
    const std::map<std::string, std::pair<std::string, std::int64_t>> expected{
        {"12_Elm_Street-0007p0001-VE-OP812.jpg", {"QRB260430F3-12_Elm_Street-0007p0001-VE", 1}},
        {"12_Elm_Street-0007p0002-VE-OP812.jpg", {"QRB260430F3-12_Elm_Street-0007p0002-VE", 2}},
        {"12_Elm_Street-0007p0003-VE-OP812.tif", {"QRB260430F3-12_Elm_Street-0007p0003-VE", 3}},
    };
    // The document is fetched through IMG_1; the loop then requires every renamed file to point at
    // that same row.
    const std::optional<Doc> doc = doc_of(ids[1]);
    ASSERT_TRUE(doc);
    for (const auto& [name, id_and_page] : expected) {
        const std::optional<Media> m = v.get_media(id_of(name));
        ASSERT_TRUE(m) << name;
        // batch_media_id is a batch prefix followed by the file name without its -OP812 part and
        // extension, so 12_Elm_Street-0007p0002-VE-OP812.jpg gives ...-12_Elm_Street-0007p0002-VE.
        EXPECT_EQ(m->batch_media_id, id_and_page.first) << name;
        EXPECT_EQ(m->page_num, id_and_page.second) << name;
        EXPECT_EQ(m->doc_item_id, doc->doc_item_id) << name;
        // filepath is stored relative to the batch, under media/ and the folder, and must follow
        // the new name.
        EXPECT_EQ(m->filepath, (fs::path("media") / FOLDER / name).string()) << name;
        EXPECT_EQ(m->name_ready, true) << name;
    }
    // The document id is the media id without its page part: ...-0007p0001-VE becomes ...-0007-VE.
    EXPECT_EQ(doc->batch_doc_id, "QRB260430F3-12_Elm_Street-0007-VE");
    // The title joins the place's catalog title with the spelled-out type, here VE as Exterior
    // View.
    EXPECT_EQ(doc->doc_title, "12 Elm Street - Exterior View");
    EXPECT_EQ(doc->folder_doc_sequence, 7);
    EXPECT_EQ(doc->place_item_id, 812);
    EXPECT_EQ(doc->num_pages, 3);
    EXPECT_EQ(doc->ready, true);
    // Assignment leaves the acceptance date unset.
    EXPECT_FALSE(doc->date_accepted);
}

TEST_F(Assignment, PerFileModeGivesEachFileItsOwnIndexWithPageOne) {
    // Index 0006 is taken, so per-file mode is expected to hand out 0007, 0008 and 0009 in turn.
    add("12_Elm_Street-0006p0001-VE-OP812.jpg");
    add("IMG_1.jpg");
    add("IMG_2.jpg");
    add("IMG_3.jpg");
    Vorirero& v = scan();

    // false makes a separate document per file, each holding one page.
    ASSERT_TRUE(v.assign_media_to_doc({id_of("IMG_1.jpg"), id_of("IMG_2.jpg"), id_of("IMG_3.jpg")},
                                      812, "VI", false));

    EXPECT_EQ(entry_names(folder()), (std::vector<std::string>{
                                         "12_Elm_Street-0006p0001-VE-OP812.jpg",
                                         "12_Elm_Street-0007p0001-VI-OP812.jpg",
                                         "12_Elm_Street-0008p0001-VI-OP812.jpg",
                                         "12_Elm_Street-0009p0001-VI-OP812.jpg",
                                     }));
    // Each index must match its document's sequence and batch_doc_id, and each document must hold
    // exactly one page.
    for (const std::int64_t index : {7, 8, 9}) {
        const std::string name = fmt::format("12_Elm_Street-{:04}p0001-VI-OP812.jpg", index);
        const std::optional<Doc> doc = doc_of(id_of(name));
        ASSERT_TRUE(doc) << name;
        EXPECT_EQ(doc->folder_doc_sequence, index);
        EXPECT_EQ(doc->batch_doc_id, fmt::format("QRB260430F3-12_Elm_Street-{:04}-VI", index));
        EXPECT_EQ(doc->num_pages, 1);
    }
}

TEST_F(Assignment, PerFileWithoutChangesKeepsEachPlaceAndTypeAndASkippedFileUsesUpItsIndex) {
    // Walked in this order, so the file without a place gets the middle id.
    add("Ash_Lane_2-0001p0001-VE-OP815.jpg");
    // Fern.jpg carries no place in its name, so with no place passed in it cannot be assigned.
    add("Fern.jpg");
    add("Hill_Road_3-0002p0001-VI-OP813.jpg");
    Vorirero& v = scan();
    const std::int64_t fern = id_of("Fern.jpg");

    // Neither place nor type is passed, so each file keeps the place and type read from its own
    // name.
    ASSERT_TRUE(v.assign_media_to_doc({id_of("Ash_Lane_2-0001p0001-VE-OP815.jpg"), fern,
                                       id_of("Hill_Road_3-0002p0001-VI-OP813.jpg")},
                                      std::nullopt, std::nullopt, false));

    // The skip is a warning, not an error, and the file after it is still renamed.
    EXPECT_THAT(
        lines_,
        ElementsAre(
            Pair("  Ash_Lane_2-0001p0001-VE-OP815.jpg -> Ash_Lane_2-0003p0001-VE-OP815.jpg",
                 "info"),
            Pair(fmt::format("Skipping media {}: no existing place.", fern), "warning"),
            Pair("  Hill_Road_3-0002p0001-VI-OP813.jpg -> Hill_Road_3-0005p0001-VI-OP813.jpg",
                 "info")));
    // The highest index in the folder was 0002, so Ash_Lane_2 gets 0003, Fern's turn uses 0004
    // without making a document, and Hill_Road_3 gets 0005.
    EXPECT_EQ(entry_names(folder()), (std::vector<std::string>{
                                         "Ash_Lane_2-0003p0001-VE-OP815.jpg",
                                         "Fern.jpg",
                                         "Hill_Road_3-0005p0001-VI-OP813.jpg",
                                     }));
    // Collects every document index in the folder, to show that 5 was used and that no document
    // holds 4.
    std::vector<std::int64_t> indices;
    for (const Doc& d : v.db()->get_docs_for_folder(ITEM_SET)) {
        indices.push_back(*d.folder_doc_sequence);
    }
    EXPECT_THAT(indices, Contains(5));
    EXPECT_THAT(indices, ::testing::Not(Contains(4)));
    // Place 813 and type VI make up the title.
    EXPECT_EQ(doc_of(id_of("Hill_Road_3-0005p0001-VI-OP813.jpg"))->doc_title,
              "Hill Road 3 - Interior View");
}

TEST_F(Assignment, ASinglePdfMayFormADocumentButNotTogetherWithAnImage) {
    add("IMG_1.jpg");
    add("Scan.PDF", PDF);
    Vorirero& v = scan();
    const std::int64_t image = id_of("IMG_1.jpg");
    const std::int64_t pdf = id_of("Scan.PDF");
    // Only PDF ids come back; the image and the unknown id 99999 are both dropped.
    EXPECT_THAT(v.pdf_media_ids({image, pdf, 99999}), ElementsAre(pdf));
    // Names and document count are kept, to show the refused call leaves both unchanged.
    const auto before = entry_names(folder());
    const std::size_t docs_before = doc_count();

    // Mixing a PDF with an image is refused outright: one error line, no renames, no document.
    EXPECT_FALSE(v.assign_media_to_doc({image, pdf}, 812, "VE", true));
    EXPECT_THAT(lines_,
                ElementsAre(Pair("A PDF must be the only media file in its document.", "error")));
    EXPECT_EQ(entry_names(folder()), before);
    EXPECT_EQ(doc_count(), docs_before);
    // The PDF's row still has no document after the refusal.
    EXPECT_FALSE(v.get_media(pdf)->doc_item_id);

    // Alone, the PDF is accepted; with no named file in the folder it gets index 0001 and a
    // lower-case extension.
    ASSERT_TRUE(v.assign_media_to_doc({pdf}, 812, "VE", true));
    EXPECT_EQ(v.get_media(pdf)->filename, "12_Elm_Street-0001p0001-VE-OP812.pdf");
}

TEST_F(Assignment, ATakenTargetNameIsNeverOverwrittenAndALongIndexIsWrittenWhole) {
    // Index 9999 is taken, so the next index needs five digits and must not be cut to four.
    add("12_Elm_Street-9999p0001-VE-OP812.jpg");
    add("IMG_1.jpg");
    add("IMG_2.jpg");
    Vorirero& v = scan();
    const std::int64_t first = id_of("IMG_1.jpg");
    const std::int64_t second = id_of("IMG_2.jpg");
    // Put there behind the scan's back, so the batch does not know it.
    copy_media_fixture("jpeg-grey.jpg", folder() / "12_Elm_Street-10000p0001-VE-OP812.jpg");
    // The snapshot includes the stray file, so the comparison below also shows it was not
    // overwritten.
    const auto before = file_contents(batch_ / "media");

    // Per-file mode: IMG_1 aims at index 10000, whose name is taken on disk, and IMG_2 goes on to
    // 10001.
    ASSERT_TRUE(v.assign_media_to_doc({first, second}, 812, "VE", false));

    // Exactly three lines: the failed rename, the good one, and the closing summary.
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].second, "error");
    EXPECT_THAT(lines_[0].first, ::testing::StartsWith("  Rename failed for IMG_1.jpg: "));
    EXPECT_EQ(lines_[1], Line("  IMG_2.jpg -> 12_Elm_Street-10001p0001-VE-OP812.jpg", "info"));
    // The failure is named once more at the end, where the caller's outcome is decided.
    EXPECT_EQ(lines_[2],
              Line("Renames failed for 1 file(s), which keep their old names: IMG_1.jpg", "error"));
    // write_failures counts the files whose rename failed, here one.
    EXPECT_EQ(v.write_failures(), 1);
    EXPECT_EQ(file_contents(batch_ / "media"), before);
    // The failed file's row keeps its old filename and filepath, matching the file still on disk.
    EXPECT_EQ(v.get_media(first)->filename, "IMG_1.jpg");
    EXPECT_EQ(v.get_media(first)->filepath, (fs::path("media") / FOLDER / "IMG_1.jpg").string());
    EXPECT_EQ(v.get_media(second)->filename, "12_Elm_Street-10001p0001-VE-OP812.jpg");
    // The five-digit index reaches the document id whole.
    EXPECT_EQ(doc_of(second)->batch_doc_id, "QRB260430F3-12_Elm_Street-10001-VE");
    EXPECT_TRUE(fs::exists(folder() / "IMG_1.jpg"));
}

TEST_F(Assignment, RefusalsAreLoggedAndWriteNothing) {
    add("12_Elm_Street-0001p0001-VE-OP812.jpg");
    add("IMG_1.jpg");
    Vorirero& v = scan();
    // One file already has a place and type in its name; the other has neither.
    const std::int64_t named = id_of("12_Elm_Street-0001p0001-VE-OP812.jpg");
    const std::int64_t bare = id_of("IMG_1.jpg");
    struct Case {
        const char* what;
        std::vector<std::int64_t> ids;
        std::optional<std::int64_t> place;
        std::optional<std::string> type;
        std::string line;
    };
    // Each case must be refused before anything is written: 814 belongs to item set 999 only, 4040
    // is never served, and in the last two the bare file comes first, which is the file place or
    // type would be read from.
    const Case cases[] = {
        {"place listed for another folder",
         {bare},
         814,
         "VE",
         "Place_ID is not associated with this folder in QUARN."},
        {"place the catalog does not know",
         {bare},
         4040,
         "VE",
         "Place validation failed: Not found"},
        {"no type given, first file without document",
         {bare, named},
         812,
         std::nullopt,
         "Cannot determine doc type \u2014 first file has no existing document."},
        {"no place given, first file without place",
         {bare, named},
         std::nullopt,
         "VE",
         "Cannot determine place \u2014 first file has no existing place."},
    };
    // Taken once, since every case must leave bytes, names and document count as they were.
    const auto before = file_contents(batch_ / "media");
    const auto names = entry_names(folder());
    const std::size_t docs = doc_count();
    for (const Case& c : cases) {
        // Cleared per case so each case's single line is checked on its own.
        lines_.clear();
        EXPECT_FALSE(v.assign_media_to_doc(c.ids, c.place, c.type, true)) << c.what;
        ASSERT_EQ(lines_.size(), 1u) << c.what;
        // Only the start of the message is fixed; StartsWith leaves room for the rest.
        EXPECT_THAT(lines_[0].first, ::testing::StartsWith(c.line)) << c.what;
        EXPECT_EQ(lines_[0].second, "error") << c.what;
        EXPECT_EQ(entry_names(folder()), names) << c.what;
        EXPECT_EQ(doc_count(), docs) << c.what;
    }
    EXPECT_EQ(file_contents(batch_ / "media"), before);
    lines_.clear();
    // An id with no media row is refused without any log line.
    EXPECT_FALSE(v.assign_media_to_doc({123456}, 812, "VE", true));
    EXPECT_THAT(lines_, IsEmpty());
}

// Built on a path inside an empty temporary folder, so there is no batch; both calls answer
// without error.
TEST(AssignmentNoBatch, AnswersFalseAndEmptyWithoutABatch) {
    TempDir tmp;
    Vorirero v(tmp / "QRB260430-None", {});
    EXPECT_FALSE(v.assign_media_to_doc({1}, std::nullopt, "VE", true));
    EXPECT_THAT(v.pdf_media_ids({1}), IsEmpty());
}

}  // namespace
