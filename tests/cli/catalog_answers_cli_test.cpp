// Odd catalog answers and odd place texts through real scans with tollbeck-batch: every file is
// still registered, the operator is told the truth about the catalog, and a second scan of an
// unchanged batch changes no name and no row.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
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
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;

namespace {

constexpr const char* JPEG = "jpeg-rgb-no-exif.jpg";
constexpr const char* UNVERIFIED = "Place ID 555 could not be verified (Omeka unreachable).";

// What a scan leaves in the database, without the keys that every scan draws afresh.
struct Snapshot {
    std::vector<Folder> folders;
    std::vector<Doc> docs;
    std::map<std::string, MediaWithDoc> media;  // by file name
    bool operator==(const Snapshot&) const = default;
};

class CatalogAnswersCli : public tollbeck::testing::BatchFolderTest {
protected:
    CatalogAnswersCli() {
        serve(folder_resource_json(300, "Smith House"));
        serve(folder_resource_json(301, "Oak Hall"));
        serve(place_resource_json(196223, "12 Main Street", {300, 301}));
    }

    ProgramResult scan() { return batch({"scan"}); }

    Snapshot snapshot() const {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        Snapshot s;
        s.folders = db.get_folders();
        for (const Folder& f : s.folders) {
            if (!f.item_set_id) continue;
            for (Doc d : db.get_docs_for_folder(*f.item_set_id)) {
                d.doc_item_id.reset();
                s.docs.push_back(d);
            }
            for (MediaWithDoc m : db.get_media_for_folder(*f.item_set_id)) {
                m.media_id.reset();
                m.doc_item_id.reset();
                s.media.emplace(m.filename.value_or(""), m);
            }
        }
        db.close();
        return s;
    }

