#include "core/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>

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
    EXPECT_EQ(rename_no_replace(tmp / "a.jpg", tmp / "A.JPG"), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(tmp / "a.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "A.JPG"));
}

TEST(RenameNoReplace, ALetterCaseChangeAloneRenames) {
    TempDir tmp;
    write_file(tmp / "Elm-0001p0001-VE-OP5.JPG", "bytes");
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
    EXPECT_EQ(rename_error_text(gone, tmp / "vanished.jpg", tmp / "new.jpg"),
              "No such file or directory: 'vanished.jpg' -> 'new.jpg'");

    write_file(tmp / "a.jpg", "a");
    const std::error_code too_long = rename_no_replace(tmp / "a.jpg", tmp / std::string(300, 'x'));
    EXPECT_EQ(too_long, std::errc::filename_too_long);
    EXPECT_EQ(read_file(tmp / "a.jpg"), "a");

    EXPECT_FALSE(rename_no_replace(tmp / "a.jpg", tmp / "a.jpg")) << "same name: nothing to do";
}

TEST(NumberedName, TheFirstAttemptKeepsTheNameLaterOnesCountBeforeTheExtension) {
    EXPECT_EQ(numbered_name("scan.tif", 1), "scan.tif");
    EXPECT_EQ(numbered_name("scan.tif", 2), "scan (2).tif");
    EXPECT_EQ(numbered_name("a.b.JPG", 3), "a.b (3).JPG");
    EXPECT_EQ(numbered_name("README", 2), "README (2)");
}

TEST(MoveFileNoReplace, ATakenNameKeepsBothFiles) {
    TempDir tmp;
    fs::create_directories(tmp / "rejects");
    write_file(tmp / "rejects" / "x.jpg", "earlier");
    write_file(tmp / "rejects" / "x (2).jpg", "earlier too");
    write_file(tmp / "x.jpg", "newcomer");
    const MoveResult moved = move_file_no_replace(tmp / "x.jpg", tmp / "rejects");
    ASSERT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.destination, tmp / "rejects" / "x (3).jpg");
    EXPECT_EQ(read_file(tmp / "rejects" / "x.jpg"), "earlier");
    EXPECT_EQ(read_file(tmp / "rejects" / "x (2).jpg"), "earlier too");
    EXPECT_EQ(read_file(tmp / "rejects" / "x (3).jpg"), "newcomer");
    EXPECT_FALSE(fs::exists(tmp / "x.jpg"));

    const MoveResult missing = move_file_no_replace(tmp / "gone.jpg", tmp / "rejects");
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
}

TEST(MoveFileNoReplace, CopyThenDeleteKeepsBytesTimeAndModeAndNeverReplaces) {
    TempDir tmp;
    write_file(tmp / "a.tif", "master bytes");
    fs::permissions(tmp / "a.tif", fs::perms::owner_read | fs::perms::group_read);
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

    EXPECT_EQ(copy_then_delete_no_replace(tmp / "gone.tif", tmp / "c.tif"),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "c.tif")) << "no empty file is left behind";
}

TEST(MoveFileNoReplace, MovesAcrossFileSystems) {
    // /dev/shm is a memory file system on Linux; the move must copy when rename cannot.
    TempDir tmp;
    struct stat here {};
    struct stat shm {};
    if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system here";
    }
    const fs::path other =
        fs::path("/dev/shm") / ("tollbeck-move-" + tmp.path().filename().string());
    fs::create_directories(other);
    write_file(other / "x.jpg", "earlier");
    write_file(tmp / "x.jpg", "newcomer");
    const MoveResult moved = move_file_no_replace(tmp / "x.jpg", other);
    EXPECT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.destination, other / "x (2).jpg");
    EXPECT_EQ(read_file(other / "x (2).jpg"), "newcomer");
    EXPECT_EQ(read_file(other / "x.jpg"), "earlier");
    EXPECT_FALSE(fs::exists(tmp / "x.jpg"));
    fs::remove_all(other);
}

TEST(HiddenTempName, OnlyTheNamesOfInterruptedRewritesAreTemporary) {
    for (const int attempt : {1, 2, 10}) {
        const fs::path temp =
            tollbeck::hidden_temp_path(fs::path("media") / "F1" / "a.tif", attempt);
        EXPECT_EQ(temp.parent_path(), fs::path("media") / "F1");
        EXPECT_TRUE(tollbeck::is_hidden_temp_name(temp.filename())) << temp;
    }
    EXPECT_EQ(tollbeck::hidden_temp_path("a.tif", 2), ".a.tif.2.tmp");
    // A hidden media file is still the operator's file; the rest are not rewrite names.
    for (const char* name : {".a.tif", "a.tif.tmp", ".tmp", ".a.tif.TMP"}) {
        EXPECT_FALSE(tollbeck::is_hidden_temp_name(name)) << name;
    }
}

}  // namespace
