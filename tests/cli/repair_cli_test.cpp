#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs build/bin/tollbeck-repair with the arguments, its output streams captured in files.
ProgramRun run_repair(const std::vector<std::string>& args) {
    testing::TempDir capture;
    const fs::path out = capture / "stdout";
    const fs::path err = capture / "stderr";
    const std::string program = (testing::bin_dir() / "tollbeck-repair").string();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testing::read_file(out);
    run.err = testing::read_file(err);
    return run;
}

TEST(RepairCommand, HelpDescribesTheCommand) {
    const ProgramRun run = run_repair({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Repair a media file by applying fixes for known issues."),
              std::string::npos);
    EXPECT_NE(run.out.find("Path to the media file to repair"), std::string::npos);
    EXPECT_NE(run.out.find("Issue codes to fix (e.g. flatten compress_lzw)"), std::string::npos);
}

TEST(RepairCommand, MissingArgumentsAreAUsageError) {
    EXPECT_EQ(run_repair({}).status, 2);
    const ProgramRun only_path = run_repair({"scan.tif"});
    EXPECT_EQ(only_path.status, 2);
    EXPECT_FALSE(only_path.err.empty());
}

TEST(RepairCommand, MissingFileIsReportedOnStandardError) {
    testing::TempDir dir;
    const fs::path missing = dir / "nothing here.tif";
    const ProgramRun run = run_repair({missing.string(), "flatten"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: file not found: " + missing.string() + "\n");
    EXPECT_EQ(run.out, "");
}

TEST(RepairCommand, RepairsAndRefusesWithTheEngineMessage) {
    testing::TempDir dir;
    const fs::path file = dir / "scan.tif";
    fs::copy_file(testing::test_data_dir() / "media" / "tiff-rgba-lzw.tif", file);

    const ProgramRun refused = run_repair({file.string(), "flatten", "Reject"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "Cannot repair — file is flagged Reject. Use the Reject action to move it out of the "
              "batch.\n");

    // One argument is one code: a comma inside it does not split it.
    const ProgramRun joined = run_repair({file.string(), "flatten,compress_lzw"});
    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(joined.out, "Repaired: \n");

    const ProgramRun repaired = run_repair({file.string(), "Flatten", "Compress LZW"});
    EXPECT_EQ(repaired.status, 0);
    EXPECT_EQ(repaired.out, "Repaired: rgba->rgb|lzw compression applied\n");
    EXPECT_TRUE(fs::exists(dir / "repaired" / "scan.tif"));
    EXPECT_TRUE(fs::exists(dir / "repaired" / "scan (2).tif"));
    // Outside a batch nothing is logged.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "repair_reject.csv");
    }
}

}  // namespace
}  // namespace tollbeck
