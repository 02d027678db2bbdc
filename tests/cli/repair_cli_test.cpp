/*
 * Runs the real `tollbeck-repair` program on single files and checks its help text, its exit
 * statuses and what it prints. It also checks what it leaves on disk: the backup copy under a
 * `repaired` folder next to the file, and no reject log outside a batch. A file inside a batch
 * that another holder has open is refused until that holder closes it. The last test kills the
 * program at random moments and checks that the master file and every backup are each either
 * wholly old or wholly new.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/facade/vorirero.h"
#include "core/fs_util.h"
#include "fixtures/pictures.h"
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
    // Status 2 signals a usage error, given both for no arguments and for a path with no issue
    // codes.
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

    // A `Reject` code among the others refuses the repair outright, even though `flatten` alone
    // would have succeeded.
    const ProgramResult refused = run_repair({file.string(), "flatten", "Reject"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out,
              "Cannot repair — file is flagged Reject. Use the Reject action to move it out of the "
              "batch.\n");

    // One argument is one code: a comma inside it does not split it, so this is no Reject.
    const ProgramResult joined = run_repair({file.string(), "flatten,Reject"});
    EXPECT_EQ(joined.exit_code, 0);
    EXPECT_EQ(joined.out, "Repaired: rgba->rgb\n");
    // A successful repair first keeps the original as `repaired/scan.tif`, beside the file.
    EXPECT_TRUE(fs::exists(dir / "repaired" / "scan.tif"));

    // Now an RGB LZW TIFF: nothing left to do, and no second backup.
    const ProgramResult again = run_repair({file.string(), "Flatten", "Compress LZW"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "Unchanged: the file already meets the rules\n");
    EXPECT_FALSE(fs::exists(dir / "repaired" / "scan (2).tif"));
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

    // This test process opens the batch itself, so the refusal must name this process's id. The
    // file stays byte for byte as it was until the holder closes.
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

// Runs `tollbeck-repair file codes...` and kills it after `delay`, or lets it finish.
int repair_in_child(const fs::path& file, std::optional<std::chrono::microseconds> delay) {
    const std::string program = (testing::bin_dir() / "tollbeck-repair").string();
    const std::string path = file.string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), path.c_str(), "compress_lzw",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    if (delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(RepairCommand, KilledAtAnyMomentTheMasterAndEveryBackupAreWhole) {
    testing::TempDir dir(testing::memory_temp_base());
    // An uncompressed RGBA TIFF of some 16 MB, so that the backup copy takes a moment, and so
    // that the repair has something to change.
    const fs::path file = dir / "scan.tif";
    // An image of 2000 × 2000 pixels with 4 samples each comes to 16,000,000 bytes, uncompressed
    // (compression 1). The extra sample 2 marks unassociated alpha, so `compress_lzw` has work to
    // do.
    testing::TiffFixture uncompressed;
    uncompressed.width = 2000;
    uncompressed.height = 2000;
    uncompressed.samples = 4;
    uncompressed.extra_samples = {2};
    uncompressed.compression = 1;
    testing::write_tiff(file, uncompressed);
    const std::string master = testing::read_file(file);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(repair_in_child(file, std::nullopt), 0);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const std::string repaired = testing::read_file(file);
    ASSERT_NE(repaired, master);
    ASSERT_EQ(testing::read_file(dir / "repaired" / "scan.tif"), master);

    // The fixed seed keeps the kill times reproducible, and each round's delay falls between zero
    // and the length of one full uninterrupted run.
    std::mt19937 random(11);
    std::uniform_int_distribution<long> spread(0, whole_run.count());
    for (int round = 0; round < 6; ++round) {
        // Each round restores the original master and removes earlier backups, so it starts from
        // the same state.
        fs::remove_all(dir / "repaired");
        testing::write_file(file, master);
        repair_in_child(file, std::chrono::microseconds(spread(random)));

        const std::string now = testing::read_file(file);
        // The master must be wholly old or wholly new. A new master also requires its backup to
        // exist.
        EXPECT_TRUE(now == master || now == repaired) << round << ": the master is not whole";
        if (now == repaired) {
            EXPECT_TRUE(fs::exists(dir / "repaired" / "scan.tif")) << round;
        }
        if (!fs::exists(dir / "repaired")) continue;
        for (const auto& entry : fs::directory_iterator(dir / "repaired")) {
            // Hidden temporary names are skipped. Every other name in `repaired` must hold the
            // whole original.
            if (is_hidden_temp_name(entry.path().filename())) continue;  // reported by a scan
            EXPECT_EQ(testing::read_file(entry.path()), master)
                << round << ": a backup name holds a part of the master";
        }
    }
}

}  // namespace
}  // namespace tollbeck
