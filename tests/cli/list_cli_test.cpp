// What a script reads of a batch through the real tollbeck-batch program: `list` with its
// filters, one line per file, and `list --json` and `status --json`, parsed by Python's json
// module and checked against the batch database by Python's sqlite3 module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::run_program;
using tollbeck::testing::write_file;

namespace {

// The trailing numbers OF300 and OF301 match the item sets served in the fixture and used with
// --folder below.
const std::string ELM = "F3-Elm_Folder-OF300";
const std::string OAK = "F4-Oak_Folder-OF301";
// A name with a tab and a terminal escape: a line of `list` must stay one line.
const std::string ODD = "scan\t7\x1b[2J.jpg";

// Checks a document of `list --json` or `status --json` against the database; prints what
// differs and exits 1, or exits 0.
constexpr const char* CHECK_JSON = R"PY(
import json, sqlite3, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
db = sqlite3.connect(sys.argv[2])
kind, folder, not_ready = sys.argv[3], sys.argv[4], sys.argv[5] == "1"
bad = []
def check(what, got, want):
    if got != want: bad.append(f"{what}: {got!r} != {want!r}")
(bid, name, ready), = db.execute("SELECT batch_id, name, ready FROM quarn_batch")
check("batch", list(doc["batch"].keys()), ["id", "name", "path", "ready"])
check("batch id", doc["batch"]["id"], bid)
check("batch name", doc["batch"]["name"], name)
check("batch ready", doc["batch"]["ready"], bool(ready))
check("count keys", list(doc["counts"].keys()),
      ["folders", "places", "documents", "media", "not_ready_media", "rejects", "repaired"])
for key, table in [("folders", "quarn_folder"), ("places", "quarn_place"),
                   ("documents", "quarn_doc"), ("media", "quarn_media")]:
    check(key, doc["counts"][key], db.execute(f"SELECT count(*) FROM {table}").fetchone()[0])
check("not ready", doc["counts"]["not_ready_media"],
      db.execute("SELECT count(*) FROM quarn_media WHERE ready = 0").fetchone()[0])
folders = {f["name"]: f for f in doc["folders"]}
rows = db.execute("SELECT os_folder_name, item_set_id, name_ready, media_ready, notes"
                  " FROM quarn_folder").fetchall()
if folder != "":
    rows = [r for r in rows if r[1] == int(folder)]
check("folder names", sorted(folders), sorted(r[0] for r in rows))
for os_name, item_set, name_ready, media_ready, notes in rows:
    f = folders.get(os_name, {})
    check(os_name + " keys", list(f.keys()), ["item_set_id", "number", "batch_folder_id", "name",
          "title", "ready", "name_ready", "media_ready", "notes", "actions"])
    check(os_name + " item set", f.get("item_set_id"), item_set)
    check(os_name + " ready", f.get("ready"), bool(name_ready and media_ready))
    check(os_name + " notes", f.get("notes"), [n for n in (notes or "").split(", ") if n])
if kind == "list":
    sql = ("SELECT m.media_id, m.filename, m.ready, m.item_set_id, f.os_folder_name,"
           " m.batch_media_id, m.doc_item_id FROM quarn_media m"
           " JOIN quarn_folder f ON f.item_set_id = m.item_set_id WHERE 1")
    if folder != "": sql += " AND m.item_set_id = " + str(int(folder))
    if not_ready: sql += " AND m.ready = 0"
    want = {r[0]: r for r in db.execute(sql)}
    files = {f["media_id"]: f for f in doc["files"]}
    check("media ids", sorted(files), sorted(want))
    for media_id, (_, filename, ready, item_set, os_name, bmid, doc_id) in want.items():
        f = files.get(media_id, {})
        check(f"{media_id} name", f.get("name"), filename)
        check(f"{media_id} ready", f.get("ready"), bool(ready))
        check(f"{media_id} folder", (f.get("item_set_id"), f.get("folder")), (item_set, os_name))
        check(f"{media_id} ids", (f.get("batch_media_id"), f.get("doc_item_id")), (bmid, doc_id))
        check(f"{media_id} actions", bool(f.get("actions")), not ready)
else:
    check("no files in status", "files" in doc, False)
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";

// Each test starts from a scanned batch: three files in the Elm folder and one in the Oak folder.
class ListCli : public tollbeck::testing::BatchFolderTest {
protected:
    ListCli() {
        serve(folder_resource_json(300, "Elm Folder"));
        serve(folder_resource_json(301, "Oak Folder"));
        // Each place is linked to the item set of its own folder.
        serve(place_resource_json(812, "12 Elm Street", {300}));
        serve(place_resource_json(815, "3 Oak Lane", {301}));
        // Gives the Elm folder three outcomes for list to show: this ready RGB file, a CMYK file
        // that must be rejected, and ODD, whose name lacks a place.
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
        copy_media_fixture("jpeg-cmyk-adobe.jpg", media(ELM) / "12_Elm_Street-2-VE-OP812.jpg");
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / ODD);
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
        // The scan fills the batch database that check_json compares against; EXPECT rather than
        // ASSERT lets the constructor finish on failure.
        const ProgramResult scan = batch({"scan"});
        EXPECT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    }

