// What reading tags costs per file: one ExifTool run per file against one run over many files.
// Wall-clock time: the work happens in the child, not in this process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/media/exiftool_util.h"

namespace {

namespace fs = std::filesystem;

// The first `count` JPEG and TIFF files of the test corpus, in name order.
std::vector<fs::path> corpus_images(std::size_t count) {
    const auto media = fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "media";
    std::vector<fs::path> images;
    for (const auto& entry : fs::directory_iterator(media)) {
        const auto suffix = entry.path().extension();
        if (suffix == ".jpg" || suffix == ".tif") images.push_back(entry.path());
    }
    std::sort(images.begin(), images.end());
    images.resize(std::min(count, images.size()));
    return images;
}

void BM_ReadTagsOneRunPerFile(benchmark::State& state) {
    const auto images = corpus_images(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (const auto& image : images) benchmark::DoNotOptimize(tollbeck::read_tags(image));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(images.size()));
}
BENCHMARK(BM_ReadTagsOneRunPerFile)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTagsOneRunForAll(benchmark::State& state) {
    const auto images = corpus_images(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tollbeck::read_tags_many(images));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(images.size()));
}
BENCHMARK(BM_ReadTagsOneRunForAll)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
