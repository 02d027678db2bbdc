// The batch under faults, end to end through the real programs: an export killed between its
// renames, a reject whose row cannot be written or that was killed before it, a lock file deleted
// or replaced while held, two batches reaching one media folder, links in every place a write
// could follow, renames that fail, an ExifTool whose caller is killed, hostile catalog answers,
// a nearly full disk and text that is not UTF-8.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_lock.h"
#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::BatchLock;
using tollbeck::MediaWithDoc;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::make_screened_batch;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;
using tollbeck::testing::start_program;
using tollbeck::testing::TempDir;
using tollbeck::testing::write_file;

namespace {

// Media folder the two JPEGs of every BatchFaultsCli test are copied into; each reject and each
// media lookup here names item set 300, the folder resource served in SetUp.
constexpr const char* FOLDER = "F1-Main_Files-OF300";
// Already carries the form a scan gives, so the scan in SetUp keeps this name and media_id can
// find the row by it.
constexpr const char* GOOD_JPEG = "12_Main_Street-0010p0001-VE-OP196223.jpg";
constexpr const char* CMYK_JPEG = "12_Main_Street-0020p0001-VE-OP196223.jpg";  // flagged Reject
// The six files a finished export leaves in catalog/; each is checked again after an export
// recovers from a kill.
const std::vector<std::string> SET_NAMES{"batch.csv",    "folder.csv", "place.csv",
                                         "document.csv", "media.csv",  "manifest-sha256.txt"};

// Only the direct entries of `folder` whose names start with a dot, in iteration order;
// directory_iterator throws if the folder is missing, which would fail the test rather than return
// an empty list.
std::vector<std::string> hidden_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) names.push_back(name);
    }
    return names;
}

// exists with an error_code never throws, so a missing or unreachable file reads as empty; the
// poll for the pid file relies on this while the script has not yet run.
std::string read_file_or_empty(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) ? read_file(path) : std::string();
}

// Whether the process runs (a zombie waiting for its parent's wait counts as ended).
bool process_runs(pid_t pid) {
    // A reaped or never existing process has no stat file, so the read fails and the function
    // returns false.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
    // taken; the state letter is two characters after it, e.g. "123 (sleep) S ..." gives ')' at 10
    // and 'S' at 12.
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A batch scanned by the program: one good JPEG and one flagged Reject.
class BatchFaultsCli : public tollbeck::testing::BatchFolderTest {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so every test here starts from
    // a batch whose scan succeeded with folder 300 and place 196223 served.
    void SetUp() override {
        serve(folder_resource_json(300, "Main Files"));
        serve(place_resource_json(196223, "12 Main Street", {300}));
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / GOOD_JPEG);
        copy_media_fixture("jpeg-cmyk-adobe.jpg", folder() / CMYK_JPEG);
        const ProgramResult scanned = batch({"scan"});
        ASSERT_EQ(scanned.exit_code, 0) << scanned.out << scanned.err;
    }

    [[nodiscard]] fs::path folder() const { return media(FOLDER); }
    // The catalog sits directly under the batch folder; the lock, the logs and the database named
    // below all live in it.
    [[nodiscard]] fs::path catalog() const { return batch_ / "catalog"; }

    // Opens the batch database directly, so it must be called while no program holds the batch; if
    // several rows of folder 300 carry the name the last one wins, and nullopt means none does,
    // which the ExifTool test uses to prove the temporary file got no row.
    std::optional<std::int64_t> media_id(const std::string& name) const {
        BatchDB db(catalog() / "batch_db.sqlite");
        std::optional<std::int64_t> id;
        for (const MediaWithDoc& m : db.get_media_for_folder(300)) {
            // filename is compared as an optional, so a row without a name never matches.
            if (m.filename == name) id = m.media_id;
        }
        db.close();
        return id;
    }
};

