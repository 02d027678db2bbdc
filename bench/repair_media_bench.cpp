// What a repair costs on a scan-sized picture: the whole re-save of a turn (load, turn, encode with
// LZW, metadata copy, size check, backup, atomic replace), a quarter turn in memory, and a
// thumbnail decode; and the peak memory of re-saving a 100-megapixel master.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/imaging/image.h"
#include "core/media/repair_media.h"
#include "fixtures/pictures.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;

// A 12-megapixel RGB picture with smooth gradients and some grain, like a scanned print.
tollbeck::Image scan_like_picture(std::uint32_t width, std::uint32_t height) {
    tollbeck::Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 3);
    std::minstd_rand grain(7);
    std::uint8_t* p = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto noise = static_cast<int>(grain() % 5);
            *p++ = static_cast<std::uint8_t>((x * 255 / width + noise) & 0xFF);
            *p++ = static_cast<std::uint8_t>((y * 255 / height + noise) & 0xFF);
            *p++ = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + noise) & 0xFF);
        }
    }
    return image;
}

struct Fixture {
    fs::path folder = fs::temp_directory_path() / "tollbeck-repair-bench";
    fs::path source = folder / "source.tif";
    fs::path target = folder / "scan.tif";

    Fixture() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto encoded = tollbeck::encode_tiff_lzw(scan_like_picture(4000, 3000));
        std::ofstream(source, std::ios::binary) << *encoded.bytes;
    }
    ~Fixture() { fs::remove_all(folder); }
};

void BM_RepairResaveTiff(benchmark::State& state) {
    const Fixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(fixture.folder / "repaired");
        fs::copy_file(fixture.source, fixture.target, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        // An LZW RGB scan needs nothing, and a repair would leave it alone; a turn re-saves it.
        const auto outcome =
            tollbeck::rotate_file(fixture.target, "cw", {"compress_lzw", "check_mbs"});
        if (!outcome.success) state.SkipWithError(outcome.message.c_str());
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(fixture.source)) / 1048576.0;
}
BENCHMARK(BM_RepairResaveTiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QuarterTurn(benchmark::State& state) {
    tollbeck::Image image = scan_like_picture(4000, 3000);
    for (auto _ : state) tollbeck::quarter_turn(image, -90);
}
BENCHMARK(BM_QuarterTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ThumbnailDecode(benchmark::State& state) {
    const Fixture fixture;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tollbeck::decode_rgb_for_display(fixture.source, {200}));
    }
}
BENCHMARK(BM_ThumbnailDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 100-megapixel master re-saved as LZW, stored in strips of 16 rows and in one single strip:
// the peak resident memory the repair adds, against the 300 MB of the decoded picture. Run one
// at a time to read its own peak:
//     repair_media_bench --benchmark_filter=Master100MpOneStrip
constexpr std::uint32_t MASTER_WIDTH = 12000;
constexpr std::uint32_t MASTER_HEIGHT = 8400;  // 100.8 megapixels

void fill_master_row(std::vector<unsigned char>& row, std::uint32_t y) {
    std::uint32_t grain = y * 2654435761U;
    for (std::uint32_t x = 0; x < MASTER_WIDTH; ++x) {
        grain = grain * 1103515245U + 12345U;
        const unsigned noise = (grain >> 16) & 7U;
        row[3 * x] = static_cast<unsigned char>(((x / 64 + y / 96) & 0x7FU) + 64 + noise);
        row[3 * x + 1] = static_cast<unsigned char>(((y / 48) & 0x7FU) + 48 + noise);
        row[3 * x + 2] = static_cast<unsigned char>(((x / 80) & 0x7FU) + 32 + noise);
    }
}

void repair_master(benchmark::State& state, std::uint32_t rows_per_strip) {
    const fs::path folder =
        fs::temp_directory_path() / ("tollbeck-repair-master-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path source = folder / "source.tif";
    const fs::path target = folder / "master.tif";
    tollbeck::testing::write_rgb_tiff_lzw(source, {MASTER_WIDTH, MASTER_HEIGHT, fill_master_row},
                                          {.rows_per_strip = rows_per_strip});
    const double decoded_mb = double{MASTER_WIDTH} * MASTER_HEIGHT * 3 / 1048576.0;
    double peak_mb = 0;
    double exiftool_peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder / "repaired");
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        // What writing the input left in the heap would otherwise hide part of the repair's growth.
        malloc_trim(0);
        if (!tollbeck::bench::reset_peak()) {
            state.SkipWithError("cannot reset the peak resident size");
            break;
        }
        const long rss_before = tollbeck::bench::status_kb("VmRSS");
        state.ResumeTiming();
        const auto outcome = tollbeck::repair_file(target, {"compress_lzw", "check_mbs"});
        state.PauseTiming();
        if (!outcome.success) {
            state.SkipWithError(outcome.message.c_str());
            break;
        }
        peak_mb = std::max(
            peak_mb,
            static_cast<double>(tollbeck::bench::status_kb("VmHWM") - rss_before) / 1024.0);
        // The metadata copy runs in ExifTool's own process, beside this one.
        rusage children{};
        if (::getrusage(RUSAGE_CHILDREN, &children) == 0) {
            exiftool_peak_mb = static_cast<double>(children.ru_maxrss) / 1024.0;
        }
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(source)) / 1048576.0;
    state.counters["peak_growth_MB"] = peak_mb;
    state.counters["peak_per_picture"] = peak_mb / decoded_mb;
    state.counters["exiftool_peak_MB"] = exiftool_peak_mb;
    fs::remove_all(folder);
}

void BM_RepairMaster100MpStrips(benchmark::State& state) { repair_master(state, 16); }
void BM_RepairMaster100MpOneStrip(benchmark::State& state) { repair_master(state, MASTER_HEIGHT); }
BENCHMARK(BM_RepairMaster100MpStrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RepairMaster100MpOneStrip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
