// Reading TIFF through libtiff: the descriptor libtiff reads a file on, the header probe, the tags
// the inspection shows, and the one reader of pictures behind screening's verifying decode, the
// repair's load and the reduced display decode.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/debug_form.h"
#include "core/imaging/image.h"
#include "core/imaging/limits.h"
#include "core/imaging/probe.h"
#include "core/imaging/tiff.h"
#include "core/imaging/tiff_shared.h"

namespace tollbeck {

// ---- The file on a descriptor

// A TIFF file handed to libtiff on a descriptor this object owns, for the readers that decode a
// file as they go (the screening decode, the pictures shown reduced). libtiff reaches the file
// through its client interface, whose close does nothing: the destructor closes the descriptor
// and the mapping, so no handle outlives the object however libtiff fails.
// Strips up to this size are decoded whole; a larger one (typically a compressed picture stored
// in one single strip) is decoded scanline by scanline from a mapped file.
inline constexpr tmsize_t MAX_STRIP_BUFFER = tmsize_t{8} << 20;
// How many rows of a large strip are decoded before the pages read so far are given back.
inline constexpr std::uint32_t ROWS_PER_RELEASE = 64;

class TiffFileSource {
public:
    // libtiff reads a compressed strip into one buffer of the strip's full size before decoding
    // it, unless the file is mapped, when it decodes straight from the mapping. Mapping::Whole
    // maps the file so that a strip of 100 MB needs no such buffer; release_pages() then gives
    // back the pages read so far. Dropping pages of a private read-only file mapping loses
    // nothing: a page touched again is read back from the page cache.
    enum class Mapping { Off, Whole };

    TiffFileSource(const std::filesystem::path& path, Mapping mapping);
    ~TiffFileSource();
    TiffFileSource(const TiffFileSource&) = delete;
    TiffFileSource& operator=(const TiffFileSource&) = delete;

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    // The system's reason when the file could not be opened.
    [[nodiscard]] const std::string& error() const { return error_; }
    void release_pages() const;

    // libtiff on the file for reading, or null with the reason sent to the handlers `options`
    // carries. `name` is what libtiff calls the file in its messages. The handle must be closed
    // before this object is destroyed.
    [[nodiscard]] TiffPtr open(const char* name, TIFFOpenOptions* options);

private:
    static TiffFileSource* self(thandle_t handle);
    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t count);
    static tmsize_t write(thandle_t handle, void* buffer, tmsize_t count);
    static toff_t seek(thandle_t handle, toff_t offset, int whence);
    static int close(thandle_t handle);
    static toff_t size(thandle_t handle);
    static int map(thandle_t handle, void** base, toff_t* size);
    static void unmap(thandle_t handle, void* base, toff_t size);

    int fd_ = -1;
    void* base_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};

TiffFileSource::TiffFileSource(const std::filesystem::path& path, Mapping mapping)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
        error_ = std::generic_category().message(errno);
        return;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return;
    size_ = static_cast<std::size_t>(status.st_size);
    if (mapping == Mapping::Off || size_ == 0) return;
    void* base = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (base != MAP_FAILED) base_ = base;
}

TiffFileSource::~TiffFileSource() {
    if (base_ != nullptr) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}

void TiffFileSource::release_pages() const {
    if (base_ != nullptr) ::madvise(base_, size_, MADV_DONTNEED);
}

TiffPtr TiffFileSource::open(const char* name, TIFFOpenOptions* options) {
    // Without a mapping, "m" keeps libtiff from asking for one.
    return TiffPtr{TIFFClientOpenExt(name, base_ != nullptr ? "r" : "rm", this, read, write, seek,
                                     close, size, map, unmap, options)};
}

TiffFileSource* TiffFileSource::self(thandle_t handle) {
    return static_cast<TiffFileSource*>(handle);
}

tmsize_t TiffFileSource::read(thandle_t handle, void* buffer, tmsize_t count) {
    return ::read(self(handle)->fd_, buffer, static_cast<std::size_t>(count));
}

