// TIFF through libtiff. Every handle gets its own error and warning handlers (libtiff 4.5 open
// options), so messages never reach the standard error stream and never mix between threads:
// the first error of a call becomes the text the caller reports.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/debug_form.h"
#include "core/imaging/formats.h"
#include "core/imaging/limits.h"
#include "core/imaging/tiff_source.h"

namespace tollbeck::image_readers {
namespace {

using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, CFree<TIFFOpenOptionsFree>>;

// Fixed storage: the handlers run inside libtiff's C frames, where nothing may allocate or throw.
struct TiffMessages {
    const char* path = nullptr;
    bool has_error = false;
    char first_error[512] = {};

    void clear() {
        has_error = false;
        first_error[0] = '\0';
    }
    [[nodiscard]] std::string error_or(const char* fallback) const {
        return has_error ? std::string(first_error) : std::string(fallback);
    }
};

int collect_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages->has_error) return 1;
    messages->has_error = true;
    std::size_t used = 0;
    // libtiff names the file itself as the module of many messages; the caller knows the file.
    if (module != nullptr && *module != '\0' &&
        (messages->path == nullptr || std::strcmp(module, messages->path) != 0)) {
        const int n =
            std::snprintf(messages->first_error, sizeof messages->first_error, "%s: ", module);
        if (n > 0) used = std::min(static_cast<std::size_t>(n), sizeof messages->first_error - 1);
    }
    std::vsnprintf(messages->first_error + used, sizeof messages->first_error - used, fmt, ap);
    // ... and writes it into the text of others as "{path}: ".
    if (messages->path != nullptr && *messages->path != '\0') {
        const std::size_t path_length = std::strlen(messages->path);
        if (char* at = std::strstr(messages->first_error, messages->path);
            at != nullptr && at[path_length] == ':' && at[path_length + 1] == ' ') {
            const char* rest = at + path_length + 2;
            std::memmove(at, rest, std::strlen(rest) + 1);
        }
    }
    return 1;  // handled: libtiff must not print it as well
}

// Warnings (unknown tags, odd but readable values) say nothing about whether the file is usable.
int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TiffOptionsPtr reporting_to(TiffMessages& messages, const std::filesystem::path& path) {
    messages.path = path.c_str();
    TiffOptionsPtr options{TIFFOpenOptionsAlloc()};
    if (!options) return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), collect_tiff_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_tiff_warning, &messages);
    limit_tiff_allocations(options.get());
    return options;
}

TiffPtr open_tiff(const std::filesystem::path& path, TiffMessages& messages) {
    const TiffOptionsPtr options = reporting_to(messages, path);
    if (!options) return {};
    // "m" turns memory mapping off: every mapped page read would count against this process's
    // resident memory, which must stay small even for a 300 MB uncompressed scan.
    return TiffPtr{TIFFOpenExt(path.c_str(), "rm", options.get())};
}

struct Layout {
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t extra_count = 0;
    std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED;
    std::uint16_t compression = COMPRESSION_NONE;
};

Layout read_layout(TIFF* tif) {
    Layout layout;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.compression);
    std::uint16_t* extra_types = nullptr;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &layout.extra_count, &extra_types) &&
        layout.extra_count > 0 && extra_types != nullptr) {
        layout.first_extra = extra_types[0];
    }
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric)) {
        // libtiff guesses a missing PhotometricInterpretation for most files; this covers the rest.
        layout.photometric = layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    return layout;
}

std::string photometric_name(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            return "L";
        case PHOTOMETRIC_RGB:
            return "RGB";
        case PHOTOMETRIC_PALETTE:
            return "P";
        case PHOTOMETRIC_MASK:
            return "MASK";
        case PHOTOMETRIC_SEPARATED:
            return "CMYK";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            return "LAB";
        case PHOTOMETRIC_CFA:
            return "CFA";
        case PHOTOMETRIC_LOGL:
            return "LogL";
        case PHOTOMETRIC_LOGLUV:
            return "LogLuv";
        default:
            return "photometric " + std::to_string(photometric);
    }
}

