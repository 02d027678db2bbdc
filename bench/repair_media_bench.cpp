// What a repair costs on a scan-sized picture: the whole re-save (load, encode with LZW, size
// check, backup, atomic replace), a quarter turn in memory, and a thumbnail decode.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/imaging/image.h"
#include "core/repair_media.h"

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
        const auto outcome = tollbeck::repair_file(fixture.target, {"compress_lzw", "check_mbs"});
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

}  // namespace

BENCHMARK_MAIN();