tmsize_t TiffFileSource::write(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffFileSource::seek(thandle_t handle, toff_t offset, int whence) {
    return static_cast<toff_t>(::lseek(self(handle)->fd_, static_cast<off_t>(offset), whence));
}

int TiffFileSource::close(thandle_t) { return 0; }  // the destructor closes

toff_t TiffFileSource::size(thandle_t handle) { return self(handle)->size_; }

int TiffFileSource::map(thandle_t handle, void** base, toff_t* size) {
    if (self(handle)->base_ == nullptr) return 0;
    *base = self(handle)->base_;
    *size = self(handle)->size_;
    return 1;
}

void TiffFileSource::unmap(thandle_t, void*, toff_t) {}  // the destructor unmaps

}  // namespace tollbeck

// ---- Screening: header probe, verifying decode and the inspection's tags
// The first error of a call becomes the text the caller reports.

namespace tollbeck::image_readers {
namespace {

TiffPtr open_tiff(const std::filesystem::path& path, TiffMessages& messages) {
    const TiffOptionsPtr options = reporting_to(messages, path.c_str());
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
    if (auto refusal = tiff_directory_refusal(tif.get())) {
        info.frames_error = std::move(*refusal);
        return {std::move(info), {}};
    }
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

}  // namespace tollbeck::image_readers

// ---- Whole pictures: the reader behind load_image and the display decode, and the writer
// The writer produces the whole file as bytes, so that a caller can check
// its size before anything reaches the disk. The reader works either on a file's bytes (the file
// already closed, for a rewrite) or on the file itself as it decodes (for a picture shown
// reduced, so that a master of several hundred megabytes is never held).

namespace tollbeck {
namespace image_io_detail {
namespace {

// Pictures beyond this many bytes of samples are refused rather than allocated: a damaged header
// can claim any size.
constexpr std::uint64_t MAX_PIXEL_BYTES = std::uint64_t{4} << 30;

// libtiff calls the file by its path in its messages; the caller knows which file it is, so the
// handler leaves the path out.
TiffPtr open_tiff(TiffFileSource& source, const std::filesystem::path& path,
                  TiffMessages& messages) {
    const TiffOptionsPtr options = reporting_to(messages, path.c_str());
    if (!options) return nullptr;
    return source.open(path.c_str(), options.get());
}

std::string reason(const TiffMessages& messages, const char* fallback) {
    return messages.error_or(fallback);
}

// How the first directory's samples are stored, and whether they map directly onto Image.
struct SourceLayout {
    Image image;  // every field but the pixels
    bool direct = false;
    std::uint16_t source_bits = 8;
    bool planar_separate = false;
    bool invert = false;  // MinIsWhite grey
};

void read_metadata(TIFF* tif, Image& image) {
    for (const std::uint32_t tag : CARRIED_TIFF_TAGS) {
        const char* value = nullptr;
        if (TIFFGetField(tif, tag, &value) == 1 && value) {
            image.text_tags.push_back({tag, value});
        }
    }
    float x = 0;
    float y = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1) {
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        image.resolution = Resolution{x, y, unit};
    }
    std::uint32_t icc_size = 0;
    const void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) == 1 && icc && icc_size > 0) {
        image.icc_profile.assign(static_cast<const char*>(icc), icc_size);
    }
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    image.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
}

bool bits_supported(ColourModel colour, std::uint16_t bits, SampleFormat format, Alpha alpha) {
    switch (colour) {
        case ColourModel::Bilevel:
            return bits == 1 && alpha == Alpha::None;
        case ColourModel::Grey:
            if (bits < 8) return (bits == 2 || bits == 4) && alpha == Alpha::None;
            if (bits == 8 || bits == 12) return format == SampleFormat::Unsigned;
            if (bits == 16) return format != SampleFormat::Float;
            if (bits == 32) return true;
            return bits == 64 && format == SampleFormat::Float;
        case ColourModel::Palette:
            return format == SampleFormat::Unsigned &&
                   (bits == 8 || ((bits == 1 || bits == 2 || bits == 4) && alpha == Alpha::None));
        case ColourModel::Rgb:
            return format == SampleFormat::Unsigned && (bits == 8 || bits == 12 || bits == 16);
        case ColourModel::Cmyk:
        case ColourModel::Lab:
            return format == SampleFormat::Unsigned && (bits == 8 || bits == 16);
    }
    return false;
}

SourceLayout describe(TIFF* tif) {
    SourceLayout layout;
    Image& image = layout.image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    image.width = width;
    image.height = height;
    read_metadata(tif, image);

    std::uint16_t spp = 1;
    std::uint16_t bits = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;

    layout.source_bits = bits;
    layout.planar_separate = planar == PLANARCONFIG_SEPARATE;
    image.samples = spp;
    // 12-bit samples (some scanners' raw depth) are widened to 16 bits as they are read.
    image.bits = bits < 8 ? 8 : bits == 12 ? 16 : bits;
    image.format = sample_format == SAMPLEFORMAT_INT      ? SampleFormat::Signed
                   : sample_format == SAMPLEFORMAT_IEEEFP ? SampleFormat::Float
                                                          : SampleFormat::Unsigned;
    if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_INT &&
        sample_format != SAMPLEFORMAT_IEEEFP) {
        return layout;
    }
    if (extra_count == 1 && extra_types) {
        if (extra_types[0] == EXTRASAMPLE_ASSOCALPHA) image.alpha = Alpha::Associated;
        if (extra_types[0] == EXTRASAMPLE_UNASSALPHA) image.alpha = Alpha::Unassociated;
        if (image.alpha == Alpha::None) return layout;  // an extra sample that is not alpha
    } else if (extra_count > 1 || spp <= extra_count) {
        return layout;
    }
    const int colour_samples = spp - extra_count;
    if (!has_photometric) return layout;

