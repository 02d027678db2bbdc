/*
 * Tests the document and media parts of BatchDB on a fresh DbTest database. They cover inserting
 * documents with a doc-type lookup, per-folder document indexes, page counts and earliest capture
 * dates, page renumbering in byte order, storing media fields, assigning files to documents, and
 * per-folder deletion and listing. Each test writes its folder rows first, because documents and
 * media refer to them and an unknown folder makes insert_media throw DbError. RawDb is used only
 * to put a file into a readiness or notes state that the repository does not write itself.
 */
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;

// Reduces a listing to its filenames so that order can be checked in one assertion; a file without
// a name shows as "?".
std::vector<std::string> names_of(const std::vector<MediaWithDoc>& media) {
    std::vector<std::string> out;
    for (const auto& m : media) out.push_back(m.filename.value_or("?"));
    return out;
}

TEST_F(DbTest, InsertDocLooksUpTheTypeDescription) {
    add_folder(300);
    struct Case {
        std::optional<std::string> code;
        const char* description;
    };
    // Known codes map to their descriptions. An unknown code ("XY"), an empty code and no code at
    // all each give "Uncategorized", while the stored code stays exactly as it was given.
    const std::vector<Case> cases{
        {"VE", "Exterior View"}, {"DM", "Demolition Memo"},       {"XY", "Uncategorized"},
        {"", "Uncategorized"},   {std::nullopt, "Uncategorized"},
    };
    // Each insert takes the next sequence, 1 to 5, in folder 300. The same batch_doc_id is reused
    // every time and every insert still succeeds.
    std::int64_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.value_or("(none)"));
        const auto id = db.insert_doc({.folder_doc_sequence = ++sequence,
                                       .item_set_id = 300,
                                       .doc_title = "Elm House - Exterior View",
                                       .doc_type_code = c.code,
                                       .batch_doc_id = "QRB260430F1-elm-0001-VE"});
        const auto doc = db.get_doc(id);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->doc_type_description, c.description);
        EXPECT_EQ(doc->doc_type_code, c.code);
        // The remaining asserts check the defaults of a new document: zero pages, no place, no
        // accepted date, and empty notes.
        EXPECT_EQ(doc->num_pages, 0);
        EXPECT_EQ(doc->place_item_id, std::nullopt);
        EXPECT_EQ(doc->date_accepted, std::nullopt);
        EXPECT_EQ(doc->notes, "");
    }
}

TEST_F(DbTest, NextDocIndexFollowsTheLargestIndexOfTheFolder) {
    add_folder(300);
    add_folder(301);
    // A folder with no documents starts at index 1.
    EXPECT_EQ(db.next_doc_index(300), 1);
    for (std::int64_t sequence : {1, 7, 2}) add_doc(300, sequence);
    add_doc(301, 40);
    // The result is the largest sequence in the folder plus one: folder 300 holds 1, 7 and 2, so 7
    // + 1 = 8. Folder 301's 40 does not count.
    EXPECT_EQ(db.next_doc_index(300), 8);
    EXPECT_EQ(db.next_doc_index(std::nullopt), 1);
    // The documents come back sorted by sequence: inserted as 1, 7, 2 and returned as 1, 2, 7.
    const auto docs = db.get_docs_for_folder(300);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].folder_doc_sequence, 1);
    EXPECT_EQ(docs[2].folder_doc_sequence, 7);
}

TEST_F(DbTest, IncrementDocPagesAddsPagesAndKeepsTheEarliestCaptureDate) {
    add_folder(300);
    const auto doc = add_doc(300, 1);
    // Two calls with a count of 3 give 6 pages. With no date given, date_accepted stays null.
    db.increment_doc_pages(doc, std::nullopt, 3);
    db.increment_doc_pages(doc, std::nullopt, 3);
    EXPECT_EQ(db.get_doc(doc)->num_pages, 6);
    EXPECT_EQ(db.get_doc(doc)->date_accepted, std::nullopt);

    // Each pair is the date passed and the date expected afterwards. An earlier date replaces the
    // stored one and a later one is ignored, so 2024-06-01 leaves 2024-04-30. An empty or missing
    // date leaves the stored date unchanged.
    const std::vector<std::pair<std::optional<std::string>, std::string>> steps{
        {"2024-05-02", "2024-05-02"}, {"2024-04-30", "2024-04-30"}, {"2024-06-01", "2024-04-30"},
        {"", "2024-04-30"},           {std::nullopt, "2024-04-30"},
    };
    for (const auto& [date, expected] : steps) {
        db.increment_doc_pages(doc, date);
        EXPECT_EQ(db.get_doc(doc)->date_accepted, expected) << date.value_or("(none)");
    }
    // The five calls without a count each add one page: 6 + 5 = 11.
    EXPECT_EQ(db.get_doc(doc)->num_pages, 11);
    // An unknown document id makes no error and creates no row.
    db.increment_doc_pages(doc + 100, "2020-01-01");  // no such document
    EXPECT_EQ(db.get_doc(doc + 100), std::nullopt);
}