    bool folder_cached(std::int64_t item_set_id) const {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        const bool cached = db.get_folder_cache(item_set_id).has_value();
        db.close();
        return cached;
    }
};

// Place 555 answers oddly in every case, and the folder that holds it as well where the fault
// is the server's. A later folder with a good place shows that the scan went on.
TEST_F(CatalogAnswersCli, OddAnswersNeverStopTheScanNorCallAnOutageAWrongIdentifier) {
    using Catalog = tollbeck::fake_catalog::FakeCatalog;
    struct Case {
        const char* what;
        std::function<void(Catalog&, std::int64_t id)> fault;
        bool folder_too;  // the same fault for item set 300
        std::string place_note;
    };
    const std::string no_properties = "Place ID 555 has no properties in Omeka.";
    const Case cases[] = {
        // No resource of the id asked: the answer says nothing about the place.
        {"a count of 1 over an empty array",
         [](Catalog& c, std::int64_t id) { c.send_count_text(id, "1"); }, false, UNVERIFIED},
        {"an item without any value",
         [this](Catalog&, std::int64_t id) {
             serve(fmt::format(
                 R"({{"@type":"o:Item","o:id":{},"o:resource_template":{{"o:id":4}}}})", id));
         },
         false, no_properties},
        {"status 500", [](Catalog& c, std::int64_t id) { c.fail_with_status(id, 500); }, true,
         UNVERIFIED},
        {"status 503", [](Catalog& c, std::int64_t id) { c.fail_with_status(id, 503); }, true,
         UNVERIFIED},
        {"status 404 of a wrong address",
         [](Catalog& c, std::int64_t id) { c.fail_with_status(id, 404); }, true, UNVERIFIED},
        {"a broken body quoting Valid",
         [](Catalog& c, std::int64_t id) { c.send_body(id, R"(["Valid)"); }, true, UNVERIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(batch_);
        fs::create_directories(batch_ / "media");
        server_.catalog().clear_faults();
        c.fault(server_.catalog(), 555);
        if (c.folder_too) c.fault(server_.catalog(), 300);
        const fs::path first = media("F1-Smith_House-OF300");
        copy_media_fixture(JPEG, first / "Elm-1-VE-OP555.jpg");
        copy_media_fixture(JPEG, media("F2-Oak_Hall-OF301") / "Oak-1-VE-OP196223.jpg");
        const auto contents = file_contents(batch_ / "media");

        const ProgramResult result = scan();
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("    " + c.place_note + " ("));
        EXPECT_THAT(result.out, Not(HasSubstr("does not exist in Omeka")));
        EXPECT_THAT(result.out, Not(HasSubstr("Not found")));
        EXPECT_EQ(file_contents(batch_ / "media"), contents);
        EXPECT_EQ(entry_names(first), std::vector<std::string>{"Elm-1-VE-OP555.jpg"});
        EXPECT_EQ(entry_names(media("F2-Oak_Hall-OF301")),
                  std::vector<std::string>{"12_Main_Street-0001p0001-VE-OP196223.jpg"});

        const Snapshot s = snapshot();
        ASSERT_EQ(s.folders.size(), 2u);
        EXPECT_EQ(s.folders[0].name_ready, !c.folder_too);
        EXPECT_EQ(folder_cached(300), !c.folder_too);
        if (c.folder_too) {
            EXPECT_THAT(result.out, HasSubstr("  Folder ID 300: ERROR: "));
            EXPECT_EQ(s.folders[0].quarn_folder_name, "Smith_House") << "not an empty title";
        }
        ASSERT_TRUE(s.media.contains("Elm-1-VE-OP555.jpg"));
        const MediaWithDoc& odd = s.media.at("Elm-1-VE-OP555.jpg");
        EXPECT_EQ(odd.filename_issues, c.place_note);
        EXPECT_EQ(odd.ready, false);
        ASSERT_EQ(s.docs.size(), 2u);
        EXPECT_EQ(s.docs[0].place_item_id, std::nullopt);
        EXPECT_EQ(s.media.at("12_Main_Street-0001p0001-VE-OP196223.jpg").ready, true);

        const ProgramResult again = scan();
        ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(snapshot(), s);
        EXPECT_EQ(file_contents(batch_ / "media"), contents);
    }
}

// A place text with nothing left after the slug rule names its files by the place id; an
// accented one loses its accents as before. Either way the names read back on the next scan.
TEST_F(CatalogAnswersCli, PlaceTextsWithoutAsciiGiveNamesThatStayReady) {
    serve(place_resource_json(601, "???", {300}));
    serve(place_resource_json(602, "\u6771\u4eac", {300}));
    serve(place_resource_json(603, "..", {300}));
    serve(place_resource_json(604, "Caf\u00e9 Rouge", {300}));
    const fs::path folder = media("F1-Smith_House-OF300");
    copy_media_fixture(JPEG, folder / "A-1-VE-OP601.jpg");
    copy_media_fixture(JPEG, folder / "\u6771\u4eac-2-VI-OP602.jpg");
    copy_media_fixture(JPEG, folder / "C-3-VE-OP603.jpg");
    copy_media_fixture(JPEG, folder / "Cafe-4-VE-OP604.jpg");
    const auto contents = file_contents(batch_ / "media");
    // The non-ASCII name sorts last, so it opens the fourth document.
    const std::vector<std::string> canonical{
        "Caf_Rouge-0003p0001-VE-OP604.jpg",
        "Place_601-0001p0001-VE-OP601.jpg",
        "Place_602-0004p0001-VI-OP602.jpg",
        "Place_603-0002p0001-VE-OP603.jpg",
    };

    const ProgramResult first = scan();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(entry_names(folder), canonical);
    const Snapshot after_first = snapshot();
    for (const std::string& name : canonical) {
        ASSERT_TRUE(after_first.media.contains(name)) << name;
        EXPECT_EQ(after_first.media.at(name).ready, true) << name;
    }
    EXPECT_EQ(after_first.media.at("Place_602-0004p0001-VI-OP602.jpg").batch_media_id,
              "QRB260430F1-Place_602-0004p0001-VI");
    EXPECT_EQ(after_first.docs.at(3).doc_title, "\u6771\u4eac - Interior View");

    const ProgramResult second = scan();
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(second.out, Not(HasSubstr("->")));
    EXPECT_EQ(entry_names(folder), canonical);
    EXPECT_EQ(snapshot(), after_first);
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
}

// A folder whose canonical name cannot be given keeps its name and is not name-ready, as a file
// is; the batch cannot be exported under it.
TEST_F(CatalogAnswersCli, AFolderWhoseRenameFailedIsNotNameReady) {
    serve(folder_resource_json(302, std::string(300, 'Y')));
    serve(place_resource_json(196223, "12 Main Street", {302}));
    copy_media_fixture(JPEG, media("F1-Long-OF302") / "Elm-1-VE-OP196223.jpg");

    // The scan ran to its end, but a rename failed: that is a failure of the command.
    const ProgramResult result = scan();
    ASSERT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("  Rename failed: File name too long"));
    const Snapshot s = snapshot();
    ASSERT_EQ(s.folders.size(), 1u);
    EXPECT_EQ(s.folders[0].os_folder_name, "F1-Long-OF302");
    EXPECT_EQ(s.folders[0].name_ready, false);
    EXPECT_THAT(s.folders[0].notes.value_or(""), HasSubstr("Rename failed: File name too long"));
    EXPECT_EQ(s.folders[0].media_ready, true);

    const ProgramResult exported = batch({"export"});
    EXPECT_THAT(exported.out, HasSubstr("Batch is not Ready"));
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "folder.csv"));
}

// "." and other paths that name the batch folder only through the working directory.
TEST_F(CatalogAnswersCli, ABatchGivenRelativeToTheWorkingDirectoryIsOpened) {
    copy_media_fixture(JPEG, media("F1-Smith_House-OF300") / "Elm-1-VE-OP196223.jpg");
    const std::string name = batch_.filename().string();
    for (const std::string& path :
         std::vector<std::string>{".", "./", "../" + name + "/.", "media/.."}) {
        SCOPED_TRACE(path);
        // env -C runs the program in the batch folder.
        const ProgramResult result = tollbeck::testing::run_program(
            "/usr/bin/env",
            {"-C", batch_.string(), (tollbeck::testing::bin_dir() / "tollbeck-batch").string(),
             path, "status"},
            {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("Batch:   QRB260430"));
    }
}

}  // namespace
