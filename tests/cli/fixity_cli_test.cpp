// Fixity and provenance end to end through the real tollbeck-batch program: a second copy of a
// master is caught and rejected, every export carries a manifest that sha256sum accepts and that
// `verify` checks later, every rename is in the journal that `history` reads, and the report for
// the delivering staff shows hostile names as text, in a real browser too.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::MediaWithDoc;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;

namespace {

const std::string ELM = "F3-Elm_Folder-OF300";
const std::string OAK = "F4-Oak_Folder-OF301";
const std::string ELM_1 = "12_Elm_Street-0001p0001-VE-OP812.jpg";

// Fixture for the fixity tests: the fake catalog serves two folders and two places, and each test
// adds media under ELM and OAK before running the real program against the batch folder.
class FixityCli : public tollbeck::testing::BatchFolderTest {
protected:
    // The folder titles are chosen so that their canonical names come out as ELM and OAK, so a
    // scan of those folders leaves their names alone. Places 812 and 815 each belong to one of the
    // two item sets.
    FixityCli() {
        serve(folder_resource_json(300, "Elm Folder"));
        serve(folder_resource_json(301, "Oak Folder"));
        serve(place_resource_json(812, "12 Elm Street", {300}));
        serve(place_resource_json(815, "3 Oak Lane", {301}));
    }

    // A failed run is recorded as a non-fatal expectation and the result is still returned, so the
    // test goes on and its later checks show what followed.
    ProgramResult run_ok(std::vector<std::string> args) const {
        ProgramResult result = batch(args);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return result;
    }

    // Opens a new connection on each call, so it reads what the last program run wrote. The
    // connection is closed before the rows are returned.
    [[nodiscard]] std::vector<MediaWithDoc> rows(std::int64_t item_set_id) const {
        BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
        std::vector<MediaWithDoc> media = db.get_media_for_folder(item_set_id);
        db.close();
        return media;
    }

    // A second file with the content of `original`, byte for byte.
    static void same_copy(const fs::path& original, const fs::path& copy) {
        // The target folder may not exist yet. The default copy_file throws if the copy's path is
        // already taken.
        fs::create_directories(copy.parent_path());
        fs::copy_file(original, copy);
    }

