// Screening a 100-megapixel master: time, and the peak resident memory the screening adds, which
// must stay under 64 MB because the full decode runs row by row (strip by strip) and never holds
// the picture. The inputs are written once into a temporary folder when the program starts:
// a 10000 × 10000 RGB TIFF with LZW in strips of 16 rows, the same in one single strip, and a
// baseline and a progressive RGB JPEG of the same size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/media/prescreener.h"
#include "fixtures/pictures.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using tollbeck::bench::reset_peak;
using tollbeck::bench::status_kb;
using tollbeck::testing::write_rgb_jpeg;
using tollbeck::testing::write_rgb_tiff_lzw;

constexpr std::uint32_t SIDE = 10000;  // 100 megapixels

// A pattern with some structure, so that LZW keeps the file well under the size limit while
// the decoder still has real work to do.
void fill_row(std::vector<unsigned char>& row, std::uint32_t y) {
    for (std::uint32_t x = 0; x < SIDE; ++x) {
        row[3 * x] = static_cast<unsigned char>(x / 40);
        row[3 * x + 1] = static_cast<unsigned char>(y / 40);
        row[3 * x + 2] = static_cast<unsigned char>((x / 97 + y / 89) * 7);
    }
}

void write_tiff(const fs::path& path, std::uint32_t rows_per_strip) {
    write_rgb_tiff_lzw(path, {SIDE, SIDE, fill_row}, {.rows_per_strip = rows_per_strip});
}

void write_jpeg(const fs::path& path, bool progressive) {
    write_rgb_jpeg(path, {SIDE, SIDE, fill_row}, progressive);
}

class Inputs {
public:
    Inputs()
        : dir_(fs::temp_directory_path() /
               ("tollbeck-screening-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        write_tiff(strips(), 16);
        write_tiff(single_strip(), SIDE);
        write_jpeg(jpeg(), false);
        write_jpeg(progressive_jpeg(), true);
    }
    ~Inputs() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    [[nodiscard]] fs::path strips() const { return dir_ / "rgb-lzw-strips.tif"; }
    [[nodiscard]] fs::path single_strip() const { return dir_ / "rgb-lzw-one-strip.tif"; }
    [[nodiscard]] fs::path jpeg() const { return dir_ / "rgb-baseline.jpg"; }
    [[nodiscard]] fs::path progressive_jpeg() const { return dir_ / "rgb-progressive.jpg"; }

private:
    fs::path dir_;
};

const Inputs& inputs() {
    static const Inputs made;
    return made;
}

void screen(benchmark::State& state, const fs::path& path) {
    if (!reset_peak()) {
        state.SkipWithError("cannot reset the peak resident size");
        return;
    }
    const long rss_before = status_kb("VmRSS");
    long peak = 0;
    for (auto _ : state) {
        const auto result = tollbeck::screen_file(path);
        if (!result.accepted) {
            state.SkipWithError("the 100-megapixel image was not accepted");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    peak = status_kb("VmHWM");
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["peak_growth_MB"] = static_cast<double>(peak - rss_before) / 1024.0;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1048576.0;
}

void BM_ScreenTiffLzwStrips(benchmark::State& state) { screen(state, inputs().strips()); }
void BM_ScreenTiffLzwOneStrip(benchmark::State& state) { screen(state, inputs().single_strip()); }
void BM_ScreenJpegBaseline(benchmark::State& state) { screen(state, inputs().jpeg()); }
// libjpeg must keep every DCT coefficient of a progressive picture until its last scan, so this
// one cannot stay under the bound: about 2 bytes per sample, whatever the reader.
void BM_ScreenJpegProgressive(benchmark::State& state) {
    screen(state, inputs().progressive_jpeg());
}

BENCHMARK(BM_ScreenTiffLzwStrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScreenTiffLzwOneStrip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScreenJpegBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScreenJpegProgressive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