// A layout outside the named modes is named after its colour model and sample depth, for
// example "RGB;16" for 48-bit colour or "RGB;32F" for floating-point colour.
std::string depth_variant(std::string base, const Layout& layout) {
    base += ';' + std::to_string(layout.bits);
    if (layout.sample_format == SAMPLEFORMAT_IEEEFP) base += 'F';
    if (layout.sample_format == SAMPLEFORMAT_INT) base += 'S';
    return base;
}

std::string grey_mode(const Layout& layout) {
    const bool floating = layout.sample_format == SAMPLEFORMAT_IEEEFP;
    const bool signed_int = layout.sample_format == SAMPLEFORMAT_INT;
    if (floating) {
        return layout.bits == 32 || layout.bits == 64 ? "F" : depth_variant("L", layout);
    }
    if (signed_int) {
        if (layout.bits == 8) return "L";
        if (layout.bits == 16 || layout.bits == 32) return "I";
        return depth_variant("L", layout);
    }
    switch (layout.bits) {
        case 1:
            return "1";
        case 2:
        case 4:
        case 8:
            return "L";
        // Byte order is a storage detail: big- and little-endian 16-bit grey are one layout.
        case 12:
        case 16:
            return "I;16";
        case 32:
            return "I";
        default:
            return depth_variant("L", layout);
    }
}

// Maps libtiff's description of the first image onto the program's mode names, following the
// reference image library wherever it names the layout (palette with alpha is "PA", RGB with an
// unspecified extra sample "RGBX", a JPEG-compressed YCbCr image "RGB" because the codec hands
// back RGB pixels).
std::string tiff_mode(const Layout& layout) {
    if (layout.extra_count > layout.samples) return depth_variant("?", layout);
    const int base = layout.samples - layout.extra_count;
    const bool has_alpha =
        layout.extra_count > 0 && (layout.first_extra == EXTRASAMPLE_ASSOCALPHA ||
                                   layout.first_extra == EXTRASAMPLE_UNASSALPHA);
    const bool integer = layout.sample_format != SAMPLEFORMAT_IEEEFP;
    const std::string extras = layout.extra_count == 0 ? "" : has_alpha ? "A" : "X";
    switch (layout.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (base == 1 && layout.extra_count == 0) return grey_mode(layout);
            if (base == 1 && layout.extra_count == 1 && integer) {
                return layout.bits == 8 ? "LA" : depth_variant("LA", layout);
            }
            break;
        case PHOTOMETRIC_RGB:
            if (base == 3) {
                const bool plain = layout.bits == 8 && layout.sample_format != SAMPLEFORMAT_IEEEFP;
                return plain ? "RGB" + extras : depth_variant("RGB" + extras, layout);
            }
            break;
        case PHOTOMETRIC_PALETTE:
            if (base == 1 && layout.bits <= 8 && integer && layout.extra_count <= 1) {
                return layout.extra_count == 0 ? "P" : "PA";
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (base == 4) {
                const std::string name = has_alpha ? "CMYKA" : "CMYK";
                return layout.bits == 8 && integer ? name : depth_variant(name, layout);
            }
            break;
        case PHOTOMETRIC_YCBCR:
            if (base == 1 && layout.bits == 8) return "L";
            if (base == 3 && layout.bits == 8) {
                const bool jpeg = layout.compression == COMPRESSION_JPEG ||
                                  layout.compression == COMPRESSION_OJPEG;
                return jpeg ? "RGB" : "YCbCr";
            }
            break;
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            if (base == 3 && layout.extra_count == 0) {
                return layout.bits == 8 ? "LAB" : depth_variant("LAB", layout);
            }
            break;
        default:
            break;
    }
    return depth_variant(photometric_name(layout.photometric) + extras, layout) + 'x' +
           std::to_string(layout.samples);
}

// libtiff fills in Compression = 1 when a file leaves tag 259 out and has no query for "was it
// stored". Re-reading the same directory with the EXIF tag table leaves the baseline tags as
// anonymous fields, which are present only when the file holds them. Leaves the handle on a
// re-read first directory.
bool first_directory_stores_compression(TIFF* tif) {
    const toff_t offset = TIFFCurrentDirOffset(tif);
    bool stored = true;  // when the check itself fails, trust what libtiff read
    if (TIFFReadEXIFDirectory(tif, offset)) {
        stored = TIFFFindField(tif, TIFFTAG_COMPRESSION, TIFF_ANY) != nullptr;
    }
    TIFFSetDirectory(tif, 0);
    return stored;
}

bool decode_tiles(TIFF* tif) {
    const tmsize_t tile_size = TIFFTileSize(tif);
    if (tile_size <= 0) return false;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(tile_size));
    const std::uint32_t tiles = TIFFNumberOfTiles(tif);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        if (TIFFReadEncodedTile(tif, t, buffer.data(), tile_size) < 0) return false;
    }
    return true;
}

