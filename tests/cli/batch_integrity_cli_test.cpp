// The batch holds together under ordinary use, end to end through the real tollbeck-batch
// program: documents keep their numbers when captures are added or a scan was cut short, one
// program at a time writes a batch, a file that could not be read once is screened again, and
// every log line is one line of text.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::BatchDB;
using tollbeck::Doc;
using tollbeck::MediaWithDoc;
using tollbeck::testing::bin_dir;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::entry_names;
using tollbeck::testing::file_contents;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::ProgramResult;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;
using tollbeck::testing::start_program;

namespace {

// The item set of the one folder most tests use; rescan and --folder take it as text.
constexpr std::int64_t ITEM_SET = 300;
// The canonical name of that folder; RenamePlanCli tests deliver it as F3-Main-OF300 and expect
// the scan to rename it to this.
const std::string FOLDER = "F3-Main_Street_Files-OF300";

// A folder's documents and media rows by what they say, without the keys a scan draws afresh.
struct FolderRows {
    // Kept in the order get_docs_for_folder returns them, which the tests index as docs[0] and
    // docs[1].
    std::vector<Doc> docs;
    std::map<std::string, MediaWithDoc> media;  // by file name
    // Defaulted equality compares the documents in order and the media rows by file name, so two
    // scans compare equal only when every field but the dropped keys agrees.
    bool operator==(const FolderRows&) const = default;
};

FolderRows folder_rows(const fs::path& batch) {
    BatchDB db(batch / "catalog" / "batch_db.sqlite");
    FolderRows rows;
    // Each row is a copy, so resetting its keys leaves the database untouched.
    for (Doc d : db.get_docs_for_folder(ITEM_SET)) {
        d.doc_item_id.reset();
        rows.docs.push_back(d);
    }
    for (MediaWithDoc m : db.get_media_for_folder(ITEM_SET)) {
        m.media_id.reset();
        m.doc_item_id.reset();
        // A row without a file name is keyed by the empty string, and emplace keeps the first row
        // for a name that repeats.
        rows.media.emplace(m.filename.value_or(""), m);
    }
    // Closed before returning so a program started next can open the batch.
    db.close();
    return rows;
}

class BatchIntegrityCli : public tollbeck::testing::BatchFolderTest {
protected:
    // Both resources are served before any test body runs, so every scan can validate folder 300
    // and place 196223.
    BatchIntegrityCli() {
        serve(folder_resource_json(ITEM_SET, "Main Street Files"));
        serve(place_resource_json(196223, "12 Main Street", {ITEM_SET}));
    }

    [[nodiscard]] fs::path folder() const { return media(FOLDER); }

    // Expects success without stopping the test, and returns the result so callers can inspect its
    // output.
    ProgramResult scan() const {
        ProgramResult result = batch({"scan"});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return result;
    }
};

TEST_F(BatchIntegrityCli, ACaptureAddedBesideCanonicalFilesOpensANewDocument) {
    // A capture name sorts before the canonical names (letters before digits), so without the
    // reserved indices it took document 0001 and merged into it on the next scan.
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       folder() / "12_Main_St-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "12_Main_St-2.jpg");
    scan();
    const std::vector<std::string> old_names{"12_Main_Street-0001p0001-VE-OP196223.jpg",
                                             "12_Main_Street-0001p0002-VE-OP196223.jpg"};
    ASSERT_EQ(entry_names(folder()), old_names);
    const FolderRows before = folder_rows(batch_);

    // A later capture with a different spelling of the place; it must open document 0002 and
    // neither clash with the existing name nor fail a rename.
    copy_media_fixture("jpeg-rgb-orientation-6.jpg", folder() / "Smith-5-VE-OP196223.jpg");
    const ProgramResult added = scan();
    EXPECT_THAT(added.out, Not(HasSubstr("conflicts with existing place name")));
    EXPECT_THAT(added.out, Not(HasSubstr("Rename failed")));
    const FolderRows after_one = folder_rows(batch_);
    scan();
    const FolderRows after_two = folder_rows(batch_);

    EXPECT_EQ(entry_names(folder()),
              (std::vector<std::string>{old_names[0], old_names[1],
                                        "12_Main_Street-0002p0001-VE-OP196223.jpg"}));
    // Both the scan that added the file and the one after it must leave the two old rows and
    // document 1 exactly as they were.
    for (const FolderRows* rows : {&after_one, &after_two}) {
        for (const std::string& name : old_names) {
            ASSERT_TRUE(rows->media.contains(name)) << name;
            EXPECT_EQ(rows->media.at(name), before.media.at(name)) << name;
        }
        ASSERT_EQ(rows->docs.size(), 2u);
        EXPECT_EQ(rows->docs[0], before.docs[0]);
        EXPECT_EQ(rows->docs[1].folder_doc_sequence, 2);
        EXPECT_EQ(rows->docs[1].num_pages, 1);
    }
    EXPECT_EQ(after_two, after_one) << "an unchanged folder scans to the same rows";
    // value_or(false) makes a missing value fail as well.
    EXPECT_TRUE(
        after_two.media.at("12_Main_Street-0002p0001-VE-OP196223.jpg").ready.value_or(false));
}

TEST_F(BatchIntegrityCli, AScanStoppedBetweenTwoRenamesIsCompletedByTheNextScan) {
    // What a kill after the first of two renames leaves: the first capture already carries its
    // canonical name (document 0001), the second still its capture name, whose canonical name
    // would be that of the first file had it taken document 0001 again.
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       folder() / "12_Main_Street-0001p0001-VE-OP196223.jpg");
    // Its canonical name would be 0001p0001, which is already taken by the first file, so the scan
    // must give it document 0002.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "Main-2-VE-OP196223.jpg");
    const auto contents = file_contents(folder());

    const ProgramResult resumed = scan();
    EXPECT_THAT(resumed.out, Not(HasSubstr("Rename failed")));
    EXPECT_THAT(resumed.out, Not(HasSubstr("skipped")));
    EXPECT_EQ(entry_names(folder()),
              (std::vector<std::string>{"12_Main_Street-0001p0001-VE-OP196223.jpg",
                                        "12_Main_Street-0002p0001-VE-OP196223.jpg"}));
    EXPECT_EQ(file_contents(folder()), contents);
    const FolderRows rows = folder_rows(batch_);
    ASSERT_EQ(rows.docs.size(), 2u);
    // Each of the two files is page 1 of its own document and ready.
    for (const auto& [name, row] : rows.media) {
        EXPECT_TRUE(row.ready.value_or(false)) << name << ": " << row.filename_issues.value_or("");
        EXPECT_EQ(row.page_num, 1) << name;
    }