TEST_F(DbTest, RenumberDocPagesByteOrderAndPdfPageCounts) {
    add_folder(300);
    const auto images = add_doc(300, 1);
    const auto b = add_media(300, "b.tif", images);
    const auto a = add_media(300, "a.tif", images);
    const auto upper_a = add_media(300, "A.tif", images);
    const auto pdf_doc = add_doc(300, 2);
    const auto pdf = db.insert_media({.doc_item_id = pdf_doc,
                                      .item_set_id = 300,
                                      .filename = "report.pdf",
                                      .filepath = "media/x/report.pdf",
                                      .page_num = 9,
                                      .pdf_pages = 12});
    const auto empty = add_doc(300, 3);
    db.increment_doc_pages(empty, std::nullopt, 4);

    // Renumbering orders a document's files by filename bytes. "A.tif" (uppercase sorts first),
    // then "a.tif", then "b.tif" get pages 1, 2 and 3, and the page count becomes 3. For the PDF,
    // page 9 becomes 1 and num_pages takes its pdf_pages of 12. A document with no files goes from
    // 4 pages back to 0.
    for (const auto doc : {images, pdf_doc, empty}) db.renumber_doc_pages(doc);
    EXPECT_EQ(db.get_media(upper_a)->page_num, 1);
    EXPECT_EQ(db.get_media(a)->page_num, 2);
    EXPECT_EQ(db.get_media(b)->page_num, 3);
    EXPECT_EQ(db.get_doc(images)->num_pages, 3);
    EXPECT_EQ(db.get_media(pdf)->page_num, 1);
    EXPECT_EQ(db.get_doc(pdf_doc)->num_pages, 12);
    EXPECT_EQ(db.get_doc(empty)->num_pages, 0);
}

