// The batch holds together under ordinary use, end to end through the real tollbeck-batch
// program: documents keep their numbers when captures are added or a scan was cut short, one
// program at a time writes a batch, a file that could not be read once is screened again, and
// every log line is one line of text.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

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

namespace {

constexpr std::int64_t ITEM_SET = 300;
const std::string FOLDER = "F3-Main_Street_Files-OF300";

// A folder's documents and media rows by what they say, without the keys a scan draws afresh.
struct FolderRows {
    std::vector<Doc> docs;
    std::map<std::string, MediaWithDoc> media;  // by file name
    bool operator==(const FolderRows&) const = default;
};

FolderRows folder_rows(const fs::path& batch) {
    BatchDB db(batch / "catalog" / "batch_db.sqlite");
    FolderRows rows;
    for (Doc d : db.get_docs_for_folder(ITEM_SET)) {
        d.doc_item_id.reset();
        rows.docs.push_back(d);
    }
    for (MediaWithDoc m : db.get_media_for_folder(ITEM_SET)) {
        m.media_id.reset();
        m.doc_item_id.reset();
        rows.media.emplace(m.filename.value_or(""), m);
    }
    db.close();
    return rows;
}

class BatchIntegrityCli : public tollbeck::testing::BatchFolderTest {
protected:
    BatchIntegrityCli() {
        serve(folder_resource_json(ITEM_SET, "Main Street Files"));
        serve(place_resource_json(196223, "12 Main Street", {ITEM_SET}));
    }

    [[nodiscard]] fs::path folder() const { return media(FOLDER); }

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
    EXPECT_TRUE(
        after_two.media.at("12_Main_Street-0002p0001-VE-OP196223.jpg").ready.value_or(false));
}

TEST_F(BatchIntegrityCli, AScanStoppedBetweenTwoRenamesIsCompletedByTheNextScan) {
    // What a kill after the first of two renames leaves: the first capture already carries its
    // canonical name (document 0001), the second still its capture name, whose canonical name
    // would be that of the first file had it taken document 0001 again.
    copy_media_fixture("jpeg-rgb-exif-datetimeoriginal.jpg",
                       folder() / "12_Main_Street-0001p0001-VE-OP196223.jpg");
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
    for (const auto& [name, row] : rows.media) {
        EXPECT_TRUE(row.ready.value_or(false)) << name << ": " << row.filename_issues.value_or("");
        EXPECT_EQ(row.page_num, 1) << name;
    }

    scan();
    EXPECT_EQ(folder_rows(batch_), rows);
    EXPECT_THAT(batch({"status"}).out, HasSubstr("Folders: 1/1 ready"));
}

// Starts tollbeck-batch with `args` and returns at once; output goes nowhere.
pid_t start_batch_program(const std::vector<std::string>& args, const std::string& catalog_url) {
    const std::string exe = (bin_dir() / "tollbeck-batch").string();
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"TOLLBECK_CATALOG_API_URL=" + catalog_url};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("TOLLBECK_CATALOG_API_URL="))
            env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << exe;
    return rc == 0 ? pid : -1;
}

TEST_F(BatchIntegrityCli, ASecondProgramIsRefusedWhileOneHoldsTheBatchAndAcceptedOnceItIsKilled) {
    copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "12_Main_St-1-VE-OP196223.jpg");
    ASSERT_EQ(batch({"open"}).exit_code, 0);
    // The holder's scan waits for the catalog's answer on its folder, long enough for the test.
    server_.catalog().delay(ITEM_SET, std::chrono::seconds(8));
    const pid_t holder = start_batch_program({batch_.string(), "scan"}, server_.base_url());
    ASSERT_GT(holder, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_.catalog().requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server_.catalog().requests().empty()) << "the holder never reached its scan";

    const auto catalog_before = file_contents(batch_ / "catalog");
    const auto media_before = file_contents(batch_ / "media");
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

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    server_.catalog().clear_faults();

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
        prefix = {"--bounding-set=-dac_override,-dac_read_search"};
        // A container may withhold the capability that dropping others needs.
        if (run_program("/usr/bin/setpriv", {prefix[0], "/bin/true"}, {}).exit_code != 0) {
            GTEST_SKIP() << "setpriv cannot drop capabilities here";
        }
        prefix.push_back((bin_dir() / "tollbeck-batch").string());
    }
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
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);

    const ProgramResult unreadable = scan_unprivileged();
    ASSERT_THAT(unreadable.out, HasSubstr("Format issue:")) << "the file was read after all";
    EXPECT_FALSE(folder_rows(batch_).media.at(file.filename().string()).ready.value_or(true));

    // chmod changes neither size nor modification time: only a result left out of the cache
    // lets the next scan see the file.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const ProgramResult readable = scan_unprivileged();
    EXPECT_THAT(readable.out, Not(HasSubstr("Format issue:")));
    const MediaWithDoc row = folder_rows(batch_).media.at(file.filename().string());
    EXPECT_TRUE(row.ready.value_or(false)) << row.format_issues.value_or("");
    EXPECT_EQ(row.repair_issues.value_or(""), "");
}