    scan();
    // A second scan of the completed folder changes no row.
    EXPECT_EQ(folder_rows(batch_), rows);
    EXPECT_THAT(batch({"status"}).out, HasSubstr("Folders: 1/1 ready"));
}

TEST_F(BatchIntegrityCli, ASecondProgramIsRefusedWhileOneHoldsTheBatchAndAcceptedOnceItIsKilled) {
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "12_Main_St-1-VE-OP196223.jpg");
    // The batch is opened first so the catalog and database exist before the holder starts.
    ASSERT_EQ(batch({"open"}).exit_code, 0);
    // The holder's scan waits for the catalog's answer on its folder, long enough for the test.
    server_.catalog().delay(ITEM_SET, std::chrono::seconds(8));
    const pid_t holder = start_program("tollbeck-batch", {batch_.string(), "scan"},
                                       {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
    ASSERT_GT(holder, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A request reaching the server shows the holder has opened the batch and begun scanning.
    while (server_.catalog().requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server_.catalog().requests().empty()) << "the holder never reached its scan";

    // Snapshots taken to prove the refused commands write nothing, not even a log line.
    const auto catalog_before = file_contents(batch_ / "catalog");
    const auto media_before = file_contents(batch_ / "media");
    // Each command, even the read-only status, must be refused with the holder's program name and
    // process id.
    for (const char* command : {"scan", "export", "status"}) {
        const ProgramResult refused = batch({command});
        EXPECT_EQ(refused.exit_code, 1) << command << refused.out << refused.err;
        EXPECT_THAT(refused.out,
                    HasSubstr(fmt::format("[ERROR  ] Batch is already open in tollbeck-batch "
                                          "(process {}) \u2014 cannot open batch.\n",
                                          holder)))
            << command;
        EXPECT_THAT(refused.out, Not(HasSubstr("Scanning"))) << command;
    }
    EXPECT_EQ(file_contents(batch_ / "catalog"), catalog_before) << "the refused openers wrote";
    EXPECT_EQ(file_contents(batch_ / "media"), media_before);

    // SIGKILL leaves the holder no chance to release its lock.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The delay is dropped so the next scan gets its answer at once.
    server_.catalog().clear_faults();

    // A scan now succeeds although the holder never released, so a lock left by a dead process
    // does not block the batch.
    const ProgramResult after = scan();
    EXPECT_THAT(after.out, HasSubstr("Scan complete"));
    EXPECT_EQ(entry_names(folder()),
              (std::vector<std::string>{"12_Main_Street-0001p0001-VE-OP196223.jpg"}));
}

TEST_F(BatchIntegrityCli, AFileThatCouldNotBeReadOnceIsScreenedAgainNextScan) {
    // Root reads any file whatever its mode; without the two capabilities that allow it, the
    // mode holds for root as for anyone, so the test runs the program that way when it is root.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root without setpriv";
        // Removing both capabilities from the bounding set makes the program lose them when
        // setpriv executes it.
        prefix = {"--bounding-set=-dac_override,-dac_read_search"};
        // A container may withhold the capability that dropping others needs.
        if (run_program("/usr/bin/setpriv", {prefix[0], "/bin/true"}, {}).exit_code != 0) {
            GTEST_SKIP() << "setpriv cannot drop capabilities here";
        }
        // setpriv then runs the program given after its options.
        prefix.push_back((bin_dir() / "tollbeck-batch").string());
    }
    // Without a prefix the program is run directly; as root it is run through setpriv with the
    // options and program path before the batch arguments.
    const auto scan_unprivileged = [&] {
        std::vector<std::string> args = prefix;
        args.push_back(batch_.string());
        args.emplace_back("scan");
        const ProgramResult result = run_program(
            prefix.empty() ? bin_dir() / "tollbeck-batch" : fs::path("/usr/bin/setpriv"), args,
            {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return result;
    };
    const fs::path file = folder() / "12_Main_Street-0001p0001-VE-OP196223.jpg";
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg", file);
    // Mode 0: no read permission for anyone without the capabilities removed above.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);

    const ProgramResult unreadable = scan_unprivileged();
    // Fatal, since a file that was read after all leaves nothing to test.
    ASSERT_THAT(unreadable.out, HasSubstr("Format issue:")) << "the file was read after all";
    // value_or(true) makes a missing value fail as well.
    EXPECT_FALSE(folder_rows(batch_).media.at(file.filename().string()).ready.value_or(true));

    // chmod changes neither size nor modification time: only a result left out of the cache
    // lets the next scan see the file.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const ProgramResult readable = scan_unprivileged();
    EXPECT_THAT(readable.out, Not(HasSubstr("Format issue:")));
    const MediaWithDoc row = folder_rows(batch_).media.at(file.filename().string());
    EXPECT_TRUE(row.ready.value_or(false)) << row.format_issues.value_or("");
    // The file must come out ready with no repair issue once it can be read.
    EXPECT_EQ(row.repair_issues.value_or(""), "");
}

TEST_F(BatchIntegrityCli, ControlCharactersOfCatalogTitlesAreEscapedInEveryLogLine) {
    // The folder title carries a newline followed by text shaped like a log line of its own, an
    // escape sequence, CR, DEL and a 0x01 byte.
    server_.catalog().add_json(folder_resource_json(301,
                                                    "Elm\n[12:00:00] [SUCCESS] Batch "
                                                    "ready\x1b[2J\r\x7f\x01 End"),
                               "test");
    // The folder is created so the scan looks up item set 301 and logs its title.
    fs::create_directories(media("F4-Elm-OF301"));
    const ProgramResult scanned = scan();
    // Each control character becomes a visible escape: newline as \n, CR as \r, the other bytes as
    // \x with two hex digits, such as \x1b and \x7f.
    const std::string escaped =
        "Validated folder: Elm\\n[12:00:00] [SUCCESS] Batch ready\\x1b[2J\\r\\x7f\\x01 End";
    const std::string filed = read_file(batch_ / "catalog" / "batch.log");
    // Checked in both the program's output and the batch log.
    for (const std::string* text : {&scanned.out, &filed}) {
        EXPECT_THAT(*text, HasSubstr("] [INFO   ]   " + escaped + "\n"));
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            // The forged text must stay inside the INFO line and never start a line of its own.
            EXPECT_FALSE(line.starts_with("[12:00:00] [SUCCESS]")) << "forged line: " << line;
        }
        for (const char c : {'\x1b', '\r', '\x7f', '\x01'}) {
            EXPECT_EQ(text->find(c), std::string::npos) << static_cast<int>(c);
        }
    }
}

// Interrupted and previewed scans: the plan of a folder's renames is written before the first of
// them, so that the next scan finishes what an interrupted one decided.
class RenamePlanCli : public BatchIntegrityCli {
protected:
    // A second place, used by the test of a document delivered under two spellings of its place.
    RenamePlanCli() { serve(place_resource_json(196301, "112 Elm Street", {ITEM_SET})); }

    // A scan that raises `signal` once `renames` renames of its plans are made.
    [[nodiscard]] ProgramResult scan_signalled(const std::string& renames, int signal) const {
        // The count is passed as given with the signal number after a colon, e.g. "1!:9" for a
        // SIGKILL before the first rename's record.
        return run_program(
            "tollbeck-batch", {batch_.string(), "scan"},
            {{"TOLLBECK_CATALOG_API_URL", server_.base_url()},
             {"TOLLBECK_TEST_SIGNAL_AFTER_RENAMES", fmt::format("{}:{}", renames, signal)}});
    }

    // Back to a batch that was never opened, the delivery removed.
    void reset_batch() const {
        // Removing the catalog also removes the database, lock, journal and any rename plan.
        fs::remove_all(batch_ / "catalog");
        fs::remove_all(batch_ / "media");
        fs::create_directories(folder());
    }

    // A capture run of `count` files: the first names its place and type, the rest only their
    // capture number.
    void deliver_capture_run(int count) const {
        // Each copy is a separate file, so the run's files can be told apart by checksum.
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "Main-1-VE-OP196223.jpg");
        for (int i = 2; i <= count; ++i) {
            copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / fmt::format("Main-{}.jpg", i));
        }
    }

    // The journal's records of files (not folders) as "old name -> new name".
    [[nodiscard]] std::vector<std::string> journalled_file_renames() const {
        std::vector<std::string> renames;
        const fs::path journal = batch_ / "catalog" / "renames.csv";
        // Before the first scan there is no journal and so no record.
        if (!fs::exists(journal)) return renames;
        for (const tollbeck::CsvRecord& r : tollbeck::read_csv_file(journal)) {
            // Skips short records, the header row and folder renames: media/F3-Main-OF300 has
            // parent "media" and is a folder record, while media/F3-Main-OF300/x.jpg has the
            // folder as its parent and is kept.
            if (r.size() < 3 || r[0] == "time" || fs::path(r[1]).parent_path() == "media") continue;
            renames.push_back(fs::path(r[1]).filename().string() + " -> " +
                              fs::path(r[2]).filename().string());
        }
        return renames;
    }

    // The content of every file now in the folder, by name, from sha256sum.
    [[nodiscard]] std::map<std::string, std::string> sha256sums() const {
        // "--" ends the options, so a name beginning with '-' is read as a file.
        std::vector<std::string> args{"--"};
        for (const std::string& name : entry_names(folder())) {
            args.push_back((folder() / name).string());
        }
        std::map<std::string, std::string> sums;
        const ProgramResult result = run_program("/usr/bin/sha256sum", args);
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // Each line is 64 hex digits, two separator characters and the path, which therefore
            // starts at index 66.
            sums[fs::path(line.substr(66)).filename().string()] = line.substr(0, 64);
        }
        return sums;
    }

    // Every file under the batch folder, by path relative to it, with its sha256sum; a folder
    // without files is listed with an empty sum.
    [[nodiscard]] std::map<std::string, std::string> batch_tree_sums() const {
        std::map<std::string, std::string> sums;
        std::vector<std::string> args{"--"};
        // Folders are listed with a trailing slash and an empty sum, so a created catalog folder
        // shows even before it holds a file.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(batch_)) {
            const std::string relative = fs::relative(entry.path(), batch_).string();
            if (entry.is_directory()) {
                sums[relative + "/"] = "";
            } else {
                args.push_back(entry.path().string());
            }
        }
        const ProgramResult result = run_program("/usr/bin/sha256sum", args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // sha256sum prints the absolute paths it was given, which are made relative to the
            // batch again.
            sums[fs::relative(fs::path(line.substr(66)), batch_).string()] = line.substr(0, 64);
        }
        return sums;
    }
};