    int expected_colour_samples = 1;
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            image.colour = bits == 1 && extra_count == 0 ? ColourModel::Bilevel : ColourModel::Grey;
            layout.invert = photometric == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_PALETTE:
            image.colour = ColourModel::Palette;
            break;
        case PHOTOMETRIC_RGB:
            image.colour = ColourModel::Rgb;
            expected_colour_samples = 3;
            break;
        case PHOTOMETRIC_YCBCR:
            // The JPEG codec converts to RGB itself; other YCbCr data goes through libtiff's
            // RGBA reader, which knows about subsampling.
            if (compression != COMPRESSION_JPEG) return layout;
            if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return layout;
            image.colour = ColourModel::Rgb;
            expected_colour_samples = 3;
            break;
        case PHOTOMETRIC_SEPARATED: {
            std::uint16_t ink_set = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &ink_set);
            if (ink_set != INKSET_CMYK) return layout;
            image.colour = ColourModel::Cmyk;
            expected_colour_samples = 4;
            break;
        }
        case PHOTOMETRIC_CIELAB:
            image.colour = ColourModel::Lab;
            expected_colour_samples = 3;
            break;
        default:
            return layout;
    }
    if (colour_samples != expected_colour_samples) return layout;
    if (!bits_supported(image.colour, bits, image.format, image.alpha)) return layout;
    if (layout.invert && (image.format != SampleFormat::Unsigned || bits > 16)) return layout;
    if ((bits < 8 || bits == 12) && layout.planar_separate && spp > 1) return layout;

    if (image.colour == ColourModel::Palette) {
        std::uint16_t* red = nullptr;
        std::uint16_t* green = nullptr;
        std::uint16_t* blue = nullptr;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) return layout;
        const std::size_t entries = std::size_t{1} << bits;
        image.colour_map.assign(3 * 256, 0);
        std::copy_n(red, entries, image.colour_map.begin());
        std::copy_n(green, entries, image.colour_map.begin() + 256);
        std::copy_n(blue, entries, image.colour_map.begin() + 512);
    }
    layout.direct = true;
    return layout;
}