    // The document on standard output, checked by Python against the database.
    void check_json(const std::vector<std::string>& args, const std::string& kind,
                    const std::string& folder, bool not_ready) const {
        const ProgramResult result = batch(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The log lines of the opening went to standard error, the document alone to output.
        EXPECT_THAT(result.err, HasSubstr("opened"));
        const fs::path json = tmp_ / "out.json";
        // The JSON is written to a file because the script opens its first argument as a path.
        write_file(json, result.out);
        // Arguments for the script: the document, the database, the kind ("list" or "status"), the
        // item set id or "" for all folders, and "1" or "0" for the not-ready filter. The script
        // checks the batch, the counts, each folder and, for list, each file's fields, then exits
        // 1 and prints the differences if any field disagrees.
        const ProgramResult python =
            run_program("/usr/bin/python3", {"-c", CHECK_JSON, json.string(),
                                             (batch_ / "catalog" / "batch_db.sqlite").string(),
                                             kind, folder, not_ready ? "1" : "0"});
        // Prints the script's differences together with the document that caused them.
        EXPECT_EQ(python.exit_code, 0) << python.out << python.err << result.out;
    }
};

TEST_F(ListCli, JsonOfListAndStatusMatchesTheDatabase) {
    check_json({"status", "--json"}, "status", "", false);
    check_json({"list", "--json"}, "list", "", false);
    check_json({"list", "--json", "--not-ready"}, "list", "", true);
    check_json({"list", "--folder", "301", "--json"}, "list", "301", false);
    // The options are given in both orders, so their position does not change the filters.
    check_json({"list", "--not-ready", "--folder", "300", "--json"}, "list", "300", true);
}

TEST_F(ListCli, ListPrintsOneLinePerFileWithItsActions) {
    const ProgramResult all = batch({"list"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    std::vector<std::string> lines;
    std::istringstream in(all.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Four lines, one for each file in the batch.
    ASSERT_EQ(lines.size(), 4U) << all.out;
    // Returns the first line containing part, or an empty string, so a missing line fails the
    // matcher instead of dereferencing end.
    const auto line_of = [&lines](const std::string& part) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
        return found == lines.end() ? std::string() : *found;
    };
    // Fields by tabs: id, folder, name, readiness, notes, actions.
    EXPECT_THAT(line_of("12_Elm_Street-0001p0001"),
                ::testing::MatchesRegex("[0-9]+\t" + ELM +
                                        "\t12_Elm_Street-0001p0001-VE-OP812\\.jpg\tready\t\t"));
    EXPECT_THAT(line_of("12_Elm_Street-0002p0001"),
                HasSubstr("\tnot ready\tCMYK JPEGs are not accepted: ink values have no single "
                          "conversion to RGB\tReject: move the file to rejects/"));
    // The tab and the escape byte are written out as \t and \x1b, so the line keeps its six fields
    // and no control byte reaches the terminal.
    EXPECT_THAT(line_of("scan"), HasSubstr("\tscan\\t7\\x1b[2J.jpg\tnot ready\tName not in ready "
                                           "format\tAssign a place and a document type"));
    // Folders in number order.
    EXPECT_THAT(lines.back(), HasSubstr("\t" + OAK + "\t"));

    const ProgramResult not_ready = batch({"list", "--not-ready"});
    // A ready file shows as "\tready\t", while "not ready" has a space before "ready", so the
    // search matches only ready files.
    EXPECT_EQ(not_ready.out.find("\tready\t"), std::string::npos) << not_ready.out;
    // Two lines, one for the CMYK file and one for the odd name.
    EXPECT_EQ(std::count(not_ready.out.begin(), not_ready.out.end(), '\n'), 2);

    const ProgramResult oak = batch({"list", "--folder", "301"});
    EXPECT_EQ(std::count(oak.out.begin(), oak.out.end(), '\n'), 1) << oak.out;
    EXPECT_THAT(oak.out, HasSubstr("3_Oak_Lane-0001p0001-VE-OP815.jpg\tready"));

    // An item set that is not in the batch is an error with exit code 1 and nothing on standard
    // output.
    const ProgramResult unknown = batch({"list", "--folder", "999"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_THAT(unknown.err, HasSubstr("No folder with item set 999 in this batch."));
}

}  // namespace
