// Reading raster images through their C libraries (libtiff, libjpeg, libpng, giflib): what a file
// holds from its headers alone, and whether its pixels decode. The container is recognised by its
// signature bytes, never by the file's suffix. Pixel layouts are named with the mode names the
// rest of the program stores ("1", "L", "LA", "P", "RGB", "RGBA", "CMYK", "LAB", "I", "I;16",
// "F", ...). Nothing here throws for a damaged or unsupported file, nothing is written to the
// standard streams, and no handle on the file stays open when a call returns. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tollbeck {

enum class ImageContainer { Jpeg, Tiff, Png, Gif };

// What the headers of a file's first image say.
struct ImageInfo {
    ImageContainer container = ImageContainer::Jpeg;
    std::string mode;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Image directories of a TIFF, frames of a GIF or an animated PNG, 1 for a JPEG. Empty when
    // the library failed while counting them; frames_error then says why.
    std::optional<int> frames;
    std::string frames_error;
    // TIFF tag 259 of the first image directory as stored in the file; empty when the tag is
    // missing or the file is not a TIFF.
    std::optional<std::uint16_t> compression;
    bool operator==(const ImageInfo&) const = default;
};

struct ImageProbe {
    std::optional<ImageInfo> info;  // empty when the file could not be opened as an image
    std::string error;              // the library's or the system's reason when info is empty
};

// Opens the file and reads its headers without decoding any pixels.
[[nodiscard]] ImageProbe probe_image(const std::filesystem::path& path);

struct DecodeOutcome {
    bool ok = false;
    std::string error;  // why decoding failed; empty when ok
};

// Decodes every pixel of the first image, row by row (strip by strip or tile by tile for a TIFF),
// so that memory stays bounded by a few rows whatever the picture's size. A JPEG is decoded at 1/8
// scale: every block is still entropy-decoded, and nothing after that can fail. A JPEG whose scan
// data ends early counts as a failure even though libjpeg would pad it with grey.
[[nodiscard]] DecodeOutcome decode_image(const std::filesystem::path& path);

// The memory decode_image needs for this file beyond a few rows, from its headers alone: the
// coefficients of a progressive JPEG, which libjpeg keeps until the last scan. 0 for any other
// file, and for one whose headers cannot be read.
[[nodiscard]] std::uint64_t decode_memory_estimate(const std::filesystem::path& path);

// The readable description of a mode ("RGB" gives "RGB 24-bit"); a mode outside the known set
// is described by its own name.
[[nodiscard]] std::string mode_description(std::string_view mode);

// The label of a TIFF compression value: "uncompressed", "LZW", "Deflate", "PackBits", "JPEG",
// ..., libtiff's codec name for other known codecs, else "compression {value}". A missing value
// reads as "uncompressed".
[[nodiscard]] std::string tiff_compression_label(std::optional<std::uint16_t> compression);

}  // namespace tollbeck