bool decode_strips(TIFF* tif, tmsize_t strip_size) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(strip_size));
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    for (std::uint32_t s = 0; s < strips; ++s) {
        if (TIFFReadEncodedStrip(tif, s, buffer.data(), strip_size) < 0) return false;
    }
    return true;
}

// A strip too large for one buffer is decoded from a mapping of the file, whose pages already
// decoded are given back every few rows (see TiffFileSource).
DecodeOutcome decode_large_strips(const std::filesystem::path& path) {
    TiffFileSource source(path, TiffFileSource::Mapping::Whole);
    if (!source.is_open()) return {false, source.error()};
    TiffMessages messages;
    const TiffOptionsPtr options = reporting_to(messages, path);
    if (!options) return {false, "cannot open TIFF file"};
    const TiffPtr tif = source.open(path.c_str(), options.get());
    if (!tif) return {false, messages.error_or("cannot open TIFF file")};
    messages.clear();

    const tmsize_t line_size = TIFFScanlineSize(tif.get());
    bool ok = line_size > 0;
    std::vector<unsigned char> line(ok ? static_cast<std::size_t>(line_size) : 0);
    std::uint32_t height = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t samples = 1;
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    for (std::uint16_t plane = 0; ok && plane < planes; ++plane) {
        for (std::uint32_t row = 0; ok && row < height; ++row) {
            ok = TIFFReadScanline(tif.get(), line.data(), row, plane) >= 0;
            if (row % ROWS_PER_RELEASE == ROWS_PER_RELEASE - 1) source.release_pages();
        }
    }
    if (ok && !messages.has_error) return {true, {}};
    return {false, messages.error_or("cannot decode TIFF image data")};
}

// libtiff names a few pointer and profile tags in its own way; these are the standards' names.
struct TagName {
    std::uint32_t number;
    const char* name;
};
constexpr std::array<TagName, 4> STANDARD_TAG_NAMES{{
    {34665, "ExifIFDPointer"},
    {34675, "InterColorProfile"},
    {34853, "GPSInfoIFDPointer"},
    {40965, "InteroperabilityIFDPointer"},
}};

// What TIFFGetField writes for any one field: a count, a value or a pointer, at most two of them,
// none wider than eight bytes.
union FieldSlot {
    std::uint64_t whole;
    void* pointer;
    unsigned char bytes[8];
};

template <class T>
T load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// One stored value of `type`, `size` bytes wide as libtiff keeps it (rationals as float or
// double, whatever the file holds).
std::string element_text(const unsigned char* at, TIFFDataType type, int size) {
    switch (type) {
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_FLOAT:
        case TIFF_DOUBLE:
            return size == 8 ? float_form(load<double>(at)) : float_form(load<float>(at));
        case TIFF_SBYTE:
            return std::to_string(load<std::int8_t>(at));
        case TIFF_SSHORT:
            return std::to_string(load<std::int16_t>(at));
        case TIFF_SLONG:
            return std::to_string(load<std::int32_t>(at));
        case TIFF_SLONG8:
            return std::to_string(load<std::int64_t>(at));
        default:
            break;
    }
    switch (size) {
        case 1:
            return std::to_string(load<std::uint8_t>(at));
        case 2:
            return std::to_string(load<std::uint16_t>(at));
        case 4:
            return std::to_string(load<std::uint32_t>(at));
        case 8:
            return std::to_string(load<std::uint64_t>(at));
        default:
            return "?";
    }
}

