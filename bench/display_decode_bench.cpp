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
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// jpeglib.h needs FILE declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "core/image_io.h"

namespace {

namespace fs = std::filesystem;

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
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif{TIFFOpen(path.c_str(), "w"), TIFFClose};
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    std::vector<unsigned char> row(3 * WIDTH);
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        fill_row(row, y);
        if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    return path;
}

fs::path write_jpeg(const std::string& name) {
    const fs::path path = input_dir() / name;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file{std::fopen(path.c_str(), "wb"),
                                                            std::fclose};
    if (!file) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file.get());
    cinfo.image_width = WIDTH;
    cinfo.image_height = HEIGHT;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(3 * WIDTH);
    JSAMPROW rows[1] = {row.data()};
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        fill_row(row, y);
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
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

// A value in kB from /proc/self/status ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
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