TEST(BatchExportFaults, AnExportKilledBetweenItsRenamesIsNeverTakenForAWholeSet) {
    // Three kill points, each on a fresh batch; even the last still leaves the marker, so verify
    // and status go by .export-pending and not by whether the six files are present.
    for (const int renames : {0, 3, 6}) {
        SCOPED_TRACE(fmt::format("killed after {} renames", renames));
        const TempDir tmp;
        const fs::path batch = make_screened_batch(tmp.path(), true);
        const fs::path catalog = batch / "catalog";
        // A first, whole export is made so that the killed one runs over an earlier set.
        ASSERT_EQ(run_program("tollbeck-batch", {batch.string(), "export"}).exit_code, 0);

        const ProgramResult killed =
            run_program("tollbeck-batch", {batch.string(), "export"},
                        {{"TOLLBECK_TEST_KILL_EXPORT_AFTER_RENAMES", std::to_string(renames)}});
        // run_program reports -1 for a program ended by a signal, as the disk test below reads it.
        EXPECT_EQ(killed.exit_code, -1) << killed.out;
        // Exactly the pending marker and no other dot-file: a kill between renames leaves no
        // temporaries of its own.
        EXPECT_EQ(hidden_entries(catalog), std::vector<std::string>{".export-pending"});

        const ProgramResult verify = run_program("tollbeck-batch", {batch.string(), "verify"});
        EXPECT_EQ(verify.exit_code, 1) << verify.out;
        EXPECT_THAT(verify.out, HasSubstr("Cannot verify: an export was stopped while its files "
                                          "were put in place"));
        const ProgramResult status = run_program("tollbeck-batch", {batch.string(), "status"});
        EXPECT_EQ(status.exit_code, 0);
        EXPECT_THAT(status.out, HasSubstr("catalog/.export-pending: an export was stopped"));

        // A later export over the stopped one must finish, remove the marker and leave every set
        // file, after which verify accepts the set.
        const ProgramResult again = run_program("tollbeck-batch", {batch.string(), "export"});
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_TRUE(hidden_entries(catalog).empty());
        for (const std::string& name : SET_NAMES) EXPECT_TRUE(fs::exists(catalog / name)) << name;
        // make_screened_batch builds its own media folder, so the manifest names that batch's
        // file, not FOLDER.
        EXPECT_THAT(read_file(catalog / "manifest-sha256.txt"),
                    HasSubstr("media/F1-elm-OF300/scan.tif"));
        const ProgramResult verified = run_program("tollbeck-batch", {batch.string(), "verify"});
        EXPECT_EQ(verified.exit_code, 0) << verified.out;
    }
}

TEST(BatchExportFaults, VerifyRefusesASetWithAFileMissing) {
    const TempDir tmp;
    const fs::path batch = make_screened_batch(tmp.path(), true);
    ASSERT_EQ(run_program("tollbeck-batch", {batch.string(), "export"}).exit_code, 0);
    // Removing a single file of a finished set is enough for verify to refuse and name that file.
    fs::remove(batch / "catalog" / "batch.csv");
    const ProgramResult verify = run_program("tollbeck-batch", {batch.string(), "verify"});
    EXPECT_EQ(verify.exit_code, 1);
    EXPECT_THAT(verify.out, HasSubstr("not whole: batch.csv missing"));
}

