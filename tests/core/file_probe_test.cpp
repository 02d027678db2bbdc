#include "core/media/file_probe.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::TempDir;
using testing::test_data_dir;
using testing::write_file;

TEST(FileProbe, GuessesTypesByContentAsUsualExtensions) {
    const TempDir dir;
    write_file(dir / "notes.dat", "Plain words on a line.\n");
    const auto media = test_data_dir() / "media";
    const std::pair<std::filesystem::path, const char*> cases[] = {
        {media / "jpeg-rgb-no-exif.jpg", "JPG"},
        {media / "tiff-jpeg-renamed.tif", "JPG"},  // content decides, not the name
        {media / "tiff-rgb-lzw.tif", "TIFF"},
        {media / "pdfa-1b-ghostscript.pdf", "PDF"},
        {media / "zip-archive-renamed.docx", "ZIP"},
        {media / "gif-palette.gif", "GIF"},
        {dir / "notes.dat", "TXT"},
        {media / "random-200-bytes.xyz", "Unreadable"},
        {media / "empty-file.jpg", "Unreadable"},
        {dir / "missing.jpg", "Unreadable"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(guess_file_type(path), type) << path;
    }
}

std::string local_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

TEST(FileProbe, DatesAFileAndNotAMissingOne) {
    const TempDir dir;
    // A file made just now carries today's local date, whichever time the system keeps; taken
    // before and after, so that a run across midnight still agrees with one of them.
    const std::string before = local_date_now();
    write_file(dir / "new.jpg", "x");
    const auto date = filesystem_date(dir / "new.jpg");
    const std::string after = local_date_now();
    ASSERT_TRUE(date);
    EXPECT_TRUE(*date == before || *date == after) << *date;
    EXPECT_EQ(filesystem_date(dir / "missing.jpg"), std::nullopt);
}

}  // namespace
}  // namespace tollbeck
