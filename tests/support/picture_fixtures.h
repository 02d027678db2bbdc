// Small TIFF and JPEG pictures with chosen pixels and metadata, written straight through libtiff
// and libjpeg, so that tests of code that reads or rewrites pictures do not depend on that code
// to make their inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tollbeck::testing {

struct TiffPicture {
    std::uint32_t width = 2;
    std::uint32_t height = 1;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    std::uint16_t photometric = 2;       // RGB
    std::uint16_t compression = 1;       // none
    std::uint16_t sample_format = 1;     // unsigned
    std::optional<std::uint16_t> extra;  // ExtraSamples type of the last sample (2: alpha)
    std::optional<std::uint16_t> orientation;
    std::vector<std::pair<std::uint32_t, std::string>> text_tags;
    std::optional<std::pair<float, float>> resolution;  // in dots per inch
    std::string icc_profile;
    // Rows top to bottom, samples side by side, host byte order; 1-bit rows packed.
    std::vector<std::uint8_t> pixels;
    int pages = 1;  // further pages repeat the first
};

void write_tiff_picture(const std::filesystem::path& path, const TiffPicture& fixture);

// An RGB (3 samples) or grey (1 sample) JPEG at quality 95, with `app1` written as its APP1
// segment when not empty.
void write_jpeg_picture(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height, int samples, const std::vector<std::uint8_t>& pixels,
                        const std::string& app1 = {});

// A JPEG of noisy texture, so that its entropy-coded data is dense and a damaged byte lands in
// Huffman or arithmetic codes of every kind rather than in long runs of zeros.
struct TexturedJpeg {
    std::uint32_t width = 160;
    std::uint32_t height = 120;
    int components = 3;  // 3: RGB, 1: grey
    bool progressive = false;
    bool arithmetic = false;
    bool optimised = false;  // Huffman tables fitted to the picture
    int restart_rows = 0;    // 0: no restart markers
    int luma_sampling = 1;   // horizontal and vertical sampling factor of the first component
};

// The file's bytes, also written to `path`.
std::string write_textured_jpeg(const std::filesystem::path& path, const TexturedJpeg& source);

// An EXIF APP1 payload ("Exif\0\0" and a little-endian TIFF structure) whose first directory
// holds Orientation with the given value and a Make text.
std::string exif_block_with_orientation(std::uint16_t orientation);

// A 128-byte ICC header naming the given data colour space ("RGB ", "GRAY", "CMYK"), padded
// with a recognisable tail so that a copy can be compared byte for byte.
std::string icc_profile_for(const std::string& colour_space);

// A TIFF tag of the first directory read back through libtiff: texts, or empty when absent.
std::optional<std::string> tiff_text_tag(const std::filesystem::path& path, std::uint32_t tag);
bool tiff_has_tag(const std::filesystem::path& path, std::uint32_t tag);
std::uint16_t tiff_u16_tag(const std::filesystem::path& path, std::uint32_t tag);

// Points the single strip of a little-endian TIFF far past the file's end: its header still
// reads, its pixels cannot be decoded.
void point_strips_past_the_end(const std::filesystem::path& path);

}  // namespace tollbeck::testing