TEST_F(BatchFaultsCli, ARejectIsNeverLeftWithoutItsRow) {
    // Kept to prove the moved-back file is byte for byte the one delivered.
    const std::string cmyk = read_file(folder() / CMYK_JPEG);
    // The log cannot take a row (here: a folder holds its name): the move is undone.
    fs::create_directory(catalog() / "repair_reject.csv");
    const ProgramResult refused = batch({"reject", "--folder", "300", "--files", CMYK_JPEG});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_THAT(refused.out, HasSubstr(fmt::format("Cannot reject {}: its row could not be written",
                                                   CMYK_JPEG)));
    EXPECT_THAT(refused.out, HasSubstr("moved back, nothing changed."));
    EXPECT_EQ(read_file(folder() / CMYK_JPEG), cmyk);
    // Neither copy remains in rejects/, so the move really was undone and not duplicated.
    EXPECT_FALSE(fs::exists(batch_ / "rejects" / FOLDER / CMYK_JPEG));
    // The directory is removed so the next scan can create the log as a file.
    fs::remove(catalog() / "repair_reject.csv");

    // What a kill between the move and the row leaves: the file in rejects/, no row.
    fs::create_directories(batch_ / "rejects" / FOLDER);
    fs::rename(folder() / CMYK_JPEG, batch_ / "rejects" / FOLDER / CMYK_JPEG);
    const ProgramResult scanned = batch({"scan"});
    EXPECT_EQ(scanned.exit_code, 0) << scanned.out;
    EXPECT_THAT(scanned.out, HasSubstr(fmt::format("rejects/{}/{}: moved without its row in "
                                                   "repair_reject.csv",
                                                   FOLDER, CMYK_JPEG)));
    // One row per reject with the five columns of the log's header (MediaFolder, Filename,
    // Repair_Issues, Repair_Action, Format_Issues): here folder, file name, empty, Rejected,
    // empty, ended by CRLF.
    const std::string row = fmt::format("{},{},,Rejected,\r\n", FOLDER, CMYK_JPEG);
    EXPECT_THAT(read_file(catalog() / "repair_reject.csv"), HasSubstr(row));
    EXPECT_THAT(scanned.out, HasSubstr("Rejects:   1"));
    // Recorded once: the next scan finds its row.
    const ProgramResult rescanned = batch({"scan"});
    EXPECT_THAT(rescanned.out, Not(HasSubstr("moved without its row")));
    const std::string log = read_file(catalog() / "repair_reject.csv");
    // find and rfind agree only when the row occurs at most once, so a second scan that wrote it
    // again would fail here.
    EXPECT_EQ(log.find(row), log.rfind(row));
}

TEST_F(BatchFaultsCli, TheLockHoldsWhenItsFileIsDeletedOrReplaced) {
    // Held in this process for the whole test; acquire gives a false result when the lock is
    // taken, as every holder here asserts.
    BatchLock holder;
    ASSERT_FALSE(holder.acquire(catalog(), "holder"));
    // Each try must exit 1 with the refusal and must not print the summary, which shows status
    // stopped before reading the batch.
    const auto refused = [this](const std::string& what) {
        const ProgramResult second = batch({"status"});
        EXPECT_EQ(second.exit_code, 1) << what << second.out;
        EXPECT_THAT(second.out, HasSubstr("cannot open batch.")) << what;
        EXPECT_THAT(second.out, Not(HasSubstr("Batch Summary"))) << what;
    };
    refused("held");
    // With the file gone from its path the holder still excludes others, so the lock does not rest
    // on the file being there.
    fs::remove(catalog() / "batch.lock");
    refused("deleted");
    // A new file at the lock's path, naming another holder, neither lets the opener in nor takes
    // the lock from the holder.
    write_file(catalog() / "batch.lock", "nobody 1\n");
    refused("replaced");
    // Once released, the same command succeeds, so the refusals above came from the held lock and
    // not from the changed file.
    holder.release();
    EXPECT_EQ(batch({"status"}).exit_code, 0);
}