// The value of a field of a directory read with TIFFReadEXIFDirectory, where every tag is a
// custom value: libtiff's generic getter then hands out either a count and a pointer, a pointer
// alone (text, fixed-size arrays) or the single value itself.
std::string custom_field_value(TIFF* tif, const TIFFField* field) {
    FieldSlot slots[2]{};
    if (!TIFFGetField(tif, TIFFFieldTag(field), &slots[0], &slots[1])) return "None";
    const TIFFDataType type = TIFFFieldDataType(field);
    const int read_count = TIFFFieldReadCount(field);
    int size = TIFFFieldSetGetSize(field);
    if (size <= 0) size = TIFFDataWidth(type);

    const unsigned char* data = nullptr;
    std::uint64_t count = 1;
    if (TIFFFieldPassCount(field)) {
        count = read_count == TIFF_VARIABLE2 ? load<std::uint32_t>(slots[0].bytes)
                                             : load<std::uint16_t>(slots[0].bytes);
        data = static_cast<const unsigned char*>(slots[1].pointer);
    } else if (type == TIFF_ASCII || read_count == TIFF_VARIABLE || read_count == TIFF_VARIABLE2 ||
               read_count == TIFF_SPP || read_count > 1) {
        data = static_cast<const unsigned char*>(slots[0].pointer);
        if (type == TIFF_ASCII && data != nullptr) {
            count = std::strlen(reinterpret_cast<const char*>(data));
        } else if (read_count > 1) {
            count = static_cast<std::uint64_t>(read_count);
        }
    } else {
        data = slots[0].bytes;
    }
    if (data == nullptr) return "None";

    if (type == TIFF_ASCII) {
        const auto* text = reinterpret_cast<const char*>(data);
        return quoted_form(std::string_view(text, strnlen(text, count)));
    }
    if ((type == TIFF_BYTE || type == TIFF_UNDEFINED) && count > 1) {
        return bytes_form({data, count});
    }
    if (count == 1) return element_text(data, type, size);
    std::vector<std::string> items;
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        items.push_back(element_text(data + i * static_cast<std::uint64_t>(size), type, size));
    }
    return tuple_form(items);
}

std::string tag_name(TIFF* tif, std::uint32_t number) {
    for (const TagName& known : STANDARD_TAG_NAMES) {
        if (known.number == number) return known.name;
    }
    const TIFFField* field = TIFFFindField(tif, number, TIFF_ANY);
    if (field != nullptr && !TIFFFieldIsAnonymous(field)) return TIFFFieldName(field);
    return "tag_" + std::to_string(number);
}

// Every tag the first image directory stores, as stored. Reading that directory again with the
// EXIF tag table turns each of its tags into a plain custom value, which one generic getter
// reads, instead of the values libtiff derives or defaults for the baseline tags. Leaves the
// handle on a re-read first directory.
std::vector<TiffTagEntry> first_directory_tags(TIFF* tif) {
    std::vector<TiffTagEntry> tags;
    if (TIFFReadEXIFDirectory(tif, TIFFCurrentDirOffset(tif))) {
        const int count = TIFFGetTagListCount(tif);
        for (int i = 0; i < count; ++i) {
            const std::uint32_t number = TIFFGetTagListEntry(tif, i);
            const TIFFField* field = TIFFFindField(tif, number, TIFF_ANY);
            if (field == nullptr) continue;
            // An EXIF tag stored in the first directory is named here, by the EXIF table.
            std::string name = TIFFFieldIsAnonymous(field) ? "" : TIFFFieldName(field);
            tags.push_back({number, std::move(name), custom_field_value(tif, field)});
        }
    }
    // The baseline names come from the image tag table, which re-reading restores.
    TIFFSetDirectory(tif, 0);
    for (TiffTagEntry& tag : tags) {
        if (tag.name.empty()) tag.name = tag_name(tif, tag.number);
    }
    std::sort(tags.begin(), tags.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    return tags;
}

void add_resolution_entries(TIFF* tif, std::vector<InfoEntry>& info) {
    float x = 0;
    float y = 0;
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) ||
        !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
        return;
    }
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    info.push_back({"resolution", tuple_form({float_form(x), float_form(y)})});
    info.push_back({"resolution_unit", quoted_form(unit == RESUNIT_INCH         ? "inch"
                                                   : unit == RESUNIT_CENTIMETER ? "cm"
                                                                                : "none")});
    if (unit == RESUNIT_INCH) {
        info.push_back({"dpi", tuple_form({float_form(x), float_form(y)})});
    } else if (unit == RESUNIT_CENTIMETER) {
        info.push_back({"dpi", tuple_form({float_form(static_cast<double>(x) * 2.54),
                                           float_form(static_cast<double>(y) * 2.54)})});
    }
}