TEST_F(BatchIntegrityCli, ControlCharactersOfCatalogTitlesAreEscapedInEveryLogLine) {
    server_.catalog().add_json(folder_resource_json(301,
                                                    "Elm\n[12:00:00] [SUCCESS] Batch "
                                                    "ready\x1b[2J\r\x7f\x01 End"),
                               "test");
    fs::create_directories(media("F4-Elm-OF301"));
    const ProgramResult scanned = scan();
    const std::string escaped =
        "Validated folder: Elm\\n[12:00:00] [SUCCESS] Batch ready\\x1b[2J\\r\\x7f\\x01 End";
    const std::string filed = read_file(batch_ / "catalog" / "batch.log");
    for (const std::string* text : {&scanned.out, &filed}) {
        EXPECT_THAT(*text, HasSubstr("] [INFO   ]   " + escaped + "\n"));
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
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
    RenamePlanCli() { serve(place_resource_json(196301, "112 Elm Street", {ITEM_SET})); }

    // A scan that raises `signal` once `renames` renames of its plans are made.
    [[nodiscard]] ProgramResult scan_signalled(int renames, int signal) const {
        return run_program(
            "tollbeck-batch", {batch_.string(), "scan"},
            {{"TOLLBECK_CATALOG_API_URL", server_.base_url()},
             {"TOLLBECK_TEST_SIGNAL_AFTER_RENAMES", fmt::format("{}:{}", renames, signal)}});
    }

    // Back to a batch that was never opened, the delivery removed.
    void reset_batch() const {
        fs::remove_all(batch_ / "catalog");
        fs::remove_all(folder());
        fs::create_directories(folder());
    }

    // A capture run of `count` files: the first names its place and type, the rest only their
    // capture number.
    void deliver_capture_run(int count) const {
        copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / "Main-1-VE-OP196223.jpg");
        for (int i = 2; i <= count; ++i) {
            copy_media_fixture("jpeg-rgb-no-exif.jpg", folder() / fmt::format("Main-{}.jpg", i));
        }
    }

    // The journal's records of files (not folders) as "old name -> new name".
    [[nodiscard]] std::vector<std::string> journalled_file_renames() const {
        std::vector<std::string> renames;
        const fs::path journal = batch_ / "catalog" / "renames.csv";
        if (!fs::exists(journal)) return renames;
        for (const tollbeck::CsvRecord& r : tollbeck::read_csv_file(journal)) {
            if (r.size() < 3 || r[0] == "time" || fs::path(r[1]).parent_path() == "media") continue;
            renames.push_back(fs::path(r[1]).filename().string() + " -> " +
                              fs::path(r[2]).filename().string());
        }
        return renames;
    }

    // The content of every file now in the folder, by name, from sha256sum.
    [[nodiscard]] std::map<std::string, std::string> sha256sums() const {
        std::vector<std::string> args{"--"};
        for (const std::string& name : entry_names(folder())) {
            args.push_back((folder() / name).string());
        }
        std::map<std::string, std::string> sums;
        const ProgramResult result = run_program("/usr/bin/sha256sum", args);
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            sums[fs::path(line.substr(66)).filename().string()] = line.substr(0, 64);
        }
        return sums;
    }
};