    // Runs a shell command line from the batch folder.
    [[nodiscard]] ProgramResult in_batch(const std::string& command) const {
        // The argument after the script becomes $0, so the quoted cd works with any batch path.
        // Relative paths in the command, such as catalog/manifest-sha256.txt, then resolve inside
        // the batch.
        return run_program("/bin/sh", {"-c", "cd \"$0\" && " + command, batch_.string()});
    }
};

TEST_F(FixityCli, ASecondCopyIsRejectedAndTheExportCarriesAManifestThatVerifies) {
    // Elm gets two different masters. Oak gets a byte copy of the first Elm master and one
    // unrelated file, so exactly one pair shares content.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
    copy_media_fixture("jpeg-rgb-orientation-6.jpg", media(ELM) / "12_Elm_Street-2-VE-OP812.jpg");
    same_copy(media(ELM) / "12_Elm_Street-1-VE-OP812.jpg",
              media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       media(OAK) / "3_Oak_Lane-2-VE-OP815.jpg");

    const ProgramResult scanned = run_ok({"scan"});
    // The scan renames the Elm original to ELM_1, so the issue text names its batch-relative
    // canonical path, not the delivered name.
    const std::string first = "media/" + ELM + "/" + ELM_1;
    const std::string issue = "Same content as " + first;
    EXPECT_THAT(scanned.out, HasSubstr("] [WARNING]     Format issue: " + issue + "\n"));
    // Both Elm rows stay ready: only the later file of the pair is flagged.
    const std::vector<MediaWithDoc> elm = rows(300);
    EXPECT_EQ(std::count_if(elm.begin(), elm.end(),
                            [](const MediaWithDoc& m) { return m.ready.value_or(false); }),
              2)
        << "the first copy is not touched";
    std::string copy;
    // The Oak copy may also have been renamed, so its current name is taken from the flagged row
    // and used later for the reject command.
    for (const MediaWithDoc& m : rows(301)) {
        if (m.format_issues.value_or("").find(issue) == std::string::npos) continue;
        copy = m.filename.value_or("");
        EXPECT_EQ(m.repair_issues, "Reject");
        EXPECT_EQ(m.ready, false);
    }
    ASSERT_FALSE(copy.empty()) << "the copy in the later folder is flagged";
    // Export exits 1 while the flagged copy is still in the batch.
    EXPECT_EQ(batch({"export"}).exit_code, 1) << "a batch holding a copy is not ready";

    // The same scan again flags the same file, not the first copy.
    EXPECT_THAT(run_ok({"scan"}).out, HasSubstr("Format issue: " + issue + "\n"));

    // Once the copy is rejected and the batch is rescanned, export succeeds. Its files then cover
    // only the three masters left.
    run_ok({"reject", "--folder", "301", "--files", copy});
    run_ok({"scan"});
    const ProgramResult exported = run_ok({"export"});
    EXPECT_THAT(exported.out, Not(HasSubstr("Hashed")))
        << "the export uses the hashes screening took";

    const std::string manifest = read_file(batch_ / "catalog" / "manifest-sha256.txt");
    std::vector<std::string> paths;
    // Each line is a 64-digit hex digest, two spaces, then the path, so the path starts 66
    // characters in. For a line "<64 hex>  media/F3-Elm_Folder-OF300/x.jpg\n" the substring runs
    // from start+66 to just before the LF.
    for (std::size_t start = 0; start < manifest.size();) {
        const std::size_t end = manifest.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends in LF";
        paths.push_back(manifest.substr(start + 66, end - start - 66));
        start = end + 1;
    }
    // Plain LF endings are what sha256sum -c expects; a stray CR would become part of the path.
    EXPECT_THAT(manifest, Not(HasSubstr("\r")));
    // media.csv starts with a header row, hence the minus one: the rejected copy is in neither
    // file.
    EXPECT_EQ(paths.size(), tollbeck::read_csv_file(batch_ / "catalog" / "media.csv").size() - 1)
        << "one line per file of media.csv";
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_THAT(paths, ::testing::Contains(first));
    // The digest is recomputed from the file on disk and must equal the manifest's, in sha256sum's
    // "digest, two spaces, path" form.
    EXPECT_THAT(manifest, HasSubstr(*tollbeck::sha256_file(batch_ / first) + "  " + first + "\n"));

    // Run from the batch folder because the manifest's paths are relative to it.
    const ProgramResult checked = in_batch("sha256sum -c catalog/manifest-sha256.txt");
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // Three files: the two Elm masters and the one Oak file that was not rejected.
    EXPECT_THAT(run_ok({"verify"}).out, HasSubstr("Verified 3 file(s)"));

    // One byte changed in a master, another master gone.
    {
        // Opened without truncation, so the file keeps its size and only the byte at offset 200
        // changes. The block closes the stream so the byte is on disk before verify runs.
        std::fstream file(batch_ / first, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(200);
        file.put('\x5a');
    }
    // The last path in sort order is moved beside itself under a ".moved" suffix. Verify has to
    // report it as missing, point to where it was found, and also list the new name as unlisted.
    const std::string gone = paths.back();
    fs::rename(batch_ / gone, batch_ / (gone + ".moved"));
    const ProgramResult verified = batch({"verify"});
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_THAT(verified.out, HasSubstr("] [ERROR  ] Changed: " + first + "\n"));
    EXPECT_THAT(verified.out, HasSubstr("] [ERROR  ] Missing: " + gone + " \u2014 found as " +
                                        gone + ".moved\n"));
    EXPECT_THAT(verified.out, HasSubstr("] [ERROR  ] Not in the manifest: " + gone + ".moved\n"));
    // The summary counts one of each fault: the changed byte, the moved master and its new name.
    EXPECT_THAT(verified.out,
                HasSubstr("1 missing or unreadable, 1 changed, 1 not in the manifest."));
    // sha256sum agrees that the batch no longer matches.
    EXPECT_NE(in_batch("sha256sum -c catalog/manifest-sha256.txt").exit_code, 0);
}

// The export screens what it exports: a master replaced by a file screening refuses, or edited
// in place with its time put back, stops the export before anything is written; a master only
// touched still goes out.
TEST_F(FixityCli, TheExportRefusesMastersThatChangedSinceTheyWereScreened) {
    // A first export gives the baseline that each refused export below must leave untouched.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       media(ELM) / "12_Elm_Street-2-VE-OP812.jpg");
    run_ok({"scan"});
    run_ok({"export"});
    const fs::path catalog = batch_ / "catalog";
    // These four files are saved and compared after each refused export, to show that nothing was
    // written before the refusal.
    const std::vector<std::string> set{"batch.csv", "media.csv", "document.csv",
                                       "manifest-sha256.txt"};
    std::vector<std::string> earlier;
    for (const std::string& name : set) earlier.push_back(read_file(catalog / name));
    const auto expect_earlier_set = [&] {
        for (std::size_t i = 0; i < set.size(); ++i) {
            EXPECT_EQ(read_file(catalog / set[i]), earlier[i]) << set[i];
        }
    };
    // The folder holds exactly two files, so the entry that is not ELM_1 is the dated master,
    // whatever name the scan gave it.
    const fs::path plain = media(ELM) / ELM_1;
    fs::path dated;
    for (const auto& entry : fs::directory_iterator(media(ELM))) {
        if (entry.path() != plain) dated = entry.path();
    }
    const std::string dated_bytes = read_file(dated);
    const std::string plain_bytes = read_file(plain);
    // The refusal text contains an em dash, so it is matched exactly as printed.
    const std::string refusal = "changed since it was screened — scan the batch again.";

    // The capture date edited in place, same size, modification time put back.
    {
        // The EXIF year "2024" is swapped for "2023", which keeps the length. Restoring the saved
        // time leaves size and modification time as screened, so only the content shows the
        // change.
        const auto time = fs::last_write_time(dated);
        std::string edited = dated_bytes;
        const std::size_t at = edited.find("2024:05:02");
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, 4, "2023");
        tollbeck::testing::write_file(dated, edited);
        fs::last_write_time(dated, time);
    }
    ProgramResult exported = batch({"export"});
    EXPECT_EQ(exported.exit_code, 1);
    // The refusal names the edited master by its batch-relative path.
    EXPECT_THAT(exported.out, HasSubstr("[ERROR  ] media/" + ELM + "/" + dated.filename().string() +
                                        " " + refusal));
    expect_earlier_set();
    // Restoring the bytes gives the file a new modification time but the content that was
    // screened.
    tollbeck::testing::write_file(dated, dated_bytes);

    // Replaced by a CMYK JPEG, which screening refuses.
    copy_media_fixture("jpeg-cmyk-adobe.jpg", plain);
    // A CMYK replacement fails screening, so export refuses it just as it refused the in-place
    // edit.
    exported = batch({"export"});
    EXPECT_EQ(exported.exit_code, 1);
    EXPECT_THAT(exported.out, HasSubstr(ELM_1 + " " + refusal));
    expect_earlier_set();

    // Put back, only touched: the same bytes, screened the same, go out.
    tollbeck::testing::write_file(plain, plain_bytes);
    exported = run_ok({"export"});
    EXPECT_THAT(exported.out, Not(HasSubstr(refusal)));
    EXPECT_EQ(in_batch("sha256sum -c catalog/manifest-sha256.txt").exit_code, 0);
}

// The manifest holds two lines, one per folder, which the cut below relies on.
TEST_F(FixityCli, AManifestCutShortOrAFileAddedSinceTheExportDoesNotVerify) {
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
    run_ok({"scan"});
    ASSERT_EQ(run_ok({"export"}).exit_code, 0);
    const fs::path manifest = batch_ / "catalog" / "manifest-sha256.txt";
    const std::string whole = read_file(manifest);
    // A fresh export verifies with all three counts at zero.
    EXPECT_THAT(run_ok({"verify"}).out, HasSubstr("0 missing or unreadable, 0 changed, 0 not in "
                                                  "the manifest."));

    // Its last line gone, the manifest still satisfies sha256sum, but not verify.
    const std::string cut = whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1);
    // The dropped line is the part of whole after cut. Skipping its 66-character digest prefix and
    // its final LF leaves the path: a line of length 66 + p + 1 gives size difference minus 67 =
    // p.
    const std::string left_out = whole.substr(cut.size() + 66, whole.size() - cut.size() - 67);
    {
        // Truncating rewrites the manifest with only its first line.
        std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
        out << cut;
    }
    // sha256sum checks only the lines that are listed, so a shorter manifest still passes.
    EXPECT_EQ(in_batch("sha256sum -c catalog/manifest-sha256.txt").exit_code, 0);
    const ProgramResult short_one = batch({"verify"});
    EXPECT_EQ(short_one.exit_code, 1);
    // Verify reports the dropped file both as present on disk and as listed in media.csv, while
    // missing from the manifest.
    EXPECT_THAT(short_one.out, HasSubstr("] [ERROR  ] Not in the manifest: " + left_out + "\n"));
    EXPECT_THAT(short_one.out, HasSubstr("] [ERROR  ] Listed in catalog/media.csv but not in the "
                                         "manifest: " +
                                         left_out + "\n"));