std::uint64_t stored_row_bytes(std::uint64_t pixels, std::uint16_t bits, std::uint64_t samples) {
    return (pixels * bits * samples + 7) / 8;
}

// The bytes of one stored row of one plane.
std::uint64_t plane_row_bytes(const SourceLayout& layout) {
    const std::uint64_t samples_in_plane = layout.planar_separate ? 1 : layout.image.samples;
    return stored_row_bytes(layout.image.width, layout.source_bits, samples_in_plane);
}

std::uint32_t strip_rows(TIFF* tif, const Image& image) {
    std::uint32_t rows = image.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    return std::clamp<std::uint32_t>(rows, 1, image.height);
}

// Turns one stored row (all planes) into the Image layout.
class RowNormaliser {
public:
    explicit RowNormaliser(const SourceLayout& layout)
        : layout_(layout),
          out_(static_cast<std::size_t>(layout.image.width) * bytes_per_pixel(layout.image)) {}

    // The row in the Image layout; for a receiver that drops rows, only the first plane as read.
    const std::uint8_t* normalise(const std::vector<const std::uint8_t*>& planes,
                                  const RowReceiver& receiver) {
        if (!receiver.wants_rows()) return planes[0];
        const Image& image = layout_.image;
        if (layout_.source_bits < 8) {
            unpack(planes[0]);
        } else if (layout_.source_bits == 12) {
            widen_12_bits(planes[0]);
        } else if (planes.size() == 1) {
            std::memcpy(out_.data(), planes[0], out_.size());
        } else {
            const std::size_t sample_bytes = image.bits / 8;
            const std::size_t pixel_bytes = sample_bytes * image.samples;
            for (std::size_t p = 0; p < planes.size(); ++p) {
                for (std::uint32_t x = 0; x < image.width; ++x) {
                    std::memcpy(out_.data() + x * pixel_bytes + p * sample_bytes,
                                planes[p] + x * sample_bytes, sample_bytes);
                }
            }
        }
        if (layout_.invert && layout_.source_bits >= 8) invert();
        return out_.data();
    }

private:
    void unpack(const std::uint8_t* row) {
        const unsigned bits = layout_.source_bits;
        const unsigned max = (1U << bits) - 1;
        const ColourModel colour = layout_.image.colour;
        for (std::uint32_t x = 0; x < layout_.image.width; ++x) {
            const std::size_t bit = std::size_t{x} * bits;
            const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
            unsigned v = (row[bit / 8] >> shift) & max;
            if (colour != ColourModel::Palette) {
                if (layout_.invert) v = max - v;
                v = v * 255 / max;
            }
            out_[x] = static_cast<std::uint8_t>(v);
        }
    }

    // Two 12-bit samples fill three bytes, high bits first. Each becomes a 16-bit sample over the
    // full range (4095 becomes 65535), so that later scaling to 8 bits treats it like any other.
    void widen_12_bits(const std::uint8_t* row) {
        const std::size_t count = std::size_t{layout_.image.width} * layout_.image.samples;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = i / 2 * 3;
            const unsigned v = i % 2 == 0 ? (row[at] << 4U) | (row[at + 1] >> 4U)
                                          : ((row[at + 1] & 0x0FU) << 8U) | row[at + 2];
            const auto wide = static_cast<std::uint16_t>((v << 4U) | (v >> 8U));
            std::memcpy(out_.data() + 2 * i, &wide, 2);
        }
    }

    void invert() {
        if (layout_.image.bits == 8) {
            for (auto& b : out_) b = static_cast<std::uint8_t>(255 - b);
            return;
        }
        for (std::size_t i = 0; i + 1 < out_.size(); i += 2) {
            std::uint16_t v = 0;
            std::memcpy(&v, out_.data() + i, 2);
            v = static_cast<std::uint16_t>(65535 - v);
            std::memcpy(out_.data() + i, &v, 2);
        }
    }

    const SourceLayout& layout_;
    std::vector<std::uint8_t> out_;
};

