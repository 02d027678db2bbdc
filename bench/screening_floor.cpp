// The driver of bench/screening_floor_bench.sh, which compares screening a folder of large masters
// with the floor of decoding them with djpeg and tiffcp and starting ExifTool once per file.
//
//   screening_floor generate BATCH JPEGS TIFFS   writes 24 MP baseline JPEGs and 50 MP RGB TIFFs
//                                                 with LZW into BATCH/media/F1-bench/
//   screening_floor screen BATCH [--prefetch | --split | --pool THREADS | --no-hash]
//                                                 screens every file of that folder through the
//                                                 screening service, on an empty file cache;
//                                                 --prefetch reads the folder's tags ahead,
//                                                 --split also times screening's decoder alone,
//                                                 --no-hash is --prefetch without the SHA-256
//
// Results go to standard output as key=value lines: seconds, seconds spent in ExifTool, files,
// megapixels, accepted files, the peak resident memory of this process in kB, and CPU seconds
// of the screening itself and of ExifTool.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/batch_db.h"
#include "core/imaging/probe.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "fixtures/pictures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tollbeck::BatchDB;
using tollbeck::default_exiftool_readers;
using tollbeck::ExifToolReaders;
using tollbeck::Session;
using tollbeck::testing::write_rgb_jpeg;
using tollbeck::testing::write_rgb_tiff_lzw;

constexpr std::uint32_t JPEG_WIDTH = 6000;  // 24 MP
constexpr std::uint32_t JPEG_HEIGHT = 4000;
constexpr std::uint32_t TIFF_WIDTH = 8660;  // 50 MP
constexpr std::uint32_t TIFF_HEIGHT = 5774;

fs::path bench_folder(const fs::path& batch) { return batch / "media" / "F1-bench"; }

// A scan-like picture: smooth shading that differs from file to file, plus noise. A little noise
// keeps a 50 MP TIFF with LZW at about 60 MB, under the 100 MB limit, while both codecs still
// have real work to do.
class Picture {
public:
    // `noise` is the number of noise levels, a power of two.
    Picture(std::uint32_t width, std::uint32_t seed, std::uint32_t noise)
        : width_(width), seed_(seed), noise_mask_(noise - 1), state_(seed * 2654435761U + 1U) {}

    void fill_row(std::vector<unsigned char>& row, std::uint32_t y) {
        for (std::uint32_t x = 0; x < width_; ++x) {
            const std::uint32_t base = (x / 7 + y / 5 + seed_ * 13) & 0xFF;
            for (std::uint32_t c = 0; c < 3; ++c) {
                state_ = state_ * 1664525U + 1013904223U;
                const std::uint32_t noise = (state_ >> 24) & noise_mask_;
                row[3 * x + c] = static_cast<unsigned char>((base + c * 40 + noise) & 0xFF);
            }
        }
    }

private:
    std::uint32_t width_;
    std::uint32_t seed_;
    std::uint32_t noise_mask_;
    std::uint32_t state_;
};

void write_jpeg(const fs::path& path, std::uint32_t seed) {
    // Film grain and paper texture: a JPEG scan of about 8 MB, as a 24 MP camera gives.
    Picture picture(JPEG_WIDTH, seed, 32);
    write_rgb_jpeg(path, {JPEG_WIDTH, JPEG_HEIGHT,
                          [&picture](auto& row, std::uint32_t y) { picture.fill_row(row, y); }});
}

void write_tiff(const fs::path& path, std::uint32_t seed) {
    Picture picture(TIFF_WIDTH, seed, 4);
    write_rgb_tiff_lzw(path,
                       {TIFF_WIDTH, TIFF_HEIGHT,
                        [&picture](auto& row, std::uint32_t y) { picture.fill_row(row, y); }},
                       {.horizontal_predictor = true});
}

int generate(const fs::path& batch, int jpegs, int tiffs) {
    const fs::path folder = bench_folder(batch);
    fs::create_directories(folder);
    for (int i = 0; i < jpegs; ++i) {
        const fs::path path = folder / ("scan-" + std::to_string(1000 + i) + ".jpg");
        if (!fs::exists(path)) write_jpeg(path, static_cast<std::uint32_t>(i));
    }
    for (int i = 0; i < tiffs; ++i) {
        const fs::path path = folder / ("master-" + std::to_string(1000 + i) + ".tif");
        if (!fs::exists(path)) write_tiff(path, static_cast<std::uint32_t>(i + 7));
    }
    return 0;
}

std::vector<fs::path> bench_files(const fs::path& batch) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(bench_folder(batch))) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of this process alone, children not included.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

enum class Mode { Plain, Prefetch, Split, Pool, PrefetchNoHash };