TEST_F(RenamePlanCli, ACaptureRunCutAtAnyPointOfItsRenamesBecomesOneDocumentOnTheNextScan) {
    constexpr int RUN = 30;
    deliver_capture_run(RUN);
    scan();
    const std::vector<std::string> names = entry_names(folder());
    const FolderRows uninterrupted = folder_rows(batch_);
    const std::map<std::string, std::string> sums = sha256sums();
    ASSERT_EQ(uninterrupted.docs.size(), 1u);
    ASSERT_EQ(uninterrupted.docs[0].num_pages, RUN);
    ASSERT_EQ(names.back(), "12_Main_Street-0001p0030-VE-OP196223.jpg");

    // Each case: the renames after which each successive scan is killed, then one that runs.
    const std::vector<std::vector<int>> cuts{{10, 10}, {0}, {1}, {RUN}};
    for (const std::vector<int>& kills : cuts) {
        SCOPED_TRACE(::testing::PrintToString(kills));
        reset_batch();
        deliver_capture_run(RUN);
        for (const int after : kills) {
            const ProgramResult killed = scan_signalled(after, SIGKILL);
            ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
        }
        const ProgramResult finished = scan();
        EXPECT_THAT(finished.out, Not(HasSubstr("Rename failed")));
        EXPECT_THAT(finished.out, Not(HasSubstr("Name not in ready format")));
        EXPECT_EQ(entry_names(folder()), names);
        EXPECT_EQ(folder_rows(batch_), uninterrupted);
        EXPECT_EQ(sha256sums(), sums) << "a master was lost or changed";
        EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
        // Every rename is journalled once with the checksum of the file it renamed.
        const std::vector<std::string> journalled = journalled_file_renames();
        EXPECT_EQ(journalled.size(), static_cast<std::size_t>(RUN));
        for (const tollbeck::CsvRecord& r :
             tollbeck::read_csv_file(batch_ / "catalog" / "renames.csv")) {
            if (r.size() < 5 || r[0] == "time" || fs::path(r[1]).parent_path() == "media") continue;
            EXPECT_EQ(r[4], sums.at(fs::path(r[2]).filename().string())) << r[2];
        }
    }
}

TEST_F(RenamePlanCli, ADocumentWithTwoSpellingsOfItsPlaceKeepsItsDeliveredPageOrder) {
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
        std::map<std::string, std::string> delivered_sums = sha256sums();
        if (c.signal) {
            const ProgramResult cut = scan_signalled(2, *c.signal);
            if (*c.signal == SIGINT) {
                EXPECT_EQ(cut.exit_code, 130) << cut.out << cut.err;
                EXPECT_THAT(cut.out, HasSubstr("Stopped at the operator's request after 3 of 3 "
                                               "files.\n"));
                EXPECT_THAT(cut.out, Not(HasSubstr("Scan complete")));
            } else {
                EXPECT_EQ(cut.exit_code, -1) << cut.out << cut.err;
            }
        }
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
        EXPECT_THAT(again.out, Not(HasSubstr(" -> "))) << command;
        EXPECT_EQ(read_file(batch_ / "catalog" / "renames.csv"), journal) << command;
        EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv")) << command;
        EXPECT_EQ(folder_rows(batch_), rows) << command;
    }
}