void add_profile_entries(TIFF* tif, std::vector<InfoEntry>& info) {
    const auto add_block = [&](std::uint32_t tag, const char* key) {
        std::uint32_t length = 0;
        void* data = nullptr;
        if (TIFFGetField(tif, tag, &length, &data) && data != nullptr) {
            info.push_back({key, bytes_form({static_cast<const unsigned char*>(data), length})});
        }
    };
    add_block(TIFFTAG_ICCPROFILE, "icc_profile");
    add_block(TIFFTAG_XMLPACKET, "xmp");
    add_block(TIFFTAG_PHOTOSHOP, "photoshop");
}

}  // namespace

bool read_tiff_details(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                       std::vector<TiffTagEntry>& tags, std::string& error) {
    TiffMessages messages;
    const TiffPtr tif = open_tiff(path, messages);
    if (!tif) {
        error = messages.error_or("cannot open TIFF file");
        return false;
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    info.push_back({"compression", quoted_form(tiff_compression_label(compression))});
    add_resolution_entries(tif.get(), info);
    add_profile_entries(tif.get(), info);
    tags = first_directory_tags(tif.get());
    return true;
}

ImageProbe probe_tiff(const std::filesystem::path& path) {
    TiffMessages messages;
    const TiffPtr tif = open_tiff(path, messages);
    if (!tif) return {std::nullopt, messages.error_or("cannot open TIFF file")};

    ImageInfo info;
    info.container = ImageContainer::Tiff;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    info.width = width;
    info.height = height;
    const Layout layout = read_layout(tif.get());
    // A layout no picture has (thousands of samples, or of bits per sample) is refused here
    // already: nothing can be done with such a file but reject it.
    if (auto refusal = pixel_layout_refusal(layout.samples, layout.bits)) {
        return {std::nullopt, "TIFF " + *refusal};
    }
    info.mode = tiff_mode(layout);

    // A damaged chain of directories is found only here, after the first image was read.
    messages.clear();
    const tdir_t directories = TIFFNumberOfDirectories(tif.get());
    if (messages.has_error) {
        info.frames_error = messages.first_error;
    } else {
        info.frames = static_cast<int>(directories);
    }

    if (layout.compression != COMPRESSION_NONE || first_directory_stores_compression(tif.get())) {
        info.compression = layout.compression;
    }
    return {std::move(info), {}};
}

DecodeOutcome decode_tiff(const std::filesystem::path& path) {
    TiffMessages messages;
    TiffPtr tif = open_tiff(path, messages);
    if (!tif) return {false, messages.error_or("cannot open TIFF file")};
    messages.clear();

    if (auto refusal = tiff_decode_refusal(tif.get())) return {false, std::move(*refusal)};
    bool ok = true;
    if (TIFFIsTiled(tif.get())) {
        ok = decode_tiles(tif.get());
    } else if (const tmsize_t strip_size = TIFFStripSize(tif.get());
               strip_size > 0 && strip_size <= MAX_STRIP_BUFFER) {
        ok = decode_strips(tif.get(), strip_size);
    } else {
        tif.reset();
        return decode_large_strips(path);
    }
    if (ok && !messages.has_error) return {true, {}};
    return {false, messages.error_or("cannot decode TIFF image data")};
}

}  // namespace tollbeck::image_readers
