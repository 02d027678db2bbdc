// Inputs and measurements shared by the benchmarks: large RGB pictures written row by row (so
// that making them does not raise the process's peak memory), and the process's resident sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tollbeck::bench {

// Fills one row of 3 × width samples (R, G, B) for row y.
using RowFiller = std::function<void(std::vector<unsigned char>& row, std::uint32_t y)>;

struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    RowFiller fill;
};

struct TiffOptions {
    std::uint32_t rows_per_strip = 0;  // 0: libtiff's default strip size
    bool horizontal_predictor = false;
};

// An 8-bit RGB TIFF with LZW compression. Throws std::runtime_error when it cannot be written.
void write_rgb_tiff_lzw(const std::filesystem::path& path, const RgbPicture& picture,
                        const TiffOptions& options = {});

// An RGB JPEG at quality 90, baseline unless `progressive`. Throws std::runtime_error when the
// file cannot be created.
void write_rgb_jpeg(const std::filesystem::path& path, const RgbPicture& picture,
                    bool progressive = false);

// A value in kB from /proc/self/status ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(const std::string& key);

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool reset_peak();

}  // namespace tollbeck::bench
