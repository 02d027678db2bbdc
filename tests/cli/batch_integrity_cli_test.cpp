// The batch holds together under ordinary use, end to end through the real tollbeck-batch
// program: documents keep their numbers when captures are added or a scan was cut short, one
// program at a time writes a batch, a file that could not be read once is screened again, and
// every log line is one line of text.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