TEST_F(RenamePlanCli, ACaptureRunCutAtAnyPointOfItsRenamesBecomesOneDocumentOnTheNextScan) {
    constexpr int RUN = 30;
    deliver_capture_run(RUN);
    // The uninterrupted scan sets the names, rows and contents every cut must end with.
    scan();
    const std::vector<std::string> names = entry_names(folder());
    const FolderRows uninterrupted = folder_rows(batch_);
    const std::map<std::string, std::string> sums = sha256sums();
    ASSERT_EQ(uninterrupted.docs.size(), 1u);
    ASSERT_EQ(uninterrupted.docs[0].num_pages, RUN);
    ASSERT_EQ(names.back(), "12_Main_Street-0001p0030-VE-OP196223.jpg");

    // Each case: the points at which each successive scan is killed ("N": after N renames and
    // their records, "N!": after the Nth rename, before its record), then one scan that runs. A
    // folder delivered under another name is renamed first, as the first rename of the program.
    struct Cut {
        std::vector<std::string> kills;
        bool folder_renamed = false;
    };
    // The cuts run from a kill before any rename, through kills just before or after a record, to
    // one after all 30 renames, and include two kills at the same count in a row.
    const std::vector<Cut> cuts{{{"10", "10"}}, {{"0"}},       {{"1"}},        {{"1!"}},
                                {{"30"}},       {{"0"}, true}, {{"1!"}, true}, {{"1"}, true},
                                {{"2!"}, true}, {{"11"}, true}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(::testing::PrintToString(cut.kills) + (cut.folder_renamed ? " folder" : ""));
        // Each cut starts from a batch never opened, so no earlier cut's plan or journal remains.
        reset_batch();
        deliver_capture_run(RUN);
        // Renamed after the copies, which name the path they were copied to in their content.
        if (cut.folder_renamed) fs::rename(folder(), media("F3-Main-OF300"));
        for (const std::string& after : cut.kills) {
            const ProgramResult killed = scan_signalled(after, SIGKILL);
            // Every interrupted scan must die by the signal rather than finish before its count.
            ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
        }
        const ProgramResult finished = scan();
        EXPECT_THAT(finished.out, Not(HasSubstr("Rename failed")));
        EXPECT_THAT(finished.out, Not(HasSubstr("Name not in ready format")));
        EXPECT_THAT(finished.out, Not(HasSubstr("left undone")));
        // Only the canonical folder remains under media, so a delivered folder name was renamed
        // exactly once.
        EXPECT_EQ(entry_names(batch_ / "media"), std::vector<std::string>{FOLDER});
        EXPECT_EQ(entry_names(folder()), names);
        EXPECT_EQ(folder_rows(batch_), uninterrupted);
        // Names and content agree with the uninterrupted scan, so no file took another's name on
        // the way.
        EXPECT_EQ(sha256sums(), sums) << "a master was lost or changed";
        // A plan carried out in full is removed.
        EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
        // Every rename is journalled once, a file's with the checksum of the file it renamed.
        const std::vector<std::string> journalled = journalled_file_renames();
        // Exactly 30 file records however many scans were killed, so no rename was journalled
        // twice or left out.
        EXPECT_EQ(journalled.size(), static_cast<std::size_t>(RUN));
        std::vector<std::string> folder_records;
        for (const tollbeck::CsvRecord& r :
             tollbeck::read_csv_file(batch_ / "catalog" / "renames.csv")) {
            if (r.size() < 5 || r[0] == "time") continue;
            if (fs::path(r[1]).parent_path() == "media") {
                folder_records.push_back(r[1] + " -> " + r[2]);
                continue;
            }
            // Column 4 of a file record is the checksum of the content now under its new name.
            EXPECT_EQ(r[4], sums.at(fs::path(r[2]).filename().string())) << r[2];
        }
        // A folder record appears only when the folder was delivered under another name.
        EXPECT_EQ(folder_records,
                  cut.folder_renamed
                      ? std::vector<std::string>{"media/F3-Main-OF300 -> media/" + FOLDER}
                      : std::vector<std::string>{});
    }
}