    // Whole again, with a file added by hand since the export.
    {
        std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
        out << whole;
    }
    // The added file was never scanned or exported, so it is in neither media.csv nor the
    // manifest.
    copy_media_fixture("jpeg-grey.jpg", media(OAK) / "3_Oak_Lane-2-VE-OP815.jpg");
    const ProgramResult added = batch({"verify"});
    EXPECT_EQ(added.exit_code, 1);
    EXPECT_THAT(added.out, HasSubstr("] [ERROR  ] Not in the manifest: media/" + OAK +
                                     "/3_Oak_Lane-2-VE-OP815.jpg\n"));
}

TEST_F(FixityCli, AFileMovedByHandIsNotItsOwnCopy) {
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
    copy_media_fixture("jpeg-grey.jpg", media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
    run_ok({"scan"});
    // Moved to the other folder by hand, then only that folder rescanned: the row of its old
    // place still names it.
    fs::rename(media(ELM) / ELM_1, media(OAK) / "3_Oak_Lane-2-VE-OP815.jpg");
    // Only folder 301 is rescanned, so the Elm row still records the moved file's hash under its
    // old path. The moved file must still not be reported as a copy of itself.
    const ProgramResult rescanned = run_ok({"rescan", "301"});
    EXPECT_THAT(rescanned.out, Not(HasSubstr("Same content as")));
}

TEST_F(FixityCli, EveryRenameIsJournalledAndHistoryShowsTheDeliveredName) {
    const std::string delivered = "12_Elm_Street-1-VE-OP812.jpg";
    // The delivered folder title differs from the catalog's "Elm Folder", so the scan renames both
    // the folder and the file.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media("F3-Old_Title-OF300") / delivered);
    const ProgramResult scanned = run_ok({"scan"});
    EXPECT_THAT(scanned.out,
                HasSubstr("] [INFO   ]   Renamed F3-Old_Title-OF300 -> " + ELM + "\n"));
    EXPECT_THAT(scanned.out, HasSubstr("] [INFO   ]     " + delivered + " -> " + ELM_1 + "\n"));

    // A second document for the file: the assignment renames it again.
    const ProgramResult assigned = run_ok({"assign", "--folder", "300", "--files", ELM_1, "--place",
                                           "812", "--type", "ve", "--per-file"});
    // Assigning a second document renames the single file again, to a name that differs from
    // ELM_1.
    const std::vector<std::string> names = entry_names(media(ELM));
    ASSERT_EQ(names.size(), 1U);
    const std::string now = names[0];
    ASSERT_NE(now, ELM_1);
    EXPECT_THAT(assigned.out, HasSubstr("] [INFO   ]   " + ELM_1 + " -> " + now + "\n"));

    // Renames keep the content, so one digest serves both file rows in the journal.
    const std::string sha = *tollbeck::sha256_file(media(ELM) / now);
    const std::vector<tollbeck::CsvRecord> journal =
        tollbeck::read_csv_file(batch_ / "catalog" / "renames.csv");
    // Header plus three renames. The lambda drops each record's first column and compares the
    // rest: old path, new path, cause and digest.
    ASSERT_EQ(journal.size(), 4U) << read_file(batch_ / "catalog" / "renames.csv");
    const auto record = [](const tollbeck::CsvRecord& r) {
        return std::vector<std::string>(r.begin() + 1, r.end());
    };
    // The folder rename comes first and has no digest.
    EXPECT_EQ(record(journal[1]),
              (std::vector<std::string>{"media/F3-Old_Title-OF300", "media/" + ELM, "scan", ""}));
    // The file row already uses the renamed folder, since the folder was renamed before it.
    EXPECT_EQ(record(journal[2]),
              (std::vector<std::string>{"media/" + ELM + "/" + delivered,
                                        "media/" + ELM + "/" + ELM_1, "scan", sha}));
    EXPECT_EQ(record(journal[3]),
              (std::vector<std::string>{"media/" + ELM + "/" + ELM_1, "media/" + ELM + "/" + now,
                                        "assignment", sha}));

    // The delivered name and the current name both lead history to the same chain, from the
    // delivered path to the assignment.
    for (const std::string& name : {now, delivered}) {
        const ProgramResult history = run_ok({"history", name});
        EXPECT_THAT(history.out, HasSubstr("] [INFO   ] Delivered as media/F3-Old_Title-OF300/" +
                                           delivered + "\n"))
            << name;
        EXPECT_THAT(history.out, HasSubstr(" scan: media/F3-Old_Title-OF300/" + delivered +
                                           " -> media/" + ELM + "/" + delivered + "\n"));
        EXPECT_THAT(history.out, HasSubstr(" assignment: media/" + ELM + "/" + ELM_1 +
                                           " -> media/" + ELM + "/" + now + "  sha256 " + sha));
    }
    // A name with no journalled rename makes history exit 1.
    const ProgramResult unknown = batch({"history", "nothing.jpg"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.out, HasSubstr("No rename of 'nothing.jpg' in catalog/renames.csv."));
}

// Of two files with the same content the one in the lower-numbered folder is the original,
// although "F10-" sorts before "F2-" by name.
TEST_F(FixityCli, TheCopyIsTheFileInTheHigherNumberedFolder) {
    const std::string f10 = "F10-Elm_Folder-OF300";
    const std::string f2 = "F2-Oak_Folder-OF301";
    copy_media_fixture("jpeg-rgb-no-exif.jpg", media(f2) / "3_Oak_Lane-1-VE-OP815.jpg");
    // The copy lands in F10. By name "F10-" sorts first, but by folder number it is the later
    // folder.
    same_copy(media(f2) / "3_Oak_Lane-1-VE-OP815.jpg", media(f10) / "12_Elm_Street-1-VE-OP812.jpg");
    run_ok({"scan"});
    const std::vector<MediaWithDoc> in_f10 = rows(300);
    const std::vector<MediaWithDoc> in_f2 = rows(301);
    ASSERT_EQ(in_f10.size(), 1U);
    ASSERT_EQ(in_f2.size(), 1U);
    // The F2 file stays ready, and the issue names it by the canonical name the scan gave it.
    EXPECT_EQ(in_f2[0].ready, true) << in_f2[0].format_issues.value_or("");
    EXPECT_EQ(in_f10[0].format_issues,
              "Same content as media/" + f2 + "/3_Oak_Lane-0001p0001-VE-OP815.jpg");
    EXPECT_EQ(in_f10[0].repair_issues, "Reject");
}

// Builds one batch for the report tests: a ready master, a CMYK master under a hostile name that
// cannot be made ready, and a copy in Oak. It then scans, writes the report and keeps its HTML.
class ReportCli : public FixityCli {
protected:
    ReportCli() {
        copy_media_fixture("jpeg-rgb-no-exif.jpg", media(ELM) / "12_Elm_Street-1-VE-OP812.jpg");
        // HOSTILE is declared below, but members are visible in a constructor body. The name
        // contains no slash, so it is a valid POSIX file name.
        copy_media_fixture("jpeg-cmyk-adobe.jpg", media(ELM) / std::string(HOSTILE));
        same_copy(media(ELM) / "12_Elm_Street-1-VE-OP812.jpg",
                  media(OAK) / "3_Oak_Lane-1-VE-OP815.jpg");
        run_ok({"scan"});
        const ProgramResult written = run_ok({"report"});
        EXPECT_THAT(written.out, HasSubstr("Report written to catalog/report.html."));
        html_ = read_file(batch_ / "catalog" / "report.html");
    }

    // The name contains tags, a quote and spaces. ESCAPED is the form the report must hold, with
    // <, > and ' as entities.
    static constexpr std::string_view HOSTILE = "<script>alert('x')<script> <b>1.jpg";
    static constexpr std::string_view ESCAPED =
        "&lt;script&gt;alert(&#39;x&#39;)&lt;script&gt; &lt;b&gt;1.jpg";
    std::string html_;
};

TEST_F(ReportCli, ListsWhatIsNotReadyAndTheCopiesWithEveryNameEscaped) {
    EXPECT_THAT(html_, HasSubstr(std::string(ESCAPED)));
    // No "<script" at all, so the report holds no script element, its own or one built from a
    // name.
    EXPECT_THAT(html_, Not(HasSubstr("<script")));
    EXPECT_THAT(html_, Not(HasSubstr("<b>1")));
    // Never renamed: no delivered name beside it.
    EXPECT_THAT(html_, HasSubstr(std::string("<td class=\"file\">") + std::string(ESCAPED) +
                                 "</td><td class=\"file\"></td><td>Name not in ready format</td>"));
    EXPECT_THAT(html_, HasSubstr("Name not in ready format"));
    // The summary keeps its line breaks inside the HTML.
    EXPECT_THAT(html_, HasSubstr("Batch Summary\n  Folders:   2\n"))
        << "the summary keeps its lines";
    EXPECT_THAT(html_, HasSubstr("media/" + ELM + "/" + ELM_1)) << "the copy's first";
    EXPECT_THAT(html_,
                HasSubstr("<td class=\"file\">" + OAK + "/3_Oak_Lane-0001p0001-VE-OP815.jpg"))
        << "the copy";
    EXPECT_THAT(html_, HasSubstr("Reject"));
    // The report must render from its own bytes, with no external address, image source,
    // stylesheet link or import.
    for (const std::string_view outside : {"http:", "https:", "src=", "<link", "@import"}) {
        EXPECT_THAT(html_, Not(HasSubstr(std::string(outside)))) << "nothing from elsewhere";
    }
}

TEST_F(ReportCli, ABrowserWithoutNetworkShowsTheHostileNameAsText) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup.sh";
    // A fresh profile in a temporary folder keeps the browser from using any existing state, and
    // the screenshot is removed with it.
    const tollbeck::testing::TempDir profile;
    // Every address resolves nowhere and every connection goes to a closed port: the page has to
    // render from its own bytes.
    const std::vector<std::string> offline{
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--user-data-dir=" + profile.path().string(),
        "--proxy-server=127.0.0.1:9",
        "--host-resolver-rules=MAP * ~NOTFOUND",
    };
    const std::string url = "file://" + (batch_ / "catalog" / "report.html").string();
    std::vector<std::string> dump = offline;
    dump.insert(dump.end(), {"--dump-dom", url});
    // --dump-dom prints the DOM as the browser serialises it after parsing.
    const ProgramResult dom = run_program("/usr/bin/chromium", dump);
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    // The serialised document holds the name as a text node, escaped again, and no element made
    // from it.
    EXPECT_THAT(dom.out, HasSubstr("&lt;script&gt;alert('x')&lt;script&gt; &lt;b&gt;1.jpg"));
    EXPECT_THAT(dom.out, Not(HasSubstr("<script")));
    EXPECT_THAT(dom.out, HasSubstr("Batch report"));

    std::vector<std::string> shot = offline;
    const fs::path png = profile.path() / "report.png";
    shot.insert(shot.end(), {"--screenshot=" + png.string(), "--window-size=1000,700", url});
    // The screenshot goes into the temporary profile folder.
    const ProgramResult drawn = run_program("/usr/bin/chromium", shot);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    // A file of more than 5000 bytes is taken as proof that the page was drawn.
    EXPECT_GT(fs::file_size(png), 5000U) << "a page was drawn";
}

}  // namespace