// With Mode::Split every file is decoded once more right after its screening, outside the
// screening's own time, so that screening's time can be split into its parts under the same
// load: decoding, ExifTool and everything else.
int screen(const fs::path& batch, Mode mode, unsigned threads = 1) {
    Session session(batch, {});
    fs::create_directories(session.catalog_path());
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        fs::remove(session.db_path().string() + suffix);
    }
    auto db = std::make_unique<BatchDB>(session.db_path());
    db->create_all_tables();
    session.set_db(std::move(db));

    double exiftool_seconds = 0;
    std::mutex exiftool_mutex;  // a pool reads tags from several threads
    ExifToolReaders readers = default_exiftool_readers();
    ExifToolReaders timed{
        [&](const fs::path& path) {
            const auto start = Clock::now();
            auto tags = readers.one(path);
            const std::lock_guard lock(exiftool_mutex);
            exiftool_seconds += seconds_since(start);
            return tags;
        },
        [&](const std::vector<fs::path>& paths) {
            const auto start = Clock::now();
            auto tags = readers.many(paths);
            const std::lock_guard lock(exiftool_mutex);
            exiftool_seconds += seconds_since(start);
            return tags;
        },
    };
    tollbeck::ScreeningService service(session, std::move(timed));
    if (mode == Mode::PrefetchNoHash) service.set_hashing(false);

    const std::vector<fs::path> files = bench_files(batch);
    double screening_seconds = 0;
    double screening_cpu = 0;
    double decode_seconds = 0;
    double decode_cpu = 0;
    double megapixels = 0;
    int accepted = 0;
    auto start = Clock::now();
    double cpu_start = process_cpu_seconds();
    if (mode == Mode::Prefetch || mode == Mode::PrefetchNoHash) service.prefetch_tags(files);
    // As a folder scan screens: on a pool, the folder's tags read beside the decoding.
    std::optional<tollbeck::FolderScreening> pool;
    // 0 stands for one thread per core, as the screening_threads setting does.
    service.set_threads(threads);
    if (mode == Mode::Pool) pool.emplace(service, files, service.threads());
    for (const fs::path& file : files) {
        const tollbeck::ScreenResult result = pool ? pool->next() : service.screen(file);
        screening_seconds += seconds_since(start);
        screening_cpu += process_cpu_seconds() - cpu_start;
        megapixels += static_cast<double>(result.props.pixel_width.value_or(0)) *
                      static_cast<double>(result.props.pixel_height.value_or(0)) / 1e6;
        if (result.accepted) ++accepted;
        if (mode == Mode::Split) {
            start = Clock::now();
            cpu_start = process_cpu_seconds();
            (void)tollbeck::decode_image(file);
            decode_seconds += seconds_since(start);
            decode_cpu += process_cpu_seconds() - cpu_start;
        }
        start = Clock::now();
        cpu_start = process_cpu_seconds();
    }
    std::printf("seconds=%.3f\nexiftool_seconds=%.3f\nfiles=%zu\nmegapixels=%.1f\n",
                screening_seconds, exiftool_seconds, files.size(), megapixels);
    std::printf("accepted=%d\npeak_rss_kb=%ld\n", accepted, peak_rss_kb());
    // ExifTool is this process's only child, so the children's CPU time is ExifTool's.
    std::printf("screening_cpu_seconds=%.3f\nexiftool_cpu_seconds=%.3f\n", screening_cpu,
                cpu_seconds(RUSAGE_CHILDREN));
    if (mode == Mode::Split) {
        std::printf("decode_seconds=%.3f\ndecode_cpu_seconds=%.3f\n", decode_seconds, decode_cpu);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: screening_floor generate BATCH JPEGS TIFFS\n"
                 "       screening_floor screen BATCH [--prefetch | --split | --pool THREADS | "
                 "--no-hash]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "generate") {
            return generate(args[1], std::atoi(argv[3]), std::atoi(argv[4]));
        }
        if (args.size() == 2 && args[0] == "screen") return screen(args[1], Mode::Plain);
        if (args.size() == 3 && args[0] == "screen" && args[2] == "--prefetch") {
            return screen(args[1], Mode::Prefetch);
        }
        if (args.size() == 4 && args[0] == "screen" && args[2] == "--pool") {
            return screen(args[1], Mode::Pool, static_cast<unsigned>(std::atoi(argv[4])));
        }
        if (args.size() == 3 && args[0] == "screen" && args[2] == "--no-hash") {
            return screen(args[1], Mode::PrefetchNoHash);
        }
        if (args.size() == 3 && args[0] == "screen" && args[2] == "--split") {
            return screen(args[1], Mode::Split);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screening_floor: %s\n", e.what());
        return 1;
    }
    return usage();
}