// The batch on a small file system of its own, taken away again at the end.
class SmallDisk {
public:
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {
        // Mounting over batch_ hides whatever was there; when the mount fails, mounted_ stays
        // false and the destructor does nothing.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH detaches the mount even when files on it are still in use.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // Not copyable, so a single object ever unmounts.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Writes to `file` until the file system refuses another byte.
void fill_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // Whole 4 KB blocks until one is refused, then single bytes to take what remains.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    // The last write returned -1, so errno still holds its cause.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

TEST_F(RenamePlanCli, RenamesOnAFullDiskLoseNothingAndTheNextScanFinishesThePlan) {
    const SmallDisk disk(batch_);
    if (!disk.mounted()) GTEST_SKIP() << "no right to mount a file system here";
    constexpr int RUN = 30;
    // The mount hid the batch, so the delivery is made again on the small disk.
    reset_batch();
    deliver_capture_run(RUN);
    scan();
    const std::vector<std::string> names = entry_names(folder());
    const FolderRows uninterrupted = folder_rows(batch_);
    const std::map<std::string, std::string> sums = sha256sums();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(RUN));

    reset_batch();
    deliver_capture_run(RUN);
    // The masters as delivered; whatever the full disk refuses, they must still match this.
    const auto contents = file_contents(batch_ / "media");
    // The scan stops itself once its plan is written; the disk is filled; then it goes on.
    ::setenv("TOLLBECK_TEST_SIGNAL_AFTER_RENAMES", fmt::format("0:{}", SIGSTOP).c_str(), 1);
    // TOLLBECK_TEST_SIGNAL_AFTER_RENAMES is removed again straight after the start so no later
    // program of this test inherits it.
    const pid_t scanning = start_program("tollbeck-batch", {batch_.string(), "scan"},
                                         {{"TOLLBECK_CATALOG_API_URL", server_.base_url()}});
    ::unsetenv("TOLLBECK_TEST_SIGNAL_AFTER_RENAMES");
    ASSERT_GT(scanning, 0);
    int status = 0;
    // WUNTRACED lets waitpid return when the child stops, not only when it ends.
    ASSERT_EQ(::waitpid(scanning, &status, WUNTRACED), scanning);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Stopped with no rename made, the scan has already written its plan.
    ASSERT_TRUE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
    const fs::path filler = batch_ / "filler";
    fill_disk(filler);
    ASSERT_EQ(::kill(scanning, SIGCONT), 0);
    ASSERT_EQ(::waitpid(scanning, &status, 0), scanning);
    // The scan ends by exiting, not by a signal, in spite of the full disk.
    ASSERT_TRUE(WIFEXITED(status));

    // Whatever the full disk refused, no master is lost and the plan is kept for the next scan.
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
    EXPECT_TRUE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
    // Fewer than 30 records shows the full disk did stop the scan partway.
    EXPECT_LT(journalled_file_renames().size(), static_cast<std::size_t>(RUN))
        << "the disk was full before the records were written";

    // With space again, one scan must finish the kept plan to the same result as the uninterrupted
    // run.
    fs::remove(filler);
    const ProgramResult finished = scan();
    EXPECT_THAT(finished.out, Not(HasSubstr("Rename failed")));
    EXPECT_THAT(finished.out, Not(HasSubstr("left undone")));
    EXPECT_EQ(entry_names(folder()), names);
    EXPECT_EQ(folder_rows(batch_), uninterrupted);
    EXPECT_EQ(sha256sums(), sums);
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
    EXPECT_EQ(journalled_file_renames().size(), static_cast<std::size_t>(RUN));
}

TEST_F(RenamePlanCli, ADocumentWithTwoSpellingsOfItsPlaceKeepsItsDeliveredPageOrder) {
    // Two JPEGs and a TIFF, so the third page also keeps its own extension.
    const std::vector<std::string> canonical{"112_Elm_Street-0001p0001-VE-OP196301.jpg",
                                             "112_Elm_Street-0001p0002-VE-OP196301.jpg",
                                             "112_Elm_Street-0001p0003-VE-OP196301.tif"};
    struct Case {
        std::string what;
        std::vector<std::string> delivered;  // page order
        std::optional<int> signal;           // raised after the second rename
    };
    const std::vector<Case> cases{
        {"two pages renamed by an earlier scan",
         {canonical[0], canonical[1], "Elm-0001p0003-VE-OP196301.tif"},
         std::nullopt},
        {"killed after the second page",
         {"Elm-0001p0001-VE-OP196301.jpg", "Elm-0001p0002-VE-OP196301.jpg",
          "Elm-0001p0003-VE-OP196301.tif"},
         SIGKILL},
        {"stopped by the operator after the second page",
         {"Elm-0001p0001-VE-OP196301.jpg", "Elm-0001p0002-VE-OP196301.jpg",
          "Elm-0001p0003-VE-OP196301.tif"},
         SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_batch();
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / c.delivered[0]);
        copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg", folder() / c.delivered[1]);
        copy_media_fixture("tiff-rgb-lzw.tif", folder() / c.delivered[2]);
        // Checksums by delivered name, so each canonical page can be traced to the file delivered
        // as that page.
        std::map<std::string, std::string> delivered_sums = sha256sums();
        if (c.signal) {
            const ProgramResult cut = scan_signalled("2", *c.signal);
            if (*c.signal == SIGINT) {
                // The operator's stop ends the scan with exit code 130, the shell's convention for
                // a program ended by SIGINT.
                EXPECT_EQ(cut.exit_code, 130) << cut.out << cut.err;
                EXPECT_THAT(cut.out, HasSubstr("Stopped at the operator's request after 3 of 3 "
                                               "files.\n"));
                EXPECT_THAT(cut.out, Not(HasSubstr("Scan complete")));
            } else {
                EXPECT_EQ(cut.exit_code, -1) << cut.out << cut.err;
            }
        }
        // Two rounds: the first finishes the work, the second must change nothing.
        for (int round = 0; round < 2; ++round) {
            const ProgramResult scanned = scan();
            EXPECT_THAT(scanned.out, Not(HasSubstr("Rename failed")));
            EXPECT_THAT(scanned.out, Not(HasSubstr("conflicts with existing place name")));
            ASSERT_EQ(entry_names(folder()), canonical);
            // Page n holds the file delivered as page n.
            const std::map<std::string, std::string> sums = sha256sums();
            for (std::size_t page = 0; page < canonical.size(); ++page) {
                EXPECT_EQ(sums.at(canonical[page]), delivered_sums.at(c.delivered[page]))
                    << canonical[page];
            }
            const FolderRows rows = folder_rows(batch_);
            ASSERT_EQ(rows.docs.size(), 1u);
            EXPECT_EQ(rows.docs[0].num_pages, 3);
            for (std::size_t page = 0; page < canonical.size(); ++page) {
                const MediaWithDoc& row = rows.media.at(canonical[page]);
                EXPECT_EQ(row.page_num, static_cast<std::int64_t>(page + 1)) << canonical[page];
                EXPECT_TRUE(row.ready.value_or(false))
                    << canonical[page] << ": " << row.filename_issues.value_or("")
                    << row.format_issues.value_or("");
            }
        }
        EXPECT_THAT(batch({"status"}).out, HasSubstr("Folders: 1/1 ready"));
    }
}

TEST_F(RenamePlanCli, AnUnchangedFolderPlansAndWritesNothing) {
    deliver_capture_run(3);
    scan();
    const std::string journal = read_file(batch_ / "catalog" / "renames.csv");
    const FolderRows rows = folder_rows(batch_);
    for (const char* command : {"scan", "rescan"}) {
        const ProgramResult again =
            std::string(command) == "scan" ? scan() : batch({"rescan", "300"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        // No line shows a rename.
        EXPECT_THAT(again.out, Not(HasSubstr(" -> "))) << command;
        EXPECT_EQ(read_file(batch_ / "catalog" / "renames.csv"), journal) << command;
        EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv")) << command;
        EXPECT_EQ(folder_rows(batch_), rows) << command;
    }
}

TEST_F(RenamePlanCli, ADryRunChangesNothingAndShowsTheRenamesTheScanThenMakes) {
    fs::remove_all(folder());
    // The folder is delivered under another name, so the plan includes a folder rename.
    const fs::path delivered = media("F3-Main-OF300");
    fs::create_directories(delivered);
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-2.jpg");
    // Another spelling of place 196301, with page 2 in its name.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Elm-0001p0002-VE-OP196301.jpg");
    // A name in no known form: planned as not ready, never renamed.
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "notes.jpg");
    const auto media_before = file_contents(batch_ / "media");

    // Neither a batch never opened nor an opened one gains or loses a byte: no catalog folder,
    // log line, database, lock or cache row.
    ASSERT_FALSE(fs::exists(batch_ / "catalog"));
    const std::map<std::string, std::string> unopened = batch_tree_sums();
    const ProgramResult first = batch({"scan", "--dry-run"});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    // Four renames: the folder and three files, notes.jpg being left as it is.
    EXPECT_THAT(first.out, HasSubstr("Dry run complete \u2014 4 rename(s) planned."));
    EXPECT_EQ(batch_tree_sums(), unopened);
    EXPECT_FALSE(fs::exists(batch_ / "catalog"));

    // status is run as well so the log and database both exist before the snapshot.
    ASSERT_EQ(batch({"open"}).exit_code, 0);
    ASSERT_EQ(batch({"status"}).exit_code, 0);
    const std::map<std::string, std::string> opened = batch_tree_sums();
    ASSERT_TRUE(opened.contains("catalog/batch.log"));
    ASSERT_TRUE(opened.contains("catalog/batch_db.sqlite"));
    const ProgramResult dry = batch({"scan", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_EQ(batch_tree_sums(), opened);
    // The same plan either way; the lines differ only in their times.
    const auto untimed = [](const std::string& out) {
        std::vector<std::string> texts;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // Drops everything before the first "] " so the times do not count; a line without it
            // becomes empty.
            texts.push_back(line.substr(std::min(line.find("] "), line.size())));
        }
        return texts;
    };
    EXPECT_EQ(untimed(dry.out), untimed(first.out));
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "renames.csv"));
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
    EXPECT_TRUE(folder_rows(batch_).media.empty());
    EXPECT_TRUE(folder_rows(batch_).docs.empty());
    // The folder rename line is indented by three spaces.
    EXPECT_THAT(dry.out, HasSubstr("]   F3-Main-OF300 -> " + FOLDER + "\n"));
    EXPECT_THAT(dry.out, HasSubstr("Document 0002, 2 page(s): "
                                   "12_Main_Street-0002p0001-VE-OP196223.jpg, "
                                   "12_Main_Street-0002p0002-VE-OP196223.jpg"));
    EXPECT_THAT(dry.out, HasSubstr("Not ready: notes.jpg \u2014 Name not in ready format"));

    std::vector<std::string> previewed;
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);) {
        // The file rename lines are indented by five spaces after the bracket and hold an arrow,
        // which tells them from the folder line.
        const std::size_t at = line.find("]     ");
        if (at != std::string::npos && line.find(" -> ") != std::string::npos) {
            previewed.push_back(line.substr(at + 6));
        }
    }
    scan();
    // The real scan makes exactly the file renames the preview showed, in the same order.
    EXPECT_EQ(previewed, journalled_file_renames());
    EXPECT_EQ(previewed.size(), 3u);
    // After the real scan the media holds the same contents as delivered.
    EXPECT_EQ(file_contents(batch_ / "media"), media_before) << "no master lost";

    // A dry run of the scanned batch plans nothing, as the scan would; so does a rescan's.
    const std::map<std::string, std::string> scanned = batch_tree_sums();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"scan", "--dry-run"},
          std::vector<std::string>{"rescan", "300", "--dry-run"}}) {
        const ProgramResult again = batch(args);
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_THAT(again.out, HasSubstr("Dry run complete \u2014 0 rename(s) planned."));
        EXPECT_EQ(batch_tree_sums(), scanned);
    }
}

