// The bounds a TIFF's headers are checked against, the labels of compression values and the one
// error handler of every libtiff handle.
#include "core/imaging/tiff_shared.h"

#include <fmt/format.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/imaging/limits.h"
#include "core/imaging/probe.h"

namespace tollbeck {

// ---- Bounds on what is decoded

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

std::optional<std::string> tiff_directory_refusal(TIFF* tif) {
    const thandle_t handle = TIFFClientdata(tif);
    const TIFFReadWriteProc read = TIFFGetReadProc(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const bool big_endian = TIFFIsBigEndian(tif) != 0;
    const bool big_tiff = TIFFIsBigTIFF(tif) != 0;
    const tmsize_t offset_size = big_tiff ? 8 : 4;
    const tmsize_t count_size = big_tiff ? 8 : 2;
    const std::uint64_t entry_size = big_tiff ? 20 : 12;
    // An unsigned value of `size` bytes at `offset`, in the file's byte order; libtiff seeks
    // before each read of its own, so moving the position here disturbs nothing.
    const auto read_value = [&](std::uint64_t offset,
                                tmsize_t size) -> std::optional<std::uint64_t> {
        unsigned char bytes[8] = {};
        if (seek(handle, offset, SEEK_SET) != offset || read(handle, bytes, size) != size) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (tmsize_t i = 0; i < size; ++i) {
            const tmsize_t at = big_endian ? i : size - 1 - i;
            value = (value << 8) | bytes[at];
        }
        return value;
    };

    std::optional<std::uint64_t> next = read_value(big_tiff ? 8 : 4, offset_size);
    std::unordered_set<std::uint64_t> passed;
    for (std::uint64_t count = 0; next && *next != 0; ++count) {
        if (count == MAX_TIFF_DIRECTORIES) {
            return fmt::format("TIFF holds more than {} image directories (pages); not read",
                               MAX_TIFF_DIRECTORIES);
        }
        if (!passed.insert(*next).second) {
            return fmt::format(
                "TIFF directory chain loops back to an earlier directory after {} "
                "directories; not read",
                count);
        }
        const std::optional<std::uint64_t> entries = read_value(*next, count_size);
        if (!entries || *entries > (UINT64_MAX - *next - 16) / entry_size) return std::nullopt;
        next = read_value(*next + static_cast<std::uint64_t>(count_size) + *entries * entry_size,
                          offset_size);
    }
    return std::nullopt;
}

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

// ---- Compression labels

namespace {

struct CompressionLabel {
    std::uint16_t value;
    std::string_view label;
};

// The codecs an operator meets in practice get the names archivists use; any other value falls
// back to libtiff's own codec name.
constexpr std::array<CompressionLabel, 11> COMPRESSION_LABELS{{
    {COMPRESSION_NONE, "uncompressed"},
    {COMPRESSION_LZW, "LZW"},
    {COMPRESSION_ADOBE_DEFLATE, "Deflate"},
    {COMPRESSION_DEFLATE, "Deflate"},
    {COMPRESSION_PACKBITS, "PackBits"},
    {COMPRESSION_OJPEG, "JPEG"},
    {COMPRESSION_JPEG, "JPEG"},
    {COMPRESSION_CCITTRLE, "CCITT"},
    {COMPRESSION_CCITTFAX3, "Group 3 fax"},
    {COMPRESSION_CCITTFAX4, "Group 4 fax"},
    {COMPRESSION_JP2000, "JPEG 2000"},
}};

}  // namespace

std::string tiff_compression_label(std::optional<std::uint16_t> compression) {
    const std::uint16_t value = compression.value_or(COMPRESSION_NONE);
    for (const auto& entry : COMPRESSION_LABELS) {
        if (entry.value == value) return std::string(entry.label);
    }
    // libtiff knows the names of codecs it was built without, too.
    if (const TIFFCodec* codec = TIFFFindCODEC(value); codec != nullptr && codec->name != nullptr) {
        return codec->name;
    }
    return "compression " + std::to_string(value);
}

// ---- Messages

namespace {

int collect_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages->has_error) return 1;
    messages->has_error = true;
    std::size_t used = 0;
    // libtiff names the file itself as the module of many messages; the caller knows the file.
    if (module != nullptr && *module != '\0' &&
        (messages->name == nullptr || std::strcmp(module, messages->name) != 0)) {
        const int n =
            std::snprintf(messages->first_error, sizeof messages->first_error, "%s: ", module);
        if (n > 0) used = std::min(static_cast<std::size_t>(n), sizeof messages->first_error - 1);
    }
    std::vsnprintf(messages->first_error + used, sizeof messages->first_error - used, fmt, ap);
    // ... and writes it into the text of others as "{path}: ".
    if (messages->name != nullptr && *messages->name != '\0') {
        const std::size_t path_length = std::strlen(messages->name);
        if (char* at = std::strstr(messages->first_error, messages->name);
            at != nullptr && at[path_length] == ':' && at[path_length + 1] == ' ') {
            const char* rest = at + path_length + 2;
            std::memmove(at, rest, std::strlen(rest) + 1);
        }
    }
    return 1;  // handled: libtiff must not print it as well
}

int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffOptionsPtr reporting_to(TiffMessages& messages, const char* name) {
    messages.name = name;
    TiffOptionsPtr options{TIFFOpenOptionsAlloc()};
    if (!options) return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), collect_tiff_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_tiff_warning, &messages);
    limit_tiff_allocations(options.get());
    return options;
}

}  // namespace tollbeck
