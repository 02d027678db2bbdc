/*
 * Tests read_tags, read_tags_many and write_orientation, the ExifTool wrappers, against sample
 * media and against fake exiftool shell scripts placed first on the search path. ScopedSearchPath
 * and ScopedCurrentDir change process-wide state, PATH and the current folder, and put it back in
 * their destructors, so a test keeps each of them alive for as long as the change must hold. The
 * fakes record how the child process is started: its argument vector, its standard input and
 * error, and whether it can see descriptors it should not. They also check which outputs are
 * accepted and that a time limit kills and reaps the child.
 */
#include "core/exiftool_util.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::read_file;
using testing::TempDir;
using testing::test_data_dir;
using testing::write_file;

const fs::path MEDIA = test_data_dir() / "media";
// The name starts with '-' and contains a space and quotes, so it would be misread if passed as an
// option or through a shell.
const std::string AWKWARD_NAME = "-x 'q' \xC3\xA9.jpg";  // é in UTF-8 (NFC)
const std::string LATIN1_NAME = "lat\xE9.jpg";           // é in Latin-1: not valid UTF-8

// Puts `first` in front of the search path, or replaces the search path with it, until the end of
// the scope.
class ScopedSearchPath {
public:
    enum class Mode { Prepend, Replace };
    // Prepend gives "first:old". If PATH was unset there is nothing to append, so only first is
    // used. Replace uses first alone.
    ScopedSearchPath(const fs::path& first, Mode mode) {
        const char* old = std::getenv("PATH");
        if (old) saved_ = old;
        std::string value = first.string();
        if (mode == Mode::Prepend && saved_) value += ":" + *saved_;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedSearchPath() {
        // A PATH that was unset before is unset again rather than set to an empty value.
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

private:
    std::optional<std::string> saved_;
};

class ScopedCurrentDir {
public:
    // fs::current_path throws if dir does not exist. The destructor uses an error_code so
    // restoring the folder never throws during unwinding.
    explicit ScopedCurrentDir(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedCurrentDir() {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

private:
    fs::path saved_;
};

// Writes an executable `exiftool` shell script into `dir`.
void write_fake_exiftool(const fs::path& dir, const std::string& body) {
    const auto script = dir / "exiftool";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    // owner_all makes the script readable, writable and executable by its owner only, which is
    // enough for it to run.
    fs::permissions(script, fs::perms::owner_all);
}

// Only text ended by a newline counts as a line, so "a\nb" gives just {"a"}. Every line the fakes
// record ends with a newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ExiftoolRead, ReadsTagsOfJpegAndTiff) {
    struct Case {
        const char* file;
        const char* key;
        nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {"jpeg-rgb-exif-datetimeoriginal.jpg", "DateTimeOriginal", "2024:05:02 10:11:12"},
        {"jpeg-rgb-orientation-6.jpg", "Orientation", 6},
        {"tiff-rgb-lzw-metadata-tags-orientation-6.tif", "Orientation", 6},
        {"tiff-rgb-lzw-metadata-tags-orientation-6.tif", "ModifyDate", "2021:03:04 05:06:07"},
        {"tiff-rgb-lzw.tif", "Orientation", 1},
    };
    for (const auto& c : cases) {
        const auto path = MEDIA / c.file;
        const auto tags = read_tags(path);
        // By default values come back numeric, so an orientation reads as 6. SourceFile repeats
        // the path that was passed in.
        EXPECT_EQ(tags.value(c.key, nlohmann::json()), c.expected) << c.file << " " << c.key;
        EXPECT_EQ(tags.value("SourceFile", ""), path.string());
    }
    const auto words = read_tags(MEDIA / "jpeg-rgb-orientation-6.jpg", /*numeric=*/false);
    // With numeric off, the same tag comes back as ExifTool's printed words.
    EXPECT_EQ(words.value("Orientation", nlohmann::json()), "Rotate 90 CW");
}

TEST(ExiftoolRead, FileThatFailsStillGivesWhatExiftoolPrinted) {
    const auto tags = read_tags(MEDIA / "empty-file.jpg");
    // A file ExifTool cannot read still yields its object with an Error entry. A file that does
    // not exist yields an empty object.
    EXPECT_EQ(tags.value("Error", ""), "File is empty");
    EXPECT_TRUE(read_tags(MEDIA / "no-such-file.jpg").empty());
}

TEST(ExiftoolRead, AwkwardFileNamesReachExiftoolAsFileNames) {
    TempDir dir;
    fs::copy_file(MEDIA / "jpeg-rgb-orientation-6.jpg", dir / AWKWARD_NAME);
    fs::copy_file(MEDIA / "jpeg-rgb-orientation-6.jpg", dir / LATIN1_NAME);

    const auto absolute = read_tags(dir / AWKWARD_NAME);
    EXPECT_EQ(absolute.value("Orientation", 0), 6);
    EXPECT_EQ(absolute.value("FileName", ""), AWKWARD_NAME);

    // From here on, names are relative to the temporary folder, so the leading '-' of AWKWARD_NAME
    // reaches the wrappers unchanged.
    ScopedCurrentDir cwd(dir.path());
    for (const auto& name : {AWKWARD_NAME, LATIN1_NAME}) {
        EXPECT_EQ(read_tags(name).value("Orientation", 0), 6) << name;
        ASSERT_TRUE(write_orientation(name, 8)) << name;
        EXPECT_EQ(read_tags(name).value("Orientation", 0), 8) << name;
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        entries.push_back(entry.path().filename().string());
    }
    // Writing in place must leave no "_original" backup and no file named after an option.
    EXPECT_THAT(entries, ::testing::UnorderedElementsAre(AWKWARD_NAME, LATIN1_NAME))
        << "no backup and no file named after an option";
}

TEST(ExiftoolRead, ManyFilesInOneRunAreMatchedToTheirPaths) {
    TempDir dir;
    fs::copy_file(MEDIA / "jpeg-rgb-orientation-6.jpg", dir / AWKWARD_NAME);
    fs::copy_file(MEDIA / "jpeg-rgb-exif-datetimeoriginal.jpg", dir / LATIN1_NAME);
    const std::vector<fs::path> paths = {
        MEDIA / "jpeg-rgb-exif-datetimeoriginal.jpg",
        MEDIA / "no-such-file.jpg",
        MEDIA / "Café scan 1.jpg",
        fs::path(AWKWARD_NAME),
        dir / LATIN1_NAME,
        MEDIA / "tiff-rgb-lzw-metadata-tags-orientation-6.tif",
        MEDIA / "empty-file.jpg",
        MEDIA / "jpeg-rgb-exif-datetimeoriginal.jpg",
    };
    ScopedCurrentDir cwd(dir.path());
    // Eight paths give six entries: the missing file is left out and the repeated path collapses
    // to one key. Each key is the path exactly as it was passed, whether relative or absolute.
    const auto tags = read_tags_many(paths);

    ASSERT_EQ(tags.size(), 6u);
    EXPECT_FALSE(tags.contains(MEDIA / "no-such-file.jpg"));
    for (const auto& [path, object] : tags) {
        // ExifTool prints the Latin-1 name with its bad byte replaced.
        if (path.filename() == LATIN1_NAME) continue;
        // Each object's FileName must belong to the path it is filed under, which shows that
        // results are not matched up by position.
        EXPECT_EQ(object.value("FileName", ""), path.filename().string()) << path;
    }
    EXPECT_EQ(tags.at(MEDIA / "jpeg-rgb-exif-datetimeoriginal.jpg").value("DateTimeOriginal", ""),
              "2024:05:02 10:11:12");
    EXPECT_EQ(tags.at(fs::path(AWKWARD_NAME)).value("Orientation", 0), 6);
    EXPECT_EQ(tags.at(dir / LATIN1_NAME).value("DateTimeOriginal", ""), "2024:05:02 10:11:12");
    EXPECT_EQ(
        tags.at(MEDIA / "tiff-rgb-lzw-metadata-tags-orientation-6.tif").value("Orientation", 0), 6);
    EXPECT_EQ(tags.at(MEDIA / "empty-file.jpg").value("Error", ""), "File is empty");
    EXPECT_TRUE(read_tags_many({}).empty());
}

TEST(ExiftoolWrite, ChangesTheOrientationOfACopy) {
    TempDir dir;
    for (const char* file : {"jpeg-rgb-orientation-6.jpg", "tiff-rgb-lzw.tif"}) {
        const auto copy = dir / file;
        fs::copy_file(MEDIA / file, copy);
        ASSERT_TRUE(write_orientation(copy, 3)) << file;
        EXPECT_EQ(read_tags(copy).value("Orientation", 0), 3) << file;
        // A successful write returns true and leaves no "_original" backup; a missing file returns
        // false.
        EXPECT_FALSE(fs::exists(copy.string() + "_original")) << file;
    }
    EXPECT_FALSE(write_orientation(dir / "no-such-file.jpg", 3));
}

TEST(ExiftoolMissing, ReadsNothingAndWritesNothing) {
    TempDir empty_dir;
    TempDir files;
    const auto copy = files / "copy.jpg";
    fs::copy_file(MEDIA / "jpeg-rgb-orientation-6.jpg", copy);
    {
        // With the search path set to an empty folder, exiftool cannot be found. Reads then come
        // back empty and writes return false, without throwing.
        ScopedSearchPath path(empty_dir.path(), ScopedSearchPath::Mode::Replace);
        EXPECT_TRUE(read_tags(copy).empty());
        EXPECT_TRUE(read_tags_many({copy, MEDIA / "jpeg-rgb-no-exif.jpg"}).empty());
        EXPECT_FALSE(write_orientation(copy, 3));
    }
    // Once the scope ends, the real exiftool is found again and the file still has orientation 6.
    EXPECT_EQ(read_tags(copy).value("Orientation", 0), 6) << "search path restored, file unchanged";
}

TEST(ExiftoolChild, PassesAnArgumentVectorAndNoOtherDescriptors) {
    TempDir dir;
    const auto record = dir / "record.txt";
    // A descriptor opened without close-on-exec, as a library might leave one.
    const int leaky = ::open((dir / "held.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaky, 3);
    // Records its arguments, where its standard input and error point, and whether it can see
    // the descriptor above.
    write_fake_exiftool(dir.path(), R"(out="$(dirname "$0")/record.txt"
for a in "$@"; do printf '%s\n' "$a"; done > "$out"
readlink /proc/$$/fd/0 /proc/$$/fd/2 >> "$out"
if [ -e /proc/$$/fd/)" + std::to_string(leaky) +
                                        R"( ]; then echo inherited >> "$out"; fi
echo '[{"A":1}]')");
    // The fake's folder is searched first, and the current folder is changed so the relative name
    // points inside it.
    ScopedSearchPath path(dir.path(), ScopedSearchPath::Mode::Prepend);
    ScopedCurrentDir cwd(dir.path());

    EXPECT_EQ(read_tags(AWKWARD_NAME), nlohmann::json({{"A", 1}}));
    // The relative name arrives as "./" plus the name, so its leading '-' cannot be read as an
    // option. Standard input and error both point to /dev/null, and the missing "inherited" line
    // shows the leaked descriptor was not passed on.
    EXPECT_THAT(lines_of(read_file(record)),
                ElementsAre("-json", "-n", "./" + AWKWARD_NAME, "/dev/null", "/dev/null"));

    EXPECT_TRUE(write_orientation(dir / "a b.tif", 6));
    EXPECT_THAT(lines_of(read_file(record)),
                ElementsAre("-overwrite_original", "-P", "-n", "-Orientation=6",
                            (dir / "a b.tif").string(), "/dev/null", "/dev/null"));
    ::close(leaky);
}

TEST(ExiftoolChild, OutputIsUsedOnlyWhenItIsAnArrayOfObjects) {
    struct Case {
        const char* name;
        const char* script;
        nlohmann::json expected;
    };
    // Output is used only when it parses as a JSON array whose elements are all objects, and then
    // only the first object is returned. Anything else gives an empty object. A nonzero exit
    // status or a kill signal does not discard output that is valid, so the array-then-exit-1 and
    // killed-after-echo cases still return their object.
    const std::vector<Case> cases = {
        {"array then exit status 1",
         "echo '[{\"SourceFile\":\"x\",\"Orientation\":3}]'; exit 1",
         {{"SourceFile", "x"}, {"Orientation", 3}}},
        {"first of several objects", "echo '[{\"N\":1},{\"N\":2}]'", {{"N", 1}}},
        {"no output", "exit 1", nlohmann::json::object()},
        {"empty array", "echo '[]'", nlohmann::json::object()},
        {"not JSON", "echo 'Error: File not found'", nlohmann::json::object()},
        {"object instead of array", "echo '{\"N\":1}'", nlohmann::json::object()},
        {"array of non-objects", "echo '[1, {\"N\":1}]'", nlohmann::json::object()},
        {"cut short", "printf '[{\"N\":'", nlohmann::json::object()},
        {"killed by a signal", "echo '[{\"N\":1}]'; kill -9 $$", {{"N", 1}}},
    };
    TempDir dir;
    ScopedSearchPath path(dir.path(), ScopedSearchPath::Mode::Prepend);
    for (const auto& c : cases) {
        write_fake_exiftool(dir.path(), c.script);
        EXPECT_EQ(read_tags(dir / "any.jpg"), c.expected) << c.name;
    }
    // For writes, a nonzero exit or death by a signal makes write_orientation return false.
    write_fake_exiftool(dir.path(), "exit 1");
    EXPECT_FALSE(write_orientation(dir / "any.jpg", 1));
    write_fake_exiftool(dir.path(), "kill -9 $$");
    EXPECT_FALSE(write_orientation(dir / "any.jpg", 1));
}

// The fake prints a complete answer, then hangs; the answer must not be used, and the child must
// be gone (killed and reaped) when the call returns.
TEST(ExiftoolChild, TimeOutKillsAndReapsTheChild) {
    TempDir dir;
    const auto pid_file = dir / "pid.txt";
    // The fake writes its pid, prints a valid answer, then sleeps for 60 seconds, far beyond the
    // time limit of 1 passed below.
    write_fake_exiftool(dir.path(), "echo $$ > '" + pid_file.string() +
                                        "'\necho '[{\"N\":1}]'\nsleep 60\necho done");
    ScopedSearchPath path(dir.path(), ScopedSearchPath::Mode::Prepend);

    // A run that hits the limit returns empty even though a full answer was already printed.
    EXPECT_TRUE(read_tags(dir / "any.jpg", true, 1).empty());
    const pid_t reader = std::stoi(read_file(pid_file));
    // kill(pid, 0) failing with ESRCH means no such process is left, not even an unreaped zombie,
    // so the child was killed and also waited for.
    EXPECT_EQ(::kill(reader, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    EXPECT_TRUE(read_tags_many({dir / "any.jpg"}, true, 1).empty());
    EXPECT_FALSE(write_orientation(dir / "any.jpg", 1, 1));
    const pid_t writer = std::stoi(read_file(pid_file));
    // Each run rewrites the pid file, so a different pid shows the file comes from the
    // write_orientation child and not from the earlier read.
    EXPECT_NE(writer, reader);
    EXPECT_EQ(::kill(writer, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tollbeck