TEST_F(RenamePlanCli, UndoGivesBackTheDeliveredNamesAndTheNextScanMakesTheSameBatch) {
    fs::remove_all(folder());
    const fs::path delivered = media("F3-Main-OF300");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-2.jpg");
    copy_media_fixture("jpeg-grey.jpg", delivered / "scan_7.jpg");
    const auto contents = file_contents(batch_ / "media");
    const std::vector<std::string> delivered_names = entry_names(delivered);
    scan();
    const std::vector<std::string> scanned_names = entry_names(folder());
    const FolderRows scanned_rows = folder_rows(batch_);
    // The unready file is assigned after the scan, so undo must reverse renames of both the scan
    // and the assignment.
    const ProgramResult assigned = batch({"assign", "--folder", "300", "--files", "scan_7.jpg",
                                          "--place", "196223", "--type", "ve", "--per-file"});
    ASSERT_EQ(assigned.exit_code, 0) << assigned.out;
    ASSERT_NE(entry_names(folder()), scanned_names);

    const ProgramResult undone = batch({"undo", "--folder", "300"});
    ASSERT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_THAT(undone.out, HasSubstr(" name(s) restored, 0 left as they are."));
    // The folder name is restored along with the file names.
    EXPECT_EQ(entry_names(batch_ / "media"), std::vector<std::string>{"F3-Main-OF300"});
    EXPECT_EQ(entry_names(delivered), delivered_names);
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
    // The rows follow the names on disk and nothing is ready until the next scan renames.
    BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
    std::vector<std::string> registered;
    for (const MediaWithDoc& m : db.get_media_for_folder(ITEM_SET)) {
        registered.push_back(m.filename.value_or(""));
        // value_or(true) makes a missing value fail as well.
        EXPECT_FALSE(m.ready.value_or(true)) << *m.filename;
    }
    db.close();
    // Sorted because the database returns rows in an order of its own.
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, delivered_names);
    EXPECT_THAT(batch({"status"}).out, HasSubstr("Folders: 0/1 ready"));

    // Undone is undone: a second undo finds nothing, and the next scan is the first one again.
    EXPECT_THAT(batch({"undo", "--all"}).out, HasSubstr("Nothing to undo"));
    // The scan after the undo must make the same names, rows and contents as the first scan.
    scan();
    EXPECT_EQ(entry_names(folder()), scanned_names);
    EXPECT_EQ(folder_rows(batch_), scanned_rows);
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
}