TEST_F(BatchFaultsCli, TwoBatchesReachingOneMediaFolderExcludeEachOther) {
    const fs::path other = tmp_ / "QRB260501-Other";
    fs::create_directories(other / "media");
    // Makes this batch's media folder reachable as the other batch's media; binding needs the
    // right to mount, so without it the test is skipped.
    if (::mount(media("").c_str(), (other / "media").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    // The destructor unmounts on every way out of the test, failed assertions included, so the
    // bind never outlives it.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{other / "media"};
    BatchLock holder;
    // Only the first batch's catalog is locked; the other batch has a catalog of its own, so its
    // refusal can come only from the shared media folder.
    ASSERT_FALSE(holder.acquire(catalog(), "holder"));
    // batch() runs on batch_, so the other batch is started directly and given the server's
    // address by hand.
    const ProgramResult second = run_program("tollbeck-batch", {other.string(), "scan"},
                                             {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_THAT(second.out, HasSubstr("Batch is already open in another batch sharing this media "
                                      "folder \u2014 cannot open batch."));
    // No scan output: the refusal comes before any folder is read.
    EXPECT_THAT(second.out, Not(HasSubstr("Scanning")));
}

TEST(RepairLock, RepairLocksABatchThatHasNoCatalogFolderYet) {
    const TempDir tmp;
    const fs::path batch = tmp / "QRB260430-Fresh";
    const fs::path file = batch / "media" / FOLDER / "scan.jpg";
    copy_media_fixture("jpeg-rgb-no-exif.jpg", file);
    // The batch has no catalog folder when the repair starts.
    const ProgramResult repaired = run_program("tollbeck-repair", {file.string(), "recompress"});
    // The lock file stays on disk after the repair ends and begins with the holder's program name,
    // which shows the repair created catalog/ and took the lock there.
    EXPECT_THAT(read_file(batch / "catalog" / "batch.lock"), HasSubstr("tollbeck-repair "))
        << repaired.out << repaired.err;

    BatchLock holder;
    // This lock is taken in the catalog the repair created, and the second repair must then
    // refuse, naming the holder given to acquire.
    ASSERT_FALSE(holder.acquire(batch / "catalog", "holder"));
    const ProgramResult refused = run_program("tollbeck-repair", {file.string(), "recompress"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("Batch is already open in holder"));
}

TEST(BatchLinks, ABatchReachedThroughALinkIsRefusedAndNothingIsWrittenOutside) {
    struct Case {
        std::string name;
        // Builds the layout under `tmp`, returning the batch folder to open and the path outside
        // the batch whose content must not change.
        std::function<std::pair<fs::path, fs::path>(const fs::path& tmp)> make;
        std::string said;
    };
    // A batch folder with an empty media folder and no catalog, the starting point of the first
    // two cases.
    const auto plain_batch = [](const fs::path& tmp) {
        const fs::path batch = tmp / "QRB260430-Linked";
        fs::create_directories(batch / "media");
        return batch;
    };
    const std::vector<Case> cases{
        {"database",
         [&](const fs::path& tmp) {
             const fs::path batch = plain_batch(tmp);
             fs::create_directory(batch / "catalog");
             write_file(tmp / "outside.sqlite", "");
             // The database name points at an empty file outside the batch, which must stay zero
             // bytes.
             fs::create_symlink(tmp / "outside.sqlite", batch / "catalog" / "batch_db.sqlite");
             return std::pair{batch, tmp / "outside.sqlite"};
         },
         "cannot open database"},
        {"catalog",
         [&](const fs::path& tmp) {
             const fs::path batch = plain_batch(tmp);
             fs::create_directory(tmp / "outside");
             // The whole catalog folder is a link to a folder outside, whose contents must not
             // change.
             fs::create_directory_symlink(tmp / "outside", batch / "catalog");
             return std::pair{batch, tmp / "outside"};
         },
         "'catalog' is a symbolic link \u2014 cannot open batch"},
        {"media",
         [&](const fs::path& tmp) {
             const fs::path batch = tmp / "QRB260430-Linked";
             fs::create_directories(tmp / "outside" / FOLDER);
             // A media file outside the batch, reached only through the linked media folder; a
             // scan that followed the link would rename it.
             write_file(tmp / "outside" / FOLDER / "Main-1-VE-OP196223.jpg", "x");
             fs::create_directory(batch);
             fs::create_directory_symlink(tmp / "outside", batch / "media");
             return std::pair{batch, tmp / "outside"};
         },
         "'media' is a symbolic link \u2014 cannot open batch"},
        {"batch folder",
         [&](const fs::path& tmp) {
             const fs::path real = tmp / "real";
             fs::create_directories(real / "media");
             // Here the batch path itself is the link, and the folder it points to is what must
             // stay unchanged.
             fs::create_directory_symlink(real, tmp / "QRB260430-Linked");
             return std::pair{tmp / "QRB260430-Linked", real};
         },
         "The batch folder is a symbolic link \u2014 cannot open batch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir tmp;
        const auto [batch, outside] = c.make(tmp.path());
        // A directory is compared by its listing before and after; the single file of the database
        // case is checked by size.
        const bool folder = fs::is_directory(outside);
        const auto before =
            folder ? tollbeck::testing::file_contents(outside) : std::map<std::string, int>{};
        const ProgramResult opened = run_program("tollbeck-batch", {batch.string(), "scan"});
        EXPECT_EQ(opened.exit_code, 1) << opened.out << opened.err;
        // The message may come on either stream, so the two are searched together.
        EXPECT_THAT(opened.out + opened.err, HasSubstr(c.said));
        if (folder) {
            EXPECT_EQ(tollbeck::testing::file_contents(outside), before);
        } else {
            EXPECT_EQ(fs::file_size(outside), 0u);
        }
    }
}

// A hard link makes one file reachable under two names, so writing to the catalog name would
// change the file outside.
TEST_F(BatchFaultsCli, AHardLinkInTheCatalogIsNeverWrittenThrough) {
    const fs::path outside = tmp_ / "outside.txt";
    write_file(outside, "outside\n");
    // The catalog file is removed first so the new name is a second link to `outside`, not a file
    // already there.
    const auto plant = [&](const std::string& name) {
        fs::remove(catalog() / name);
        fs::create_hard_link(outside, catalog() / name);
    };
    // The log of every session: the batch is not opened.
    plant("batch.log");
    const ProgramResult logged = batch({"status"});
    EXPECT_EQ(logged.exit_code, 1);
    EXPECT_THAT(logged.err, HasSubstr("has other names (hard links), so it is never written to"));
    // The message ends with the catalog path and a closing bracket.
    EXPECT_THAT(logged.err, HasSubstr("catalog/batch.log]"));
    EXPECT_EQ(read_file(outside), "outside\n");
    // Removing the planted name leaves `outside` untouched and lets the next command create its
    // own log.
    fs::remove(catalog() / "batch.log");

    // The repair and reject log, here with the log's own header: the reject is undone.
    const std::string header = "MediaFolder,Filename,Repair_Issues,Repair_Action,Format_Issues\r\n";
    // `outside` now holds exactly the log's header, so any appended row would show in its content.
    write_file(outside, header);
    plant("repair_reject.csv");
    const ProgramResult rejected = batch({"reject", "--folder", "300", "--files", CMYK_JPEG});
    EXPECT_EQ(rejected.exit_code, 1) << rejected.out;
    EXPECT_THAT(rejected.out, HasSubstr("has other names (hard links)"));
    EXPECT_EQ(read_file(outside), header);
    // The reject is undone: the file is still in its media folder.
    EXPECT_TRUE(fs::exists(folder() / CMYK_JPEG));
    fs::remove(catalog() / "repair_reject.csv");

    // The database.
    fs::remove(catalog() / "batch_db.sqlite");
    write_file(outside, "");
    plant("batch_db.sqlite");
    const ProgramResult opened = batch({"status"});
    EXPECT_EQ(opened.exit_code, 1);
    EXPECT_THAT(opened.err, HasSubstr("has other names (hard links)"));
    // Zero bytes afterwards means nothing was written through the second name.
    EXPECT_EQ(fs::file_size(outside), 0u);
}

TEST_F(BatchFaultsCli, AnAssignmentNeverRenamesAFileOutsideTheBatchAndSaysWhichFailed) {
    const fs::path outside = tmp_ / "outside.jpg";
    write_file(outside, "not the batch's");
    const std::optional<std::int64_t> id = media_id(GOOD_JPEG);
    ASSERT_TRUE(id);
    {
        BatchDB db(catalog() / "batch_db.sqlite");
        // The row's path climbs out of the batch: from batch_, media/../../outside.jpg resolves to
        // tmp_/outside.jpg, the file written above.
        db.update_media_filename(*id, "outside.jpg", "media/../../outside.jpg");
        db.close();
    }
    const ProgramResult assigned = batch({"assign", "--ids", std::to_string(*id), "--place",
                                          "196223", "--type", "VE", "--per-file"});
    // A refused rename fails the command, and the end message lists the file that keeps its old
    // name instead of claiming success.
    EXPECT_EQ(assigned.exit_code, 1) << assigned.out;
    EXPECT_THAT(assigned.out, HasSubstr("Rename refused for outside.jpg"));
    EXPECT_THAT(assigned.out,
                HasSubstr("Renames failed for 1 file(s), which keep their old names: outside.jpg"));
    EXPECT_THAT(assigned.out, Not(HasSubstr("Metadata assigned and files renamed.")));
    EXPECT_EQ(read_file(outside), "not the batch's");
    // tmp_ holds only the batch and the untouched file, so nothing was renamed to a new name
    // beside it.
    EXPECT_EQ(tollbeck::testing::entry_names(tmp_.path()),
              (std::vector<std::string>{"QRB260430-Test", "outside.jpg"}));
}

TEST_F(BatchFaultsCli, AScanWhoseRenameFailedExitsOne) {
    // A place whose name makes the canonical file name longer than a file name may be.
    serve(place_resource_json(196224, std::string(300, 'L'), {300}));
    // The delivered name names place 196224, so the scan tries to give it the overlong name.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "Long-1-VE-OP196224.jpg");
    const ProgramResult scanned = batch({"scan"});
    EXPECT_THAT(scanned.out, HasSubstr("Rename failed"));
    EXPECT_EQ(scanned.exit_code, 1) << scanned.out;
    // The help text documents exit code 1 for a failed rename or record write.
    EXPECT_THAT(run_program("tollbeck-batch", {"--help"}).out,
                HasSubstr("a rename\nor a record write failed"));
}

TEST_F(BatchFaultsCli, ExifToolEndsWithItsCallerAndItsTemporaryIsNeverAMediaFile) {
    // A stand-in for ExifTool that records its process id and then takes its time.
    const fs::path tools = tmp_ / "tools";
    fs::create_directory(tools);
    const fs::path pid_file = tmp_ / "exiftool.pid";
    write_file(tools / "exiftool",
               fmt::format("#!/bin/sh\necho $$ > '{}'\nexec sleep 60\n", pid_file.string()));
    fs::permissions(tools / "exiftool", fs::perms::owner_all);
    const std::optional<std::int64_t> id = media_id(GOOD_JPEG);
    ASSERT_TRUE(id);
    // PATH may be unset, in which case a minimal search path is appended.
    const char* path = std::getenv("PATH");
    const pid_t caller = start_program(
        "tollbeck-batch",
        {batch_.string(), "rotate", "--direction", "cw", "--ids", std::to_string(*id)},
        {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
    ASSERT_GT(caller, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for up to 20 s until the script has written a non-empty id.
    while (read_file_or_empty(pid_file).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string pid_text = read_file_or_empty(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the stand-in never ran";
    const pid_t tool = static_cast<pid_t>(std::stol(pid_text));
    // SIGKILL lets the caller run no handler, so the tool's end cannot come from cleanup code in
    // the caller.
    ASSERT_EQ(::kill(caller, SIGKILL), 0);
    // Reaping the caller first; process_runs already treats the tool as ended once it is a zombie.
    ASSERT_EQ(::waitpid(caller, nullptr, 0), caller);
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_runs(tool) && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(process_runs(tool)) << "ExifTool outlived its caller";
    // Ends the sleep by hand if it outlived the caller, so a failed test leaves no process behind.
    if (process_runs(tool)) ::kill(tool, SIGKILL);

    // What a rewrite killed mid-way leaves beside the original.
    copy_media_fixture("jpeg-rgb-no-exif.jpg",
                       folder() / (std::string(GOOD_JPEG) + "_exiftool_tmp"));
    // The temporary is named after a real media file plus a suffix, yet the scan must skip it and
    // give it no row.
    const ProgramResult scanned = batch({"scan"});
    EXPECT_THAT(scanned.out,
                HasSubstr(fmt::format("Skipped {}_exiftool_tmp: temporary file", GOOD_JPEG)));
    EXPECT_FALSE(media_id(std::string(GOOD_JPEG) + "_exiftool_tmp"));
}

TEST(CatalogAnswerFaults, HugeFlatAndEmptyPlaceAnswersAreRefusedPromptly) {
    tollbeck::testing::FakeCatalogServer server;
    std::string million = "[";
    // A million empty objects, about 3 MB of body, none of them a place resource.
    for (int i = 0; i < 1'000'000; ++i) million += "{},";
    million += "{}]";
    server.catalog().send_body(1, million);
    server.catalog().send_body(2, "[{}]");
    server.catalog().add_json(place_resource_json(3,
                                                  "A\x1b]0;x\x07"
                                                  "B",
                                                  {300}),
                              "test");
    const std::map<std::string, std::string> env{{"TOLLBECK_CATALOG_API_URL", server.base_url()}};
    for (const char* id : {"1", "2"}) {
        const ProgramResult looked = run_program("tollbeck-lookup", {"place", id}, env);
        // Both answers give the same single status line, naming the requested id, and nothing
        // else.
        EXPECT_EQ(looked.out, fmt::format("Status: ERROR: API unreachable \u2014 the answer holds "
                                          "no resource of place {}\n",
                                          id))
            << id;
    }
    const ProgramResult escaped = run_program("tollbeck-lookup", {"place", "3"}, env);
    // The control bytes appear as printable \x escapes, and no raw ESC byte reaches the output.
    EXPECT_THAT(escaped.out, HasSubstr("place_item      : A\\x1b]0;x\\x07B\n"));
    EXPECT_EQ(escaped.out.find('\x1b'), std::string::npos);
}

TEST(TextFaults, ABatchFolderNameThatIsNotUtf8IsRefused) {
    const TempDir tmp;
    // The byte 0xE9 starts a multi-byte sequence in UTF-8 but nothing follows it, so the name is
    // not valid UTF-8.
    const fs::path batch = tmp / "QRB260430-Caf\xe9";
    fs::create_directories(batch / "media");
    const ProgramResult opened = run_program("tollbeck-batch", {batch.string(), "scan"});
    EXPECT_EQ(opened.exit_code, 1);
    EXPECT_THAT(opened.out, HasSubstr("is not valid UTF-8 \u2014 cannot open batch"));
    // The refusal comes before the catalog folder would be created.
    EXPECT_FALSE(fs::exists(batch / "catalog"));
}

TEST(DiskFaults, AFreshBatchOnANearlyFullDiskFailsWithAMessage) {
    const TempDir tmp;
    const fs::path disk = tmp / "disk";
    fs::create_directory(disk);
    // A 64 KB tmpfs needs the right to mount; without it the test is skipped.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    // Unmounted on every way out of the test, so the small file system does not stay mounted.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{disk};
    const fs::path batch = disk / "QRB260430-Full";
    // The folders are made before the disk is filled, so only the catalog's own files meet the
    // full disk.
    fs::create_directories(batch / "media");
    // Fill the disk up to about 14 KB free: room for the folders, not for a database.
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(1024, 'x');
        // Fifty 1 KB blocks.
        for (int i = 0; i < 50; ++i) filler << block;
    }
    const ProgramResult opened = run_program("tollbeck-batch", {batch.string(), "open"});
    // A mapped WAL index that cannot be backed would end the program with SIGBUS instead.
    ASSERT_NE(opened.exit_code, -1) << "killed by a signal";
    EXPECT_EQ(opened.exit_code, 1) << opened.out << opened.err;
    EXPECT_THAT(opened.out + opened.err, HasSubstr("No space left on device"));
    // No shared-memory index is left beside a database that could not be made.
    EXPECT_FALSE(fs::exists(batch / "catalog" / "batch_db.sqlite-shm"));
}

}  // namespace