std::string read_direct(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                        TiffMessages& errors) {
    const Image& image = layout.image;
    const std::size_t planes = layout.planar_separate ? image.samples : 1;
    const std::uint64_t samples_in_plane = layout.planar_separate ? 1 : image.samples;
    const std::uint64_t plane_row =
        stored_row_bytes(image.width, layout.source_bits, samples_in_plane);
    RowNormaliser normaliser(layout);
    std::vector<const std::uint8_t*> row_planes(planes);
    receiver.begin(image);

    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_width = 0;
        std::uint32_t tile_length = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        if (tile_width == 0 || tile_length == 0) return "tile size is zero";
        const std::uint64_t tile_row =
            stored_row_bytes(tile_width, layout.source_bits, samples_in_plane);
        const std::uint64_t tile_bytes = tile_row * tile_length;
        if (tile_bytes > MAX_PIXEL_BYTES) return "tiles too large";
        std::vector<std::uint8_t> tile(tile_bytes);
        std::vector<std::vector<std::uint8_t>> band(
            planes, std::vector<std::uint8_t>(plane_row * tile_length));
        for (std::uint32_t y0 = 0; y0 < image.height; y0 += tile_length) {
            const std::uint32_t rows = std::min(tile_length, image.height - y0);
            for (std::size_t p = 0; p < planes; ++p) {
                for (std::uint32_t x0 = 0; x0 < image.width; x0 += tile_width) {
                    const std::uint32_t index =
                        TIFFComputeTile(tif, x0, y0, 0, static_cast<std::uint16_t>(p));
                    if (TIFFReadEncodedTile(tif, index, tile.data(),
                                            static_cast<tmsize_t>(tile_bytes)) < 0) {
                        return reason(errors, "cannot read tile");
                    }
                    const std::uint64_t offset =
                        stored_row_bytes(x0, layout.source_bits, samples_in_plane);
                    const std::uint64_t n = std::min(tile_row, plane_row - offset);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        std::memcpy(band[p].data() + r * plane_row + offset,
                                    tile.data() + r * tile_row, n);
                    }
                }
            }
            for (std::uint32_t r = 0; r < rows; ++r) {
                for (std::size_t p = 0; p < planes; ++p)
                    row_planes[p] = band[p].data() + r * plane_row;
                receiver.row(y0 + r, normaliser.normalise(row_planes, receiver));
            }
        }
        return {};
    }

    const std::uint32_t rows_per_strip = strip_rows(tif, image);
    const std::uint32_t strips_per_plane = (image.height + rows_per_strip - 1) / rows_per_strip;
    if (plane_row * rows_per_strip > MAX_PIXEL_BYTES) return "strips too large";
    std::vector<std::vector<std::uint8_t>> band(
        planes, std::vector<std::uint8_t>(plane_row * rows_per_strip));
    for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
        const std::uint32_t y0 = s * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, image.height - y0);
        const auto expected = static_cast<tmsize_t>(plane_row * rows);
        for (std::size_t p = 0; p < planes; ++p) {
            const auto strip = static_cast<std::uint32_t>(p * strips_per_plane + s);
            const tmsize_t got = TIFFReadEncodedStrip(tif, strip, band[p].data(), expected);
            if (got < 0) return reason(errors, "cannot read strip");
            if (got < expected) return "strip " + std::to_string(strip) + " holds too little data";
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::size_t p = 0; p < planes; ++p) row_planes[p] = band[p].data() + r * plane_row;
            receiver.row(y0 + r, normaliser.normalise(row_planes, receiver));
        }
    }
    return {};
}

// For a file read from a mapping (see TiffFileSource) or from its bytes in memory: a picture whose
// strips are too large for one buffer, most often a master in one single strip, is read a row at
// a time, so that it is never held decoded beside what the receiver keeps of it. When `source` is
// given, the pages of the file read so far are given back as it goes.
std::string read_scanlines(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                           TiffMessages& errors, const TiffFileSource* source) {
    const Image& image = layout.image;
    const tmsize_t line_size = TIFFScanlineSize(tif);
    if (line_size <= 0 || static_cast<std::uint64_t>(line_size) < plane_row_bytes(layout)) {
        return reason(errors, "cannot read strip");
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
    const std::vector<const std::uint8_t*> planes{line.data()};
    RowNormaliser normaliser(layout);
    receiver.begin(image);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            return reason(errors, "cannot read strip");
        }
        receiver.row(y, normaliser.normalise(planes, receiver));
        if (source != nullptr && y % ROWS_PER_RELEASE == ROWS_PER_RELEASE - 1) {
            source->release_pages();
        }
    }
    return {};
}

