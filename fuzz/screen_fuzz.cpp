// Fuzzes the screening of one file. The first byte picks the suffix the rest is saved under
// (".jpg", ".tif", ".pdf" or ".png", so that every branch of the rules is reached whatever the
// bytes hold); its top bit asks for a fake ExifTool capture date made of the input's last bytes.
// ExifTool itself is never started: one process per input would make the fuzzer crawl. Checks
// that every outcome keeps the rules' shape: a refused file says what can be done with it, and
// "Reject" stands alone.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/media/prescreener.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;
using namespace tollbeck;

constexpr std::array<const char*, 4> SUFFIXES = {".jpg", ".tif", ".pdf", ".png"};
constexpr std::size_t DATE_BYTES = 24;

fs::path work_dir;

void remove_work_dir() {
    std::error_code ec;
    fs::remove_all(work_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "screen_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    work_dir = pattern;
    std::atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path path = work_dir / (std::string("input") + SUFFIXES[(selector & 0x7F) % 4]);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const bool fake_date = (selector & 0x80) != 0;
    const TagMap date = bytes.substr(bytes.size() - std::min(bytes.size(), DATE_BYTES));
    const ScreenResult result = screen_file(path, [&](const fs::path&) {
        TagMap tags = TagMap::object();
        if (fake_date) tags["EXIF:DateTimeOriginal"] = date;
        return tags;
    });

    const auto& repairs = result.props.repair_issues;
    CHECK(result.accepted == repairs.empty());
    const bool rejected = std::find(repairs.begin(), repairs.end(), "Reject") != repairs.end();
    CHECK(!rejected || repairs.size() == 1);
    if (result.props.file_size_mb) {
        CHECK(*result.props.file_size_mb == static_cast<double>(bytes.size()) / 1048576.0);
    }
    CHECK(result.props.date_source.has_value() == result.props.capture_date.has_value());
    std::error_code ec;
    fs::remove(path, ec);
    return 0;
}
