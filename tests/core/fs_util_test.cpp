/*
 * Exercises the helpers that rename, move and create entries without ever overwriting one that
 * already exists, each under its own fresh TempDir. The two rename functions share one set of
 * no-replace checks through the METHODS table, while move_file_no_replace is checked for picking a
 * free numbered name in the target folder and for falling back to a copy when rename cannot cross
 * file systems. A forked child that is killed part way through a copy shows that the file is whole
 * under at least one of its names. The later tests pin which stored paths path_inside accepts,
 * when ensure_real_folder refuses, and the shape of hidden temporary names.
 */
#include "core/fs_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tollbeck::copy_then_delete_no_replace;
using tollbeck::link_rename_no_replace;
using tollbeck::move_file_no_replace;
using tollbeck::MoveResult;
using tollbeck::numbered_name;
using tollbeck::rename_error_text;
using tollbeck::rename_no_replace;
using tollbeck::testing::read_file;
using tollbeck::testing::TempDir;
using tollbeck::testing::write_file;

namespace {

using RenameFn = std::function<std::error_code(const fs::path&, const fs::path&)>;

struct Method {
    const char* name;
    RenameFn rename;
};

// Lets each no-replace test run against both rename functions; the name is streamed into failure
// messages to show which one failed.
const Method METHODS[] = {
    {"rename_no_replace",
     [](const fs::path& a, const fs::path& b) { return rename_no_replace(a, b); }},
    {"link_rename_no_replace",
     [](const fs::path& a, const fs::path& b) { return link_rename_no_replace(a, b); }},
};

TEST(RenameNoReplace, RenamesToAFreeNameAndKeepsTheBytes) {
    for (const Method& m : METHODS) {
        TempDir tmp;
        write_file(tmp / "old name 'quoted'.JPG", "master bytes");
        // A default error_code is false, so EXPECT_FALSE means success; the names hold a space,
        // quotes, a leading dash and a non-ASCII letter.
        EXPECT_FALSE(m.rename(tmp / "old name 'quoted'.JPG", tmp / "-new\u00e9.jpg")) << m.name;
        EXPECT_FALSE(fs::exists(tmp / "old name 'quoted'.JPG")) << m.name;
        EXPECT_EQ(read_file(tmp / "-new\u00e9.jpg"), "master bytes") << m.name;
    }
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile) {
    for (const Method& m : METHODS) {
        TempDir tmp;
        write_file(tmp / "a.jpg", "first");
        write_file(tmp / "b.jpg", "second");
        const std::error_code error = m.rename(tmp / "a.jpg", tmp / "b.jpg");
        // Refused with file_exists, and both files keep their own bytes.
        EXPECT_EQ(error, std::errc::file_exists) << m.name;
        EXPECT_EQ(read_file(tmp / "a.jpg"), "first") << m.name;
        EXPECT_EQ(read_file(tmp / "b.jpg"), "second") << m.name;
    }
}

TEST(RenameNoReplace, AHardLinkUnderTheNewNameIsAnotherEntryAndIsKept) {
    // Same file, two real names: not the case-folding alias the rename lets through.
    TempDir tmp;
    write_file(tmp / "a.jpg", "bytes");
    fs::create_hard_link(tmp / "a.jpg", tmp / "A.JPG");
    // Both names point at one file, yet the rename is still refused.
    EXPECT_EQ(rename_no_replace(tmp / "a.jpg", tmp / "A.JPG"), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(tmp / "a.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "A.JPG"));
}

TEST(RenameNoReplace, ALetterCaseChangeAloneRenames) {
    TempDir tmp;
    write_file(tmp / "Elm-0001p0001-VE-OP5.JPG", "bytes");
    // A name differing only in case is let through; on a case-folding file system the target would
    // look like the source itself.
    EXPECT_FALSE(
        rename_no_replace(tmp / "Elm-0001p0001-VE-OP5.JPG", tmp / "Elm-0001p0001-VE-OP5.jpg"));
    EXPECT_EQ(read_file(tmp / "Elm-0001p0001-VE-OP5.jpg"), "bytes");
    EXPECT_FALSE(fs::exists(tmp / "Elm-0001p0001-VE-OP5.JPG"));
}

TEST(RenameNoReplace, FoldersAreRenamedButNeverOntoAnotherFolder) {
    TempDir tmp;
    fs::create_directories(tmp / "Smith_House-OF300");
    write_file(tmp / "Smith_House-OF300" / "x.jpg", "x");
    fs::create_directories(tmp / "F1-Smith_House-OF300");
    // A plain POSIX rename would replace an empty target folder; here it is refused.
    EXPECT_EQ(rename_no_replace(tmp / "Smith_House-OF300", tmp / "F1-Smith_House-OF300"),
              std::errc::file_exists);
    EXPECT_TRUE(fs::exists(tmp / "Smith_House-OF300" / "x.jpg"));

    EXPECT_FALSE(rename_no_replace(tmp / "Smith_House-OF300", tmp / "F2-Smith_House-OF300"));
    EXPECT_EQ(read_file(tmp / "F2-Smith_House-OF300" / "x.jpg"), "x");
}

TEST(RenameNoReplace, ExpectedFailuresComeBackAsCodesWithReadableText) {
    TempDir tmp;
    const std::error_code gone = rename_no_replace(tmp / "vanished.jpg", tmp / "new.jpg");
    EXPECT_EQ(gone, std::errc::no_such_file_or_directory);
    // The text gives the error message and then only the file names, quoted, not the full paths.
    EXPECT_EQ(rename_error_text(gone, tmp / "vanished.jpg", tmp / "new.jpg"),
              "No such file or directory: 'vanished.jpg' -> 'new.jpg'");

    write_file(tmp / "a.jpg", "a");
    // 300 characters is longer than a typical 255-byte name limit, and the source stays as it was.
    const std::error_code too_long = rename_no_replace(tmp / "a.jpg", tmp / std::string(300, 'x'));
    EXPECT_EQ(too_long, std::errc::filename_too_long);
    EXPECT_EQ(read_file(tmp / "a.jpg"), "a");

    // Renaming onto the same name counts as success, not file_exists.
    EXPECT_FALSE(rename_no_replace(tmp / "a.jpg", tmp / "a.jpg")) << "same name: nothing to do";
}

TEST(NumberedName, TheFirstAttemptKeepsTheNameLaterOnesCountBeforeTheExtension) {
    EXPECT_EQ(numbered_name("scan.tif", 1), "scan.tif");
    EXPECT_EQ(numbered_name("scan.tif", 2), "scan (2).tif");
    // Only the last extension is split off: "a.b.JPG" at attempt 3 gives "a.b (3).JPG"; a name
    // with no extension gets the number at its end.
    EXPECT_EQ(numbered_name("a.b.JPG", 3), "a.b (3).JPG");
    EXPECT_EQ(numbered_name("README", 2), "README (2)");
}

TEST(MoveFileNoReplace, ATakenNameKeepsBothFiles) {
    TempDir tmp;
    fs::create_directories(tmp / "rejects");
    write_file(tmp / "rejects" / "x.jpg", "earlier");
    write_file(tmp / "rejects" / "x (2).jpg", "earlier too");
    write_file(tmp / "x.jpg", "newcomer");
    // x.jpg and x (2).jpg are taken, so attempts 1 and 2 fail and attempt 3 lands on x (3).jpg.
    const MoveResult moved = move_file_no_replace(tmp / "x.jpg", tmp / "rejects");
    ASSERT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.destination, tmp / "rejects" / "x (3).jpg");
    EXPECT_EQ(read_file(tmp / "rejects" / "x.jpg"), "earlier");
    EXPECT_EQ(read_file(tmp / "rejects" / "x (2).jpg"), "earlier too");
    EXPECT_EQ(read_file(tmp / "rejects" / "x (3).jpg"), "newcomer");
    EXPECT_FALSE(fs::exists(tmp / "x.jpg"));

    const MoveResult missing = move_file_no_replace(tmp / "gone.jpg", tmp / "rejects");
    // A missing source gives an error rather than a numbered destination.
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
}

TEST(MoveFileNoReplace, CopyThenDeleteKeepsBytesTimeAndModeAndNeverReplaces) {
    TempDir tmp;
    write_file(tmp / "a.tif", "master bytes");
    // A mode with no write bit, which the copy must reproduce exactly.
    fs::permissions(tmp / "a.tif", fs::perms::owner_read | fs::perms::group_read);
    // The time is moved back 48 hours so that a copy stamped with the current time would not
    // match.
    const auto stamp = fs::last_write_time(tmp / "a.tif") - std::chrono::hours(48);
    fs::last_write_time(tmp / "a.tif", stamp);

    write_file(tmp / "taken.tif", "other");
    EXPECT_EQ(copy_then_delete_no_replace(tmp / "a.tif", tmp / "taken.tif"),
              std::errc::file_exists);
    EXPECT_EQ(read_file(tmp / "taken.tif"), "other");
    EXPECT_EQ(read_file(tmp / "a.tif"), "master bytes");

    EXPECT_FALSE(copy_then_delete_no_replace(tmp / "a.tif", tmp / "b.tif"));
    EXPECT_FALSE(fs::exists(tmp / "a.tif"));
    EXPECT_EQ(read_file(tmp / "b.tif"), "master bytes");
    EXPECT_EQ(fs::last_write_time(tmp / "b.tif"), stamp);
    EXPECT_EQ(fs::status(tmp / "b.tif").permissions(),
              fs::perms::owner_read | fs::perms::group_read);

    // A missing source has to fail before any target file is created.
    EXPECT_EQ(copy_then_delete_no_replace(tmp / "gone.tif", tmp / "c.tif"),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "c.tif")) << "no empty file is left behind";
}

TEST(MoveFileNoReplace, MovesAcrossFileSystems) {
    // /dev/shm is a memory file system on Linux; the move must copy when rename cannot.
    TempDir tmp;
    struct stat here {};
    struct stat shm {};
    // Skips when either stat fails, when /dev/shm is on the same device as the temp folder, or
    // when it cannot be written.
    if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system here";
    }
    // Named after the temp folder so that concurrent runs use different folders; it lies outside
    // the TempDir, so it is removed at the end.
    const fs::path other =
        fs::path("/dev/shm") / ("tollbeck-move-" + tmp.path().filename().string());
    fs::create_directories(other);
    write_file(other / "x.jpg", "earlier");
    write_file(tmp / "x.jpg", "newcomer");
    const MoveResult moved = move_file_no_replace(tmp / "x.jpg", other);
    EXPECT_FALSE(moved.error) << moved.error.message();
    // Numbering also applies when copying: x.jpg is taken there, so the file arrives as x (2).jpg.
    EXPECT_EQ(moved.destination, other / "x (2).jpg");
    EXPECT_EQ(read_file(other / "x (2).jpg"), "newcomer");
    EXPECT_EQ(read_file(other / "x.jpg"), "earlier");
    EXPECT_FALSE(fs::exists(tmp / "x.jpg"));
    fs::remove_all(other);
}