// Whether the picture is read a row at a time. The planes of a separate picture follow one
// another in the file, and reading their rows side by side would decode each strip from its
// start again for every row, so such a picture keeps one buffer per plane.
bool wants_scanlines(TIFF* tif, const SourceLayout& layout) {
    if (!layout.direct || TIFFIsTiled(tif)) return false;
    if (layout.planar_separate && layout.image.samples > 1) return false;
    return plane_row_bytes(layout) * strip_rows(tif, layout.image) >
           static_cast<std::uint64_t>(MAX_STRIP_BUFFER);
}

// libtiff's RGBA reader state, ended when it was begun.
class RgbaReader {
public:
    RgbaReader() = default;
    ~RgbaReader() {
        if (begun_) TIFFRGBAImageEnd(&state_);
    }
    RgbaReader(const RgbaReader&) = delete;
    RgbaReader& operator=(const RgbaReader&) = delete;

    // Stops at the first strip or tile that does not decode: otherwise libtiff goes on past it
    // and the picture comes back whole, with the damaged part left as it happened to be.
    bool begin(TIFF* tif, char* message) {
        begun_ = TIFFRGBAImageBegin(&state_, tif, 1, message) == 1;
        return begun_;
    }
    TIFFRGBAImage& state() { return state_; }

private:
    TIFFRGBAImage state_{};
    bool begun_ = false;
};

// Layouts without a direct mapping go through libtiff's RGBA reader, which hands back associated
// (premultiplied) alpha. It is asked for one strip (or one row of tiles) at a time, the unit it
// decodes anyway, so that its raster covers that band rather than the whole picture; a picture
// stored in one single strip still comes in one band, as libtiff decodes that strip whole.
std::string read_via_rgba(TIFF* tif, SourceLayout layout, RowReceiver& receiver,
                          TiffMessages& errors) {
    char message[1024] = {};
    // libtiff's RGBA reader takes every sample for an unsigned one: a signed or floating-point
    // layout would come back as other values, not as the picture.
    if (layout.image.format != SampleFormat::Unsigned) {
        return "signed or floating-point samples in this layout cannot be read without changing "
               "their values";
    }
    if (TIFFRGBAImageOK(tif, message) != 1) return message;
    Image& image = layout.image;
    if (std::uint64_t{image.width} * image.height * 4 > MAX_PIXEL_BYTES) {
        return "picture too large to hold in memory";
    }
    std::uint32_t band_rows = strip_rows(tif, image);
    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_length = 0;
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        band_rows = std::clamp<std::uint32_t>(tile_length, 1, image.height);
    }
    RgbaReader reader;
    if (!reader.begin(tif, message)) return message;
    TIFFRGBAImage& rgba = reader.state();
    // Asking for the file's own orientation keeps the rows in stored order, like the direct path.
    rgba.req_orientation = image.orientation;
    std::vector<std::uint32_t> raster(std::size_t{image.width} * band_rows);

    image.colour = ColourModel::Rgb;
    image.format = SampleFormat::Unsigned;
    image.bits = 8;
    image.samples = image.alpha == Alpha::None ? 3 : 4;
    if (image.alpha != Alpha::None) image.alpha = Alpha::Associated;
    image.colour_map.clear();
    receiver.begin(image);
    std::vector<std::uint8_t> row(std::size_t{image.width} * image.samples);
    for (std::uint32_t y0 = 0; y0 < image.height; y0 += band_rows) {
        const std::uint32_t rows = std::min(band_rows, image.height - y0);
        rgba.row_offset = static_cast<int>(y0);
        if (TIFFRGBAImageGet(&rgba, raster.data(), image.width, rows) != 1) {
            return reason(errors, "cannot decode picture");
        }
        for (std::uint32_t r = 0; r < rows && receiver.wants_rows(); ++r) {
            const std::uint32_t* src = raster.data() + std::size_t{r} * image.width;
            std::uint8_t* out = row.data();
            for (std::uint32_t x = 0; x < image.width; ++x) {
                *out++ = static_cast<std::uint8_t>(TIFFGetR(src[x]));
                *out++ = static_cast<std::uint8_t>(TIFFGetG(src[x]));
                *out++ = static_cast<std::uint8_t>(TIFFGetB(src[x]));
                if (image.samples == 4) *out++ = static_cast<std::uint8_t>(TIFFGetA(src[x]));
            }
            receiver.row(y0 + r, row.data());
        }
    }
    return {};
}

