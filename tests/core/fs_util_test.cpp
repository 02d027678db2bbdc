#include "core/fs_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tollbeck::link_rename_no_replace;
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

}  // namespace
