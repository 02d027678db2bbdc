#include "core/imaging/limits.h"

#include <fmt/format.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace tollbeck {

std::optional<std::string> pixel_count_refusal(std::uint64_t width, std::uint64_t height) {
    // Both fit in 32 bits in every format read here, so the product cannot overflow.
    if (width * height <= MAX_DECODE_PIXELS) return std::nullopt;
    return fmt::format("picture of {}\u00D7{} pixels exceeds the decode limit of {} MP", width,
                       height, MAX_DECODE_PIXELS / 1'000'000);
}

std::optional<std::string> pixel_layout_refusal(std::uint64_t samples, std::uint64_t bits) {
    if (samples * bits <= MAX_BITS_PER_PIXEL) return std::nullopt;
    return fmt::format("{} samples of {} bits per pixel exceed the limit of {} bits per pixel",
                       samples, bits, MAX_BITS_PER_PIXEL);
}

std::optional<std::string> jpeg_decode_refusal(const jpeg_decompress_struct& cinfo) {
    if (auto refusal = pixel_count_refusal(cinfo.image_width, cinfo.image_height)) return refusal;
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&cinfo))) {
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        bytes += std::uint64_t{component.width_in_blocks} * component.height_in_blocks * DCTSIZE2 *
                 sizeof(JCOEF);
    }
    if (bytes <= MAX_JPEG_COEFFICIENT_BYTES) return std::nullopt;
    return fmt::format("progressive JPEG needs {} MB of coefficients, over the limit of {} MB",
                       bytes >> 20, MAX_JPEG_COEFFICIENT_BYTES >> 20);
}

void limit_tiff_allocations(TIFFOpenOptions* options) {
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(MAX_TIFF_SINGLE_ALLOCATION));
}

namespace {

// The bytes of the whole picture decoded, saturating instead of overflowing.
std::uint64_t decoded_picture_bytes(TIFF* tif, std::uint32_t height, std::uint16_t samples) {
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    std::uint64_t bytes = TIFFScanlineSize64(tif);
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    if (__builtin_mul_overflow(bytes, std::uint64_t{height}, &bytes) ||
        __builtin_mul_overflow(bytes, planes, &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

}  // namespace

std::optional<std::string> tiff_decode_refusal(TIFF* tif) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (auto refusal = pixel_count_refusal(width, height)) return refusal;
    if (auto refusal = pixel_layout_refusal(samples, bits)) return "TIFF " + *refusal;

    const std::uint64_t picture_bytes = decoded_picture_bytes(tif, height, samples);
    if (TIFFIsTiled(tif)) {
        // A tile may pad the picture beyond its edges, but one tile larger than the whole
        // picture (and than a strip buffer) only comes from a damaged or crafted file.
        const std::uint64_t tile_bytes = TIFFTileSize64(tif);
        const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{8} << 20, picture_bytes);
        if (tile_bytes > bound) {
            return fmt::format(
                "TIFF tile of {} bytes is larger than the {} bytes of the whole image", tile_bytes,
                picture_bytes);
        }
        if (tile_bytes > MAX_TIFF_SINGLE_ALLOCATION) {
            return fmt::format("TIFF tile of {} bytes exceeds the limit of {} MB", tile_bytes,
                               MAX_TIFF_SINGLE_ALLOCATION >> 20);
        }
    }

    // Uncompressed samples are stored as they are decoded: a file shorter than the picture
    // cannot hold it, whatever its strips claim.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t file_bytes = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
    if (compression == COMPRESSION_NONE && picture_bytes > file_bytes) {
        return fmt::format(
            "uncompressed TIFF picture of {} bytes is larger than its file of {} bytes",
            picture_bytes, file_bytes);
    }
    return std::nullopt;
}

}  // namespace tollbeck