// A file of `bytes` pseudo-random bytes: large enough that a copy takes a moment.
std::string noise(std::size_t bytes) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 random(42);
    std::string text(bytes, '\0');
    // Only whole 8-byte words are filled; for a size that is not a multiple of 8 the last bytes
    // stay zero. 16 MiB is a multiple.
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(text.data() + i, &word, 8);
    }
    return text;
}

TEST(MoveFileNoReplace, ACopyKilledAtAnyMomentLeavesTheFileWholeUnderOneOfItsNames) {
    TempDir tmp(tollbeck::testing::memory_temp_base());
    // 16 << 20 bytes, that is 16 MiB.
    const std::string master = noise(std::size_t{16} << 20);
    const fs::path from = tmp / "a.tif";
    fs::create_directory(tmp / "rejects");
    const fs::path to = tmp / "rejects" / "a.tif";
    write_file(from, master);

    // One move in a child process, killed after `delay`, or left to finish when it is empty.
    const auto move_in_child = [&](std::optional<std::chrono::microseconds> delay) {
        const pid_t child = ::fork();
        // _exit keeps the child from running the parent's exit handlers; its code is 0 on success,
        // 1 on failure.
        if (child == 0) _exit(copy_then_delete_no_replace(from, to) ? 1 : 0);
        if (delay) {
            std::this_thread::sleep_for(*delay);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    };
    const auto start = std::chrono::steady_clock::now();
    // A run that is not killed measures how long a whole move takes, which bounds the kill delays
    // below.
    ASSERT_EQ(move_in_child(std::nullopt), 0);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(read_file(to), master);
    // Puts the file back under its first name for the killed rounds.
    fs::rename(to, from);

    std::mt19937 random(7);
    // Delays are spread evenly from zero to the length of a whole run, so the kills land anywhere
    // within a copy.
    std::uniform_int_distribution<long> spread(0, whole_run.count());
    for (int round = 0; round < 6; ++round) {
        move_in_child(std::chrono::microseconds(spread(random)));
        // Killed before the rename: only the original; after it: the whole copy (and maybe the
        // original still, when the kill came before its removal). Never a part under a name.
        ASSERT_TRUE(fs::exists(from) || fs::exists(to)) << round;
        if (fs::exists(to)) {
            EXPECT_EQ(read_file(to), master) << round;
        }
        if (fs::exists(from)) {
            EXPECT_EQ(read_file(from), master) << round;
        }
        // Restores one copy under the original name and clears the target, whichever state the
        // kill left.
        if (!fs::exists(from)) fs::rename(to, from);
        fs::remove(to);
        // Removes the hidden temporaries a killed copy leaves in rejects, so every round starts
        // from the same folder.
        for (const fs::path& temp : tollbeck::hidden_temps_in(tmp / "rejects")) {
            fs::remove(tmp / "rejects" / temp);
        }
    }
}

TEST(EnsureRealFolder, CreatesAMissingFolderAndRefusesALinkOrAFile) {
    TempDir tmp;
    fs::create_directory(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", tmp / "linked");
    write_file(tmp / "file", "x");
    EXPECT_FALSE(tollbeck::ensure_real_folder(tmp / "new"));
    EXPECT_TRUE(fs::is_directory(tmp / "new"));
    // Asking again for a folder that exists is still success.
    EXPECT_FALSE(tollbeck::ensure_real_folder(tmp / "new"));
    const std::error_code linked = tollbeck::ensure_real_folder(tmp / "linked");
    // A link is refused even though it leads to a real folder.
    EXPECT_EQ(linked, tollbeck::WriteRefusal::symbolic_link);
    EXPECT_EQ(linked.message(), "is a symbolic link, which is never followed for writing");
    EXPECT_EQ(tollbeck::ensure_real_folder(tmp / "file"), tollbeck::WriteRefusal::not_a_folder);
    // Only the last level is created; a missing parent is reported, not made.
    EXPECT_EQ(tollbeck::ensure_real_folder(tmp / "missing" / "deeper"),
              std::errc::no_such_file_or_directory);
}

TEST(PathInside, OnlyPathsThatStayInTheBaseAreGiven) {
    TempDir tmp;
    const fs::path base = tmp / "QRB260430-Test";
    fs::create_directories(base / "media" / "F1");
    fs::create_directory(tmp / "elsewhere");
    write_file(tmp / "elsewhere" / "a.jpg", "x");
    write_file(base / "media" / "F1" / "a.jpg", "x");
    fs::create_directory_symlink(tmp / "elsewhere", base / "media" / "F2");
    fs::create_directory_symlink(base / "media" / "F1", base / "media" / "F3");
    const struct {
        const char* stored;
        bool inside;
    } cases[] = {
        {"media/F1/a.jpg", true},
        {"media/F3/a.jpg", true},  // a link that stays in the batch
        {"media/F1/not there yet.jpg", true},
        {"media/F2/a.jpg", false},  // a link that leads out
        {"../elsewhere/a.jpg", false},
        {"media/../../elsewhere/a.jpg", false},
        {"media/F1/../F1/a.jpg", false},  // ".." is refused by its text alone
        {"", false},
    };
    for (const auto& c : cases) {
        const std::optional<fs::path> path = tollbeck::path_inside(base, c.stored);
        EXPECT_EQ(path.has_value(), c.inside) << c.stored;
        if (path) {
            // The result is base joined with the stored text, not resolved, so the F3 link path
            // comes back as written.
            EXPECT_EQ(*path, base / c.stored);
        }
    }
    // A full path outside the base is refused too.
    EXPECT_FALSE(tollbeck::path_inside(base, (tmp / "elsewhere" / "a.jpg").string()));
}

TEST(HiddenTempName, OnlyTheNamesOfInterruptedRewritesAreTemporary) {
    for (const int attempt : {1, 2, 10}) {
        const fs::path temp =
            tollbeck::hidden_temp_path(fs::path("media") / "F1" / "a.tif", attempt);
        EXPECT_EQ(temp.parent_path(), fs::path("media") / "F1");
        EXPECT_TRUE(tollbeck::is_hidden_temp_name(temp.filename())) << temp;
    }
    // The temp name is the file name behind a dot, then the attempt number and ".tmp", in the same
    // folder.
    EXPECT_EQ(tollbeck::hidden_temp_path("a.tif", 2), ".a.tif.2.tmp");
    // A hidden media file is still the operator's file; the rest are not rewrite names.
    for (const char* name : {".a.tif", "a.tif.tmp", ".tmp", ".a.tif.TMP"}) {
        EXPECT_FALSE(tollbeck::is_hidden_temp_name(name)) << name;
    }
}

}  // namespace