TEST_F(RenamePlanCli, UndoLeavesAloneEveryFileTheDiskAndTheJournalDisagreeAbout) {
    const fs::path journal = batch_ / "catalog" / "renames.csv";
    const std::string first = "12_Main_Street-0001p0001-VE-OP196223.jpg";
    const std::string second = "12_Main_Street-0001p0002-VE-OP196223.jpg";
    struct Case {
        std::string what;
        std::function<void()> disturb;
        std::string left;  // the reason given for the file left as it is
    };
    const std::vector<Case> cases{
        {"renamed by hand", [&] { fs::rename(folder() / second, folder() / "mine.jpg"); },
         "Left media/" + FOLDER + "/" + second + " as it is: nothing is named media/" + FOLDER +
             "/" + second},
        {"removed by hand, its name then taken by another file",
         [&] {
             fs::remove(folder() / second);
             copy_media_fixture("jpeg-grey.jpg", folder() / second);
         },
         "does not hold the content the journal recorded for it"},
        {"delivered name taken",
         [&] { copy_media_fixture("jpeg-grey.jpg", folder() / "Main-2.jpg"); },
         "media/" + FOLDER + "/Main-2.jpg is taken by another entry"},
        {"a link in its place",
         [&] {
             fs::rename(folder() / second, batch_ / "elsewhere.jpg");
             fs::create_symlink(batch_ / "elsewhere.jpg", folder() / second);
         },
         "is a symbolic link, which is never renamed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_batch();
        // Removes the file the link case moved out, so every case starts alike; a missing file is
        // not an error.
        fs::remove(batch_ / "elsewhere.jpg");
        deliver_capture_run(2);
        scan();
        c.disturb();
        const ProgramResult undone = batch({"undo", "--all"});
        EXPECT_EQ(undone.exit_code, 1) << undone.out;
        EXPECT_THAT(undone.out, HasSubstr(c.left)) << undone.out;
        // One file is restored and one left; the disturbed file makes the command exit 1.
        EXPECT_THAT(undone.out,
                    HasSubstr("Undo complete: 1 name(s) restored, 1 left as they are."));
        // The other file is restored; the disturbed one keeps the name it has.
        const std::vector<std::string> names = entry_names(folder());
        // The first file is back under its delivered name, and its canonical name is gone.
        EXPECT_TRUE(std::find(names.begin(), names.end(), "Main-1-VE-OP196223.jpg") != names.end());
        EXPECT_TRUE(std::find(names.begin(), names.end(), first) == names.end());
    }

    // A journal that cannot be read undoes nothing.
    reset_batch();
    deliver_capture_run(2);
    scan();
    const std::vector<std::string> names = entry_names(folder());
    fs::remove(journal);
    // A directory at the journal's path cannot be read as the journal.
    fs::create_directory(journal);
    const ProgramResult broken = batch({"undo", "--all"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_THAT(broken.out, HasSubstr("nothing undone"));
    EXPECT_EQ(entry_names(folder()), names);
    // Removed so nothing of the broken journal stays for later tests.
    fs::remove(journal);
}

// Whether the file system of `dir` keeps creation times, which tell a file added later.
bool keeps_creation_times(const fs::path& dir) {
    // stx_mask tells which fields the file system filled in; without STATX_BTIME it records no
    // creation time.
    struct statx status {};
    return ::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
}

TEST_F(RenamePlanCli, UndoRenamesBackARepairedFileWithItsContentOnlyWhenItsBackupProvesWhichItIs) {
    struct Case {
        std::string what;
        std::string fixture;
        std::vector<std::string> change;  // the command that rewrites the file after the scan
        bool remove_backup = false;
        bool restored = true;
    };
    // A file is restored with its repaired content only when a backup shows which file it is;
    // without a backup, or after a turn that keeps none, it is left as it is.
    const std::vector<Case> cases{
        {"repaired", "tiff-rgba-lzw.tif", {"repair"}},
        {"repaired, its backup gone", "tiff-rgba-lzw.tif", {"repair"}, true, false},
        {"a TIFF turned, which keeps a backup",
         "tiff-rgb-lzw.tif",
         {"rotate", "--direction", "cw"}},
        {"a JPEG turned by its tag, which keeps none",
         "jpeg-rgb-no-exif.jpg",
         {"rotate", "--direction", "cw"},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_batch();
        const std::string extension = fs::path(c.fixture).extension().string();
        const std::string delivered = "Main-1-VE-OP196223" + extension;
        const std::string scanned = "12_Main_Street-0001p0001-VE-OP196223" + extension;
        copy_media_fixture(c.fixture, folder() / delivered);
        scan();
        ASSERT_TRUE(fs::exists(folder() / scanned));
        // The checksum after the scan, compared with the one after the change to prove the command
        // rewrote the file.
        const std::string before = sha256sums().at(scanned);
        std::vector<std::string> args = c.change;
        // Every change is applied to the one scanned file of folder 300.
        args.insert(args.end(), {"--folder", "300", "--files", scanned});
        const ProgramResult changed = batch(args);
        ASSERT_EQ(changed.exit_code, 0) << changed.out << changed.err;
        const std::string after = sha256sums().at(scanned);
        ASSERT_NE(after, before) << "the command rewrote the file";
        // Removes the folder that holds the backups.
        if (c.remove_backup) fs::remove_all(folder() / "repaired");

        const ProgramResult undone = batch({"undo", "--folder", "300"});
        if (c.restored) {
            EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
            EXPECT_THAT(undone.out, HasSubstr("(repaired since: its repaired content is kept)"));
            // The delivered name now holds the changed content, not the content first delivered.
            EXPECT_EQ(sha256sums().at(delivered), after) << "the repaired content stays";
            EXPECT_FALSE(fs::exists(folder() / scanned));
        } else {
            EXPECT_EQ(undone.exit_code, 1) << undone.out << undone.err;
            EXPECT_THAT(undone.out, HasSubstr("Left media/" + FOLDER + "/" + scanned +
                                              " as it is: media/" + FOLDER + "/" + scanned +
                                              " does not hold the content the journal recorded"));
            // Left as it is: the changed content stays under the scanned name, and the delivered
            // name is not recreated.
            EXPECT_EQ(sha256sums().at(scanned), after);
            EXPECT_FALSE(fs::exists(folder() / delivered));
        }
    }
}

TEST_F(RenamePlanCli, HistoryFollowsAFileByItsIdentityAndSaysWhereItsRecordEnds) {
    const std::string canonical_folder = "media/" + FOLDER + "/";
    const std::string p1 = "12_Main_Street-0001p0001-VE-OP196223.jpg";
    const std::string p2 = "12_Main_Street-0001p0002-VE-OP196223.jpg";
    struct Case {
        std::string what;
        std::function<void()> after_scan;
        std::string asked;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const std::vector<Case> cases{
        {"a file added by hand after its folder was renamed",
         [&] {
             // Creation times have whole seconds, as the journal's times.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             copy_media_fixture("jpeg-grey.jpg",
                                folder() / "12_Main_Street-0009p0001-VE-OP196223.jpg");
         },
         "12_Main_Street-0009p0001-VE-OP196223.jpg",
         {"File " + canonical_folder + "12_Main_Street-0009p0001-VE-OP196223.jpg:\n",
          "Earliest recorded name " + canonical_folder +
              "12_Main_Street-0009p0001-VE-OP196223.jpg \u2014 it appeared after its folder was "
              "renamed from media/F3-Main-OF300 on "},
         {"Delivered as"}},
        {"a file removed by hand and its name taken by another",
         [&] {
             fs::remove(folder() / p2);
             copy_media_fixture("jpeg-grey.jpg", folder() / p2);
         },
         p2,
         {"Earliest recorded name " + canonical_folder + p2 + " \u2014 another file (sha256 "},
         {"Delivered as", "Main-2.jpg"}},
        {"a name held by files in two folders, one of them renamed",
         [&] {
             fs::create_directories(media("F4-Elm-OF301"));
             // The second folder is created after the scan, so its file was never scanned or
             // renamed.
             copy_media_fixture("jpeg-grey.jpg", media("F4-Elm-OF301") / "notes.jpg");
         },
         "notes.jpg",
         {"File " + canonical_folder + "notes.jpg:\n",
          "Delivered as media/F3-Main-OF300/notes.jpg\n",
          " scan: media/F3-Main-OF300/notes.jpg -> " + canonical_folder + "notes.jpg\n",
          "media/F4-Elm-OF301/notes.jpg: delivered under this name\n"},
         {"Earliest"}},
        {"a hand rename that a later scan renamed again",
         [&] {
             fs::rename(folder() / p1, folder() / "Main-5-VE-OP196223.jpg");
             // The hand rename is followed by a scan that gives the file a new document number.
             scan();
         },
         "12_Main_Street-0002p0001-VE-OP196223.jpg",
         {"Earliest recorded name media/F3-Main-OF300/Main-1-VE-OP196223.jpg \u2014 renamed "
          "outside the program",
          "renamed outside the program (not journalled): " + canonical_folder + p1 + " -> " +
              canonical_folder + "Main-5-VE-OP196223.jpg\n",
          " scan: " + canonical_folder + "Main-5-VE-OP196223.jpg -> " + canonical_folder +
              "12_Main_Street-0002p0001-VE-OP196223.jpg  sha256 "},
         {"Delivered as"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without creation times a file added later cannot be told from a delivered one.
        if (c.what.starts_with("a file added") && !keeps_creation_times(batch_)) continue;
        reset_batch();
        // Removes the folder the third case creates, so no case sees another's file.
        fs::remove_all(media("F4-Elm-OF301"));
        fs::remove_all(folder());
        deliver_capture_run(2);
        copy_media_fixture("jpeg-grey.jpg", folder() / "notes.jpg");
        // Delivered under the canonical folder name and then renamed, so the scan renames the
        // folder back and every history begins with that folder rename.
        fs::rename(folder(), media("F3-Main-OF300"));
        scan();
        // Scanned from a folder renamed first, the two capture files take pages 1 and 2 while
        // notes.jpg keeps its name.
        ASSERT_EQ(entry_names(folder()), (std::vector<std::string>{p1, p2, "notes.jpg"}));
        c.after_scan();
        const ProgramResult history = batch({"history", c.asked});
        EXPECT_EQ(history.exit_code, 0) << history.out;
        for (const std::string& said : c.says) EXPECT_THAT(history.out, HasSubstr(said));
        // Lines each case must not contain, such as a delivered name its record cannot prove.
        for (const std::string& wrong : c.never) EXPECT_THAT(history.out, Not(HasSubstr(wrong)));
    }
}

// SIGINT during an assignment or an export: the file in hand is finished, the rest is left as it
// was, and rows, names and journal agree.
class StoppedOperationCli : public RenamePlanCli {
protected:
    // `args` run with SIGINT raised once the meter of `operation` has counted `done` files.
    [[nodiscard]] ProgramResult interrupted(const std::vector<std::string>& args,
                                            const std::string& operation, int done) const {
        std::vector<std::string> all{batch_.string()};
        all.insert(all.end(), args.begin(), args.end());
        // Operation name, count and signal are joined by colons, e.g. "Assigning:2:2".
        return run_program("tollbeck-batch", all,
                           {{"TOLLBECK_CATALOG_API_URL", server_.base_url()},
                            {"TOLLBECK_TEST_SIGNAL_AT_PROGRESS",
                             fmt::format("{}:{}:{}", operation, done, SIGINT)}});
    }

    // The assignment records of the journal as "old name -> new name", each checked against the
    // content now under its new name.
    [[nodiscard]] std::vector<std::string> assignment_records() const {
        const std::map<std::string, std::string> sums = sha256sums();
        std::vector<std::string> records;
        for (const tollbeck::CsvRecord& r :
             tollbeck::read_csv_file(batch_ / "catalog" / "renames.csv")) {
            // Only records whose column 3 reads "assignment", skipping the header and scan
            // renames.
            if (r.size() < 5 || r[3] != "assignment") continue;
            const std::string to = fs::path(r[2]).filename().string();
            records.push_back(fs::path(r[1]).filename().string() + " -> " + to);
            // A new name that no longer exists on disk is expected to carry an empty checksum.
            EXPECT_EQ(r[4], sums.count(to) != 0 ? sums.at(to) : "") << to;
        }
        return records;
    }
};

TEST_F(StoppedOperationCli, AnAssignmentStoppedMidwayLeavesEachFileAssignedOrAsItWas) {
    const std::vector<std::string> delivered{
        "12_Main_Street-0001p0001-VE-OP196223.jpg", "12_Main_Street-0001p0002-VE-OP196223.jpg",
        "12_Main_Street-0001p0003-VE-OP196223.jpg", "12_Main_Street-0001p0004-VE-OP196223.jpg"};
    struct Case {
        std::string mode;
        std::vector<std::string> names;  // after the stop
    };
    // The two files assigned first move to the new document or documents; pages 3 and 4 keep their
    // names in document 0001.
    const std::vector<Case> cases{
        {"--per-file",
         {"12_Main_Street-0001p0003-VE-OP196223.jpg", "12_Main_Street-0001p0004-VE-OP196223.jpg",
          "12_Main_Street-0002p0001-VE-OP196223.jpg", "12_Main_Street-0003p0001-VE-OP196223.jpg"}},
        {"--one-document",
         {"12_Main_Street-0001p0003-VE-OP196223.jpg", "12_Main_Street-0001p0004-VE-OP196223.jpg",
          "12_Main_Street-0002p0001-VE-OP196223.jpg", "12_Main_Street-0002p0002-VE-OP196223.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        reset_batch();
        deliver_capture_run(4);
        scan();
        ASSERT_EQ(entry_names(folder()), delivered);
        const std::map<std::string, std::string> before = sha256sums();

        const ProgramResult stopped =
            interrupted({"assign", "--folder", "300", "--files", delivered[0], delivered[1],
                         delivered[2], delivered[3], "--place", "196223", "--type", "VE", c.mode},
                        "Assigning", 2);
        EXPECT_EQ(stopped.exit_code, 130) << stopped.out << stopped.err;
        EXPECT_THAT(stopped.out,
                    HasSubstr("Stopped at the operator's request after 2 of 4 files.\n"));
        EXPECT_THAT(stopped.out, HasSubstr("Assignment stopped: 2 of 4 file(s) assigned"));
        EXPECT_THAT(stopped.out, Not(HasSubstr("Metadata assigned")));
        EXPECT_THAT(stopped.out, Not(HasSubstr("Re-scanning")));

        // Two files moved to their new documents, two kept theirs; no content changed hands.
        EXPECT_EQ(entry_names(folder()), c.names);
        const std::map<std::string, std::string> after = sha256sums();
        // The content moves with each file: pages 3 and 4 keep theirs, pages 1 and 2 are found
        // under their new names.
        EXPECT_EQ(after.at(c.names[0]), before.at(delivered[2]));
        EXPECT_EQ(after.at(c.names[1]), before.at(delivered[3]));
        EXPECT_EQ(after.at(c.names[2]), before.at(delivered[0]));
        EXPECT_EQ(after.at(c.names[3]), before.at(delivered[1]));
        // Each row names a file on disk, each file has its row, each rename its record.
        const FolderRows rows = folder_rows(batch_);
        std::vector<std::string> row_names;
        for (const auto& [name, row] : rows.media) {
            row_names.push_back(name);
            EXPECT_EQ(fs::path(row.filepath.value_or("")).filename(), name);
        }
        // The map is ordered, so the names come out sorted, as in c.names.
        EXPECT_EQ(row_names, c.names);
        EXPECT_EQ(assignment_records(),
                  (std::vector<std::string>{delivered[0] + " -> " + c.names[2],
                                            delivered[1] + " -> " + c.names[3]}));
        // One file per new document per file, or both files in one document.
        const std::int64_t pages = c.mode == "--per-file" ? 1 : 2;
        for (const Doc& doc : rows.docs) {
            if (doc.folder_doc_sequence == 2) {
                EXPECT_EQ(doc.num_pages, pages);
            }
        }
    }
}

TEST_F(StoppedOperationCli, AnExportStoppedMidwayWritesNothingAndLeavesTheEarlierSet) {
    deliver_capture_run(3);
    scan();
    const fs::path catalog = batch_ / "catalog";
    const auto set_sums = [&] {
        std::map<std::string, std::string> sums = batch_tree_sums();
        // The database and the log change with every command; the set is what an export writes.
        std::erase_if(sums, [](const auto& entry) {
            // Keeps only the catalog's entries, leaving out those named batch, such as the log,
            // the lock and the database, which change with every command; catalog/media.csv is
            // kept, media/... is not.
            return !entry.first.starts_with("catalog/") || entry.first.starts_with("catalog/batch");
        });
        return sums;
    };
    const std::map<std::string, std::string> unexported = set_sums();
    // Stopped while the masters are still being checked, before any file of the set is written.
    const ProgramResult first = interrupted({"export"}, "Checking masters", 1);
    EXPECT_EQ(first.exit_code, 130) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("Stopped at the operator's request after 1 of 3 files.\n"));
    EXPECT_THAT(first.out, HasSubstr("Export stopped before anything was written"));
    EXPECT_EQ(set_sums(), unexported);
    // No set file was created.
    EXPECT_FALSE(fs::exists(catalog / "media.csv"));

    const ProgramResult exported = batch({"export"});
    ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    const std::map<std::string, std::string> set = set_sums();
    ASSERT_TRUE(set.contains("catalog/media.csv"));
    // A second export stopped midway leaves the first one's files byte for byte.
    const ProgramResult again = interrupted({"export"}, "Checking masters", 2);
    EXPECT_EQ(again.exit_code, 130) << again.out << again.err;
    EXPECT_EQ(set_sums(), set);
}

}  // namespace