TEST_F(RenamePlanCli, ADryRunChangesNothingAndShowsTheRenamesTheScanThenMakes) {
    fs::remove_all(folder());
    const fs::path delivered = media("F3-Main-OF300");
    fs::create_directories(delivered);
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-1-VE-OP196223.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Main-2.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "Elm-0001p0002-VE-OP196301.jpg");
    copy_media_fixture("jpeg-rgb-no-exif.jpg", delivered / "notes.jpg");
    ASSERT_EQ(batch({"open"}).exit_code, 0);
    const auto media_before = file_contents(batch_ / "media");
    const std::vector<std::string> names_before = entry_names(delivered);

    const ProgramResult dry = batch({"scan", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_EQ(file_contents(batch_ / "media"), media_before);
    EXPECT_EQ(entry_names(delivered), names_before);
    EXPECT_EQ(entry_names(batch_ / "media"), std::vector<std::string>{"F3-Main-OF300"});
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "renames.csv"));
    EXPECT_FALSE(fs::exists(batch_ / "catalog" / "rename-plan.csv"));
    EXPECT_TRUE(folder_rows(batch_).media.empty());
    EXPECT_TRUE(folder_rows(batch_).docs.empty());
    EXPECT_THAT(dry.out, HasSubstr("]   F3-Main-OF300 -> " + FOLDER + "\n"));
    EXPECT_THAT(dry.out, HasSubstr("Document 0002, 2 page(s): "
                                   "12_Main_Street-0002p0001-VE-OP196223.jpg, "
                                   "12_Main_Street-0002p0002-VE-OP196223.jpg"));
    EXPECT_THAT(dry.out, HasSubstr("Not ready: notes.jpg \u2014 Name not in ready format"));

    std::vector<std::string> previewed;
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("]     ");
        if (at != std::string::npos && line.find(" -> ") != std::string::npos) {
            previewed.push_back(line.substr(at + 6));
        }
    }
    scan();
    EXPECT_EQ(previewed, journalled_file_renames());
    EXPECT_EQ(previewed.size(), 3u);
    EXPECT_EQ(file_contents(batch_ / "media"), media_before) << "no master lost";

    // A dry run of the scanned batch plans nothing, as the scan would; so does a rescan's.
    const std::string journal = read_file(batch_ / "catalog" / "renames.csv");
    const FolderRows rows = folder_rows(batch_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"scan", "--dry-run"},
          std::vector<std::string>{"rescan", "300", "--dry-run"}}) {
        const ProgramResult again = batch(args);
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_THAT(again.out, HasSubstr("Dry run complete \u2014 0 rename(s) planned."));
        EXPECT_EQ(read_file(batch_ / "catalog" / "renames.csv"), journal);
        EXPECT_EQ(folder_rows(batch_), rows);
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
    const ProgramResult assigned = batch({"assign", "--folder", "300", "--files", "scan_7.jpg",
                                          "--place", "196223", "--type", "ve", "--per-file"});
    ASSERT_EQ(assigned.exit_code, 0) << assigned.out;
    ASSERT_NE(entry_names(folder()), scanned_names);

    const ProgramResult undone = batch({"undo", "--folder", "300"});
    ASSERT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_THAT(undone.out, HasSubstr(" name(s) restored, 0 left as they are."));
    EXPECT_EQ(entry_names(batch_ / "media"), std::vector<std::string>{"F3-Main-OF300"});
    EXPECT_EQ(entry_names(delivered), delivered_names);
    EXPECT_EQ(file_contents(batch_ / "media"), contents);
    // The rows follow the names on disk and nothing is ready until the next scan renames.
    BatchDB db(batch_ / "catalog" / "batch_db.sqlite");
    std::vector<std::string> registered;
    for (const MediaWithDoc& m : db.get_media_for_folder(ITEM_SET)) {
        registered.push_back(m.filename.value_or(""));
        EXPECT_FALSE(m.ready.value_or(true)) << *m.filename;
    }
    db.close();
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, delivered_names);
    EXPECT_THAT(batch({"status"}).out, HasSubstr("Folders: 0/1 ready"));

    // Undone is undone: a second undo finds nothing, and the next scan is the first one again.
    EXPECT_THAT(batch({"undo", "--all"}).out, HasSubstr("Nothing to undo"));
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
        fs::remove(batch_ / "elsewhere.jpg");
        deliver_capture_run(2);
        scan();
        c.disturb();
        const ProgramResult undone = batch({"undo", "--all"});
        EXPECT_EQ(undone.exit_code, 1) << undone.out;
        EXPECT_THAT(undone.out, HasSubstr(c.left)) << undone.out;
        EXPECT_THAT(undone.out,
                    HasSubstr("Undo complete: 1 name(s) restored, 1 left as they are."));
        // The other file is restored; the disturbed one keeps the name it has.
        const std::vector<std::string> names = entry_names(folder());
        EXPECT_TRUE(std::find(names.begin(), names.end(), "Main-1-VE-OP196223.jpg") != names.end());
        EXPECT_TRUE(std::find(names.begin(), names.end(), first) == names.end());
    }

    // A journal that cannot be read undoes nothing.
    reset_batch();
    deliver_capture_run(2);
    scan();
    const std::vector<std::string> names = entry_names(folder());
    fs::remove(journal);
    fs::create_directory(journal);
    const ProgramResult broken = batch({"undo", "--all"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_THAT(broken.out, HasSubstr("nothing undone"));
    EXPECT_EQ(entry_names(folder()), names);
    fs::remove(journal);
}

// Whether the file system of `dir` keeps creation times, which tell a file added later.
bool keeps_creation_times(const fs::path& dir) {
    struct statx status {};
    return ::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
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
        fs::remove_all(media("F4-Elm-OF301"));
        fs::remove_all(folder());
        deliver_capture_run(2);
        copy_media_fixture("jpeg-grey.jpg", folder() / "notes.jpg");
        fs::rename(folder(), media("F3-Main-OF300"));
        scan();
        ASSERT_EQ(entry_names(folder()), (std::vector<std::string>{p1, p2, "notes.jpg"}));
        c.after_scan();
        const ProgramResult history = batch({"history", c.asked});
        EXPECT_EQ(history.exit_code, 0) << history.out;
        for (const std::string& said : c.says) EXPECT_THAT(history.out, HasSubstr(said));
        for (const std::string& wrong : c.never) EXPECT_THAT(history.out, Not(HasSubstr(wrong)));
    }
}

}  // namespace
