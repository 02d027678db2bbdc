// Bounds every image reader checks against a file's headers before it decodes a single row or
// allocates for the pixels. A few hundred bytes can declare a picture of billions of pixels, a
// layout of thousands of samples or a strip of gigabytes; such a file is refused from its
// headers with a reason instead of costing the machine its memory or an hour of decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct jpeg_decompress_struct;
typedef struct tiff TIFF;                        // NOLINT: libtiff's own spelling
typedef struct TIFFOpenOptions TIFFOpenOptions;  // NOLINT

namespace tollbeck {

// The most pixels any reader decodes: more than twice the archive's megapixel limit, so that an
// oversized master is still measured, shown and reported, yet a decode costs seconds at most.
inline constexpr std::uint64_t MAX_DECODE_PIXELS = 250'000'000;

// The most bytes a pixel may take in its stored layout: four samples of 64 bits.
inline constexpr std::uint64_t MAX_BITS_PER_PIXEL = 256;

// A progressive JPEG is decoded from all its DCT coefficients at once (2 bytes a sample); this
// holds a 108-megapixel picture without chroma subsampling.
inline constexpr std::uint64_t MAX_JPEG_COEFFICIENT_BYTES = std::uint64_t{640} << 20;

// A progressive JPEG may repeat its scans without end, each pass walking every block again; real
// pictures have a few dozen at most. The same bound libjpeg-turbo recommends for its own tools.
inline constexpr int MAX_JPEG_SCANS = 500;

// However its headers look, one JPEG decode is given up after this long.
inline constexpr int MAX_JPEG_DECODE_SECONDS = 60;

// libtiff refuses any single allocation beyond this (a strip or tile buffer, a tag array).
inline constexpr std::uint64_t MAX_TIFF_SINGLE_ALLOCATION = std::uint64_t{512} << 20;

// The most image directories (pages) a TIFF's chain may hold. libtiff walks the whole chain to
// count pages, and a crafted file of a few megabytes chains hundreds of thousands of them; real
// multi-page scans hold a few hundred at most. As for PDF pages.
inline constexpr std::uint64_t MAX_TIFF_DIRECTORIES = 20'000;

// Why a picture of this size is not decoded; empty when it is within MAX_DECODE_PIXELS.
[[nodiscard]] std::optional<std::string> pixel_count_refusal(std::uint64_t width,
                                                             std::uint64_t height);

// Why a stored layout of `samples` samples of `bits` bits per pixel is not decoded; empty when
// it is within MAX_BITS_PER_PIXEL.
[[nodiscard]] std::optional<std::string> pixel_layout_refusal(std::uint64_t samples,
                                                              std::uint64_t bits);

// The bounds below read a library's own structures, so they live beside the format's readers, in
// jpeg.cpp and tiff.cpp.

// For a JPEG whose header libjpeg has read (jpeg_read_header): the bytes of DCT coefficients its
// decode holds at once, 0 for a sequential file, which is decoded a few rows of blocks at a time.
[[nodiscard]] std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& cinfo);

// For a JPEG whose header libjpeg has read (jpeg_read_header): why it is not decoded, from its
// pixel count and, for a progressive or multi-scan file, the coefficient memory it needs.
[[nodiscard]] std::optional<std::string> jpeg_decode_refusal(const jpeg_decompress_struct& cinfo);

// Sets libtiff's ceiling for single allocations on the options a file is opened with.
void limit_tiff_allocations(TIFFOpenOptions* options);

// For an open TIFF: why its chain of image directories is not walked. More than
// MAX_TIFF_DIRECTORIES of them, or a chain that leads back to a directory already passed. Reads
// only each directory's entry count and link to the next, never its entries; a chain cut short
// by the end of the file is left to libtiff, which names the damage.
[[nodiscard]] std::optional<std::string> tiff_directory_refusal(TIFF* tif);

// For the current directory of a TIFF: why it is not decoded. Too many pixels, an absurd
// layout, a tile larger than the whole picture (or than libtiff may allocate), or uncompressed
// samples that the file is too short to hold.
[[nodiscard]] std::optional<std::string> tiff_decode_refusal(TIFF* tif);

}  // namespace tollbeck