// A file written with every field must read back equal to a Media holding the same values and its
// new id. A file written with only the helper's fields shows the defaults: page 0, empty issue
// texts, both flags false, and null ids and pdf_pages.
TEST_F(DbTest, InsertMediaStoresAllSeventeenValuesAndTheDefaults) {
    add_folder(300);
    db.upsert_place(7);
    const auto doc = add_doc(300, 9, 7);
    const NewMedia full{.doc_item_id = doc,
                        .item_set_id = 300,
                        .filename = "Elm_St-0009p0001-VE-OP7.tif",
                        .batch_media_id = "QRB260430F1-Elm_St-0009p0001-VE",
                        .filepath = "media/F1-elm-OF300/Elm_St-0009p0001-VE-OP7.tif",
                        .page_num = 1,
                        .capture_date = "2024-05-02",
                        .file_size_mb = 12.5,
                        .pixel_width = 4000,
                        .pixel_height = 3000,
                        .format = "TIFF",
                        .format_issues = "a|b",
                        .repair_issues = "Flatten, Check MBs",
                        .ready = true,
                        .filename_issues = "x",
                        .name_ready = true,
                        .pdf_pages = 2};
    const auto id = db.insert_media(full);
    const Media expected{.media_id = id,
                         .doc_item_id = doc,
                         .item_set_id = 300,
                         .filename = full.filename,
                         .batch_media_id = full.batch_media_id,
                         .filepath = full.filepath,
                         .page_num = 1,
                         .capture_date = "2024-05-02",
                         .file_size_mb = 12.5,
                         .pixel_width = 4000,
                         .pixel_height = 3000,
                         .format = "TIFF",
                         .format_issues = "a|b",
                         .repair_issues = "Flatten, Check MBs",
                         .ready = true,
                         .filename_issues = "x",
                         .name_ready = true,
                         .pdf_pages = 2};
    EXPECT_EQ(db.get_media(id), expected);

    const auto bare = db.get_media(add_media(300, "plain.jpg"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->page_num, 0);
    EXPECT_EQ(bare->batch_media_id, std::nullopt);
    EXPECT_EQ(bare->format_issues, "");
    EXPECT_EQ(bare->repair_issues, "");
    EXPECT_EQ(bare->filename_issues, "");
    EXPECT_EQ(bare->ready, false);
    EXPECT_EQ(bare->name_ready, false);
    EXPECT_EQ(bare->pdf_pages, std::nullopt);

    // A document or folder that does not exist makes insert_media throw DbError rather than store
    // an orphan row.
    EXPECT_THROW(add_media(300, "orphan.tif", doc + 100), DbError);  // no such document
    EXPECT_THROW(add_media(999, "orphan.tif"), DbError);             // no such folder
}

TEST_F(DbTest, AssignMediaToDocDropsOnlyTheDocTypeNote) {
    add_folder(300);
    const auto doc = add_doc(300, 1);
    struct Case {
        std::optional<std::string> notes;
        std::string expected;
    };
    // assign_media_to_doc removes only the note "Needs Doc Type" from a list joined by ", " and
    // keeps the others in order. A NULL notes value comes back as "". With " ," before the next
    // note, the whole text is kept unchanged.
    const std::vector<Case> cases{
        {"Place_ID is not associated with this folder in QUARN., Needs Doc Type",
         "Place_ID is not associated with this folder in QUARN."},
        {"Needs Doc Type", ""},
        {"A, Needs Doc Type, B", "A, B"},
        {"Needs Doc Type ,A", "Needs Doc Type ,A"},  // only an exact ", " separates notes
        {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notes.value_or("(null)"));
        const auto id = add_media(300, "f.tif");
        // Writes the starting state directly: ready = 0 plus the case's notes, quoted with single
        // quotes or as NULL. None of the case texts contains a quote.
        RawDb raw(path);
        raw.exec("UPDATE quarn_media SET ready = 0, filename_issues = " +
                 (c.notes ? "'" + *c.notes + "'" : std::string("NULL")) +
                 " WHERE media_id = " + std::to_string(id));
        db.assign_media_to_doc(id, doc, 2, "QRB260430F1-elm-0001p0002-VE");
        const auto m = db.get_media(id);
        EXPECT_EQ(m->filename_issues, c.expected);
        EXPECT_EQ(m->doc_item_id, doc);
        EXPECT_EQ(m->page_num, 2);
        EXPECT_EQ(m->batch_media_id, "QRB260430F1-elm-0001p0002-VE");
        // Assigning sets name_ready to true but leaves ready at the 0 written above.
        EXPECT_EQ(m->name_ready, true);
        EXPECT_EQ(m->ready, false);
    }
    const auto id = add_media(300, "g.tif");
    // Without a batch id argument, batch_media_id stays null.
    db.assign_media_to_doc(id, doc, 1);
    EXPECT_EQ(db.get_media(id)->batch_media_id, std::nullopt);
    // An unknown media id makes no error and creates no row.
    db.assign_media_to_doc(id + 100, doc, 1);  // no such file: nothing happens
    EXPECT_EQ(db.get_media(id + 100), std::nullopt);
}

TEST_F(DbTest, StatusAndFilenameUpdates) {
    add_folder(300);
    const auto id = add_media(300, "IMG_0001.tif");
    db.set_media_status(id, true, "Needs Doc Type");
    db.update_media_filename(id, "Elm-0001p0001.tif", "media/F1/Elm-0001p0001.tif");
    auto m = db.get_media(id);
    EXPECT_EQ(m->ready, true);
    EXPECT_EQ(m->filename_issues, "Needs Doc Type");
    EXPECT_EQ(m->filename, "Elm-0001p0001.tif");
    EXPECT_EQ(m->filepath, "media/F1/Elm-0001p0001.tif");
    // Calling set_media_status without an issues argument clears the stored "Needs Doc Type" to
    // "".
    db.set_media_status(id, false);
    EXPECT_EQ(db.get_media(id)->filename_issues, "");
}

TEST_F(DbTest, DeleteFolderRecordsTouchesOnlyThatFolder) {
    add_folder(300);
    add_folder(301);
    db.upsert_place(7);
    add_media(300, "a.tif", add_doc(300, 1, 7));
    add_media(301, "b.tif", add_doc(301, 1, 7));
    // Only folder 300's documents and files go. The folder rows and the shared place stay, so the
    // stats still count 2 folders and 1 place.
    db.delete_folder_records(300);
    EXPECT_TRUE(db.get_media_for_folder(300).empty());
    EXPECT_TRUE(db.get_docs_for_folder(300).empty());
    EXPECT_EQ(db.get_media_for_folder(301).size(), 1u);
    EXPECT_EQ(db.get_docs_for_folder(301).size(), 1u);
    EXPECT_EQ(db.count_batch_stats(),
              (BatchStats{.folders = 2, .places = 1, .documents = 1, .media = 1}));
}

TEST_F(DbTest, MediaForFolderInByteOrderWithItsDocumentColumns) {
    add_folder(300);
    add_folder(301);
    const auto doc = db.insert_doc({.folder_doc_sequence = 9,
                                    .item_set_id = 300,
                                    .doc_title = "Elm",
                                    .doc_type_code = "VE",
                                    .batch_doc_id = "D9"});
    db.increment_doc_pages(doc, std::nullopt, 2);
    add_media(300, "Elm_St-0010p0001-VE-OP5.tif", doc);
    add_media(300, "apple.tif");
    add_media(300, "Zebra.tif");
    add_media(300, "Elm_St-0009p0001-VE-OP5.tif", doc);
    add_media(301, "Aardvark.tif");

    const auto media = db.get_media_for_folder(300);
    // Filenames sort by bytes, so "Elm…" and "Zebra" (uppercase) come before "apple", and "0009"
    // before "0010". Folder 301's file is left out, and an unknown folder gives an empty list.
    EXPECT_EQ(names_of(media),
              (std::vector<std::string>{"Elm_St-0009p0001-VE-OP5.tif",
                                        "Elm_St-0010p0001-VE-OP5.tif", "Zebra.tif", "apple.tif"}));
    EXPECT_EQ(media[0].doc_type_code, "VE");
    EXPECT_EQ(media[0].num_pages, 2);
    // A file in no document gets null document columns rather than defaults.
    EXPECT_EQ(media[3].doc_type_code, std::nullopt);  // in no document
    EXPECT_EQ(media[3].num_pages, std::nullopt);
    EXPECT_TRUE(db.get_media_for_folder(999).empty());
}

}  // namespace
}  // namespace tollbeck
