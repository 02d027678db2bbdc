// Small image files made on the spot for tests: TIFFs of any layout written row by row (or tile
// by tile) with libtiff, and baseline JPEGs written with libjpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tollbeck::testing {

// Defaults describe a 48 × 32 RGB TIFF with LZW compression; values are libtiff's tag values.
struct TiffFixture {
    std::uint32_t width = 48;
    std::uint32_t height = 32;
    std::uint16_t photometric = 2;  // RGB
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    std::uint16_t sample_format = 1;  // unsigned integer
    std::uint16_t compression = 5;    // LZW
    std::vector<std::uint16_t> extra_samples;
    std::uint16_t planar = 1;           // contiguous
    std::uint32_t rows_per_strip = 16;  // 0: the whole image in one strip
    std::uint32_t tile_size = 0;        // non-zero: square tiles of that many pixels
    int pages = 1;
    bool big_endian = false;
};

// Pixels are all zero, so even huge compressed images are quick to write and small on disk.
// Throws std::runtime_error when libtiff refuses.
void write_tiff(const std::filesystem::path& path, const TiffFixture& fixture);

// A baseline JPEG of a horizontal gradient with 1 (grey) or 3 (YCbCr-coded RGB) components.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                int components);

}  // namespace tollbeck::testing
