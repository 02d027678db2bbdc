#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/vorirero.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

ProgramResult run_repair(const std::vector<std::string>& args) {
    return testing::run_program("tollbeck-repair", args);
}

TEST(RepairCommand, HelpDescribesTheCommand) {
    const ProgramResult run = run_repair({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("Repair a media file by applying fixes for known issues."),
              std::string::npos);
    EXPECT_NE(run.out.find("Path to the media file to repair"), std::string::npos);
    EXPECT_NE(run.out.find("Issue codes to fix (e.g. flatten compress_lzw)"), std::string::npos);
}

TEST(RepairCommand, MissingArgumentsAreAUsageError) {
    EXPECT_EQ(run_repair({}).exit_code, 2);
    const ProgramResult only_path = run_repair({"scan.tif"});
    EXPECT_EQ(only_path.exit_code, 2);
    EXPECT_FALSE(only_path.err.empty());
}

TEST(RepairCommand, MissingFileIsReportedOnStandardError) {
    testing::TempDir dir;
    const fs::path missing = dir / "nothing here.tif";
    const ProgramResult run = run_repair({missing.string(), "flatten"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: file not found: " + missing.string() + "\n");
    EXPECT_EQ(run.out, "");
}

TEST(RepairCommand, RepairsAndRefusesWithTheEngineMessage) {
    testing::TempDir dir;
    const fs::path file = dir / "scan.tif";
    fs::copy_file(testing::test_data_dir() / "media" / "tiff-rgba-lzw.tif", file);

    const ProgramResult refused = run_repair({file.string(), "flatten", "Reject"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out,
              "Cannot repair — file is flagged Reject. Use the Reject action to move it out of the "
              "batch.\n");

    // One argument is one code: a comma inside it does not split it.
    const ProgramResult joined = run_repair({file.string(), "flatten,compress_lzw"});
    EXPECT_EQ(joined.exit_code, 0);
    EXPECT_EQ(joined.out, "Repaired: \n");

    const ProgramResult repaired = run_repair({file.string(), "Flatten", "Compress LZW"});
    EXPECT_EQ(repaired.exit_code, 0);
    EXPECT_EQ(repaired.out, "Repaired: rgba->rgb|lzw compression applied\n");
    EXPECT_TRUE(fs::exists(dir / "repaired" / "scan.tif"));
    EXPECT_TRUE(fs::exists(dir / "repaired" / "scan (2).tif"));
    // Outside a batch nothing is logged.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "repair_reject.csv");
    }
}

TEST(RepairCommand, AFileOfABatchThatAnotherProgramHoldsIsLeftAlone) {
    testing::TempDir dir;
    const fs::path batch = dir / "QRB260430-Test";
    const fs::path file = batch / "media" / "F1-Main-OF300" / "scan.tif";
    fs::create_directories(file.parent_path());
    fs::copy_file(testing::test_data_dir() / "media" / "tiff-rgba-lzw.tif", file);
    const std::string original = testing::read_file(file);

    Vorirero holder(batch, {});
    holder.load_or_initialize();
    ASSERT_TRUE(holder.is_open());
    const ProgramResult refused = run_repair({file.string(), "flatten"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Batch is already open in"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos)
        << refused.err;
    EXPECT_EQ(testing::read_file(file), original);

    holder.close();
    EXPECT_EQ(run_repair({file.string(), "flatten"}).exit_code, 0);
    EXPECT_NE(testing::read_file(file), original);
}

}  // namespace
}  // namespace tollbeck
