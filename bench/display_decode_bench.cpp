// A thumbnail of a 200-megapixel master: the peak resident memory decode_rgb_for_display adds
// while it reduces the picture to 200 pixels, and how long it takes. The thumbnail pane runs two
// such decodes at once, so whatever one holds counts twice.
//
// Inputs, written on first use into a temporary folder: a 16384 × 12288 RGB TIFF with LZW in
// strips of 16 rows, the same picture in one single strip, and a baseline JPEG of it. The
// content is a smooth scan-like shading with grain in the low bits, so that LZW keeps the TIFF
// at a size typical of a compressed master. Run one benchmark at a time to read its own peak:
//     display_decode_bench --benchmark_filter=TiffLzwStrips
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/imaging/image.h"
#include "fixtures/pictures.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using tollbeck::bench::reset_peak;
using tollbeck::bench::status_kb;
using tollbeck::testing::write_rgb_jpeg;
using tollbeck::testing::write_rgb_tiff_lzw;

constexpr std::uint32_t WIDTH = 16384;
constexpr std::uint32_t HEIGHT = 12288;  // 201 megapixels
constexpr std::uint32_t THUMBNAIL_SIDE = 200;

void fill_row(std::vector<unsigned char>& row, std::uint32_t y) {
    std::uint32_t grain = y * 2654435761U;
    for (std::uint32_t x = 0; x < WIDTH; ++x) {
        grain = grain * 1103515245U + 12345U;
        const unsigned noise = (grain >> 16) & 7U;
        row[3 * x] = static_cast<unsigned char>(((x / 64 + y / 96) & 0x7FU) + 64 + noise);
        row[3 * x + 1] = static_cast<unsigned char>(((y / 48) & 0x7FU) + 48 + noise);
        row[3 * x + 2] = static_cast<unsigned char>(((x / 80) & 0x7FU) + 32 + noise);
    }
}

fs::path input_dir() {
    static const fs::path dir = [] {
        fs::path made =
            fs::temp_directory_path() / ("tollbeck-display-bench-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return dir;
}

struct RemoveInputs {
    ~RemoveInputs() {
        std::error_code ec;
        fs::remove_all(input_dir(), ec);
    }
};

fs::path write_tiff(const std::string& name, std::uint32_t rows_per_strip) {
    const fs::path path = input_dir() / name;
    write_rgb_tiff_lzw(path, {WIDTH, HEIGHT, fill_row}, {.rows_per_strip = rows_per_strip});
    return path;
}

fs::path write_jpeg(const std::string& name) {
    const fs::path path = input_dir() / name;
    write_rgb_jpeg(path, {WIDTH, HEIGHT, fill_row});
    return path;
}

const fs::path& tiff_strips() {
    static const fs::path path = write_tiff("rgb-lzw-strips.tif", 16);
    return path;
}
const fs::path& tiff_one_strip() {
    static const fs::path path = write_tiff("rgb-lzw-one-strip.tif", HEIGHT);
    return path;
}
const fs::path& jpeg() {
    static const fs::path path = write_jpeg("rgb-baseline.jpg");
    return path;
}

void thumbnail(benchmark::State& state, const fs::path& path) {
    static const RemoveInputs remove_at_exit;
    // What writing the input left in the heap would otherwise hide part of the decoder's growth.
    malloc_trim(0);
    if (!reset_peak()) {
        state.SkipWithError("cannot reset the peak resident size");
        return;
    }
    const long rss_before = status_kb("VmRSS");
    for (auto _ : state) {
        const tollbeck::RgbDecode decoded =
            tollbeck::decode_rgb_for_display(path, {THUMBNAIL_SIDE});
        if (!decoded.image || decoded.image->width != THUMBNAIL_SIDE) {
            state.SkipWithError(("no 200-pixel thumbnail: " + decoded.error).c_str());
            return;
        }
        benchmark::DoNotOptimize(decoded);
    }
    const long peak = status_kb("VmHWM");
    state.counters["peak_growth_MB"] = static_cast<double>(peak - rss_before) / 1024.0;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1048576.0;
}

void BM_ThumbnailTiffLzwStrips(benchmark::State& state) { thumbnail(state, tiff_strips()); }
void BM_ThumbnailTiffLzwOneStrip(benchmark::State& state) { thumbnail(state, tiff_one_strip()); }
void BM_ThumbnailJpegBaseline(benchmark::State& state) { thumbnail(state, jpeg()); }

BENCHMARK(BM_ThumbnailTiffLzwStrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ThumbnailTiffLzwOneStrip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ThumbnailJpegBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