// The first picture's layout, or the reason it cannot be decoded.
std::string describe_first_picture(TIFF* tif, SourceLayout& layout) {
    if (auto refusal = tiff_directory_refusal(tif)) return *refusal;
    const auto pages = static_cast<int>(TIFFNumberOfDirectories(tif));
    layout = describe(tif);
    layout.image.page_count = std::max(pages, 1);
    const Image& image = layout.image;
    if (image.width == 0 || image.height == 0) return "picture has no pixels";
    if (auto refusal = tiff_decode_refusal(tif)) return *refusal;
    if (std::uint64_t{image.width} * image.height * bytes_per_pixel(image) > MAX_PIXEL_BYTES) {
        return "picture too large to hold in memory";
    }
    return {};
}

std::string read_picture(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                         TiffMessages& errors) {
    return layout.direct ? read_direct(tif, layout, receiver, errors)
                         : read_via_rgba(tif, layout, receiver, errors);
}

// libtiff on a file, with the first picture described; `error` says why it cannot be decoded.
struct OpenFile {
    TiffFileSource source;
    TiffMessages errors;
    TiffPtr tif;  // after source and errors, so that it is closed first
    SourceLayout layout;
    std::string error;

    OpenFile(const std::filesystem::path& path, TiffFileSource::Mapping mapping)
        : source(path, mapping) {
        if (!source.is_open()) {
            error = source.error() + ": " + path.string();
            return;
        }
        tif = open_tiff(source, path, errors);
        if (!tif) {
            error = reason(errors, "cannot open file");
            return;
        }
        error = describe_first_picture(tif.get(), layout);
    }
};

}  // namespace

namespace {

// The one way from a TIFF file to its rows; the empty text on success, else the reason.
std::string read_rows(const std::filesystem::path& path, RowReceiver& receiver) {
    {
        OpenFile file(path, TiffFileSource::Mapping::Off);
        if (!file.error.empty()) return file.error;
        if (!wants_scanlines(file.tif.get(), file.layout)) {
            return read_picture(file.tif.get(), file.layout, receiver, file.errors);
        }
    }
    // Mapped only now that it is needed: a mapped file that another program shortens meanwhile
    // ends the process, where a short read is only a damaged picture.
    OpenFile mapped(path, TiffFileSource::Mapping::Whole);
    if (!mapped.error.empty()) return mapped.error;
    return read_scanlines(mapped.tif.get(), mapped.layout, receiver, mapped.errors, &mapped.source);
}

}  // namespace

std::string read_tiff_file(const std::filesystem::path& path, RowReceiver& receiver) {
    std::string error = read_rows(path, receiver);
    return error.empty() ? error : "TIFF: " + error;
}

}  // namespace image_io_detail

namespace image_readers {

DecodeOutcome decode_tiff(const std::filesystem::path& path) {
    image_io_detail::RowsDropped dropped;
    std::string error = image_io_detail::read_rows(path, dropped);
    return {error.empty(), std::move(error)};
}

}  // namespace image_readers

}  // namespace tollbeck
