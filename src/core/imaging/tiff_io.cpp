// TIFF through libtiff. The writer produces the whole file as bytes, so that a caller can check
// its size before anything reaches the disk. The reader works either on a file's bytes (the file
// already closed, for a rewrite) or on the file itself as it decodes (for a picture shown
// reduced, so that a master of several hundred megabytes is never held).
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/imaging/image.h"
#include "core/imaging/io_detail.h"
#include "core/imaging/limits.h"
#include "core/imaging/tiff_source.h"

namespace tollbeck {
namespace image_io_detail {
namespace {

// Deleter for the holder below, so that options from TIFFOpenOptionsAlloc are handed back with
// TIFFOpenOptionsFree on every return path, including early failures in reporting_to.
struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};
using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

// Pictures beyond this many bytes of samples are refused rather than allocated: a damaged header
// can claim any size.
constexpr std::uint64_t MAX_PIXEL_BYTES = std::uint64_t{4} << 30;

// libtiff's client I/O over a byte buffer: read-only over the source's bytes, or growing as the
// writer appends.
struct MemoryStream {
    // The bytes read from, viewed and not owned: the caller's buffer must stay alive for as long
    // as a handle opened on this stream is in use.
    std::string_view source;
    // The bytes written so far; encode_tiff_lzw moves this string out as its result once the
    // handle is closed.
    std::string sink;
    // Selects which buffer contents() exposes, and whether stream_write and stream_map are allowed
    // at all.
    bool writable = false;
    // The current offset. A seek may place it past the end; reads there return 0, and a write
    // there grows the sink to reach it.
    std::uint64_t pos = 0;

    [[nodiscard]] std::string_view contents() const {
        return writable ? std::string_view(sink) : source;
    }
};

// The handle is the MemoryStream address given to TIFFClientOpenExt in open_tiff, so every
// callback below works on that one object.
MemoryStream& stream_of(thandle_t handle) { return *static_cast<MemoryStream*>(handle); }

// Copies the smaller of the request and what is left after pos. For example, with 100 bytes, pos
// 90 and a request for 20, it copies 10 and leaves pos at 100. It returns 0 at or past the end,
// and for a zero or negative size.
tmsize_t stream_read(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryStream& s = stream_of(handle);
    const std::string_view data = s.contents();
    if (size <= 0 || s.pos >= data.size()) return 0;
    const std::size_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), data.size() - s.pos);
    std::memcpy(buffer, data.data() + s.pos, n);
    s.pos += n;
    return static_cast<tmsize_t>(n);
}

// Refused with -1 on a read-only stream. The sink grows to pos + n first, so a write after a seek
// beyond the end leaves the gap filled with the zero bytes that resize adds.
tmsize_t stream_write(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryStream& s = stream_of(handle);
    if (!s.writable || size < 0) return -1;
    const auto n = static_cast<std::size_t>(size);
    if (s.pos + n > s.sink.size()) s.sink.resize(s.pos + n);
    std::memcpy(s.sink.data() + s.pos, buffer, n);
    s.pos += n;
    return size;
}

// SEEK_SET starts from 0, SEEK_CUR from pos and SEEK_END from the current length. Nothing bounds
// the result, so pos may end up past the data, which reads and writes above both handle.
toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
    MemoryStream& s = stream_of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s.pos;
    if (whence == SEEK_END) base = s.contents().size();
    // libtiff passes negative offsets for SEEK_CUR and SEEK_END as wrapped unsigned values.
    s.pos = base + offset;
    return s.pos;
}

// Nothing to release here: both buffers belong to the MemoryStream, whose owner keeps it until
// after the handle is gone.
int stream_close(thandle_t) { return 0; }

// For a writer this is the sink's length at the moment of the call, so it grows as rows are
// appended.
toff_t stream_size(thandle_t handle) { return stream_of(handle).contents().size(); }

// Reading maps the source bytes directly, so that strips are decoded without another copy.
int stream_map(thandle_t handle, void** base, toff_t* size) {
    // A 0 result reports that no mapping exists, which is the answer for the writer, whose sink
    // can still move as it grows.
    MemoryStream& s = stream_of(handle);
    if (s.writable) return 0;
    *base = const_cast<char*>(s.source.data());
    *size = s.source.size();
    return 1;
}

// Nothing to undo: stream_map only lent out the source's own buffer.
void stream_unmap(thandle_t, void*, toff_t) {}

// The first error libtiff reports for one handle; warnings (unknown tags and the like) are
// dropped. Nothing reaches the standard streams.
struct TiffErrors {
    // Empty until libtiff reports its first error on the handle these options were given to.
    std::string first;
};

// The message is formatted into a 1024-byte buffer, which vsnprintf truncates if the text is
// longer, and is prefixed with the module when one is given. Only the first error is kept, so
// later errors that follow from it do not hide the cause.
int on_tiff_error(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto& errors = *static_cast<TiffErrors*>(user_data);
    if (errors.first.empty()) {
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, ap);
        errors.first = module && *module ? std::string(module) + ": " + text : std::string(text);
    }
    // A non-zero result marks the error as handled by this function.
    return 1;
}

// Discards every warning. Returning 1 marks it handled, like the error handler above.
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Builds the per-open options: errors go into `errors`, warnings are dropped, and allocations are
// capped by limit_tiff_allocations. The address of `errors` becomes the handlers' user data, so
// `errors` must outlive any handle opened with these options. Returns null when the options
// themselves cannot be allocated.
TiffOptionsPtr reporting_to(TiffErrors& errors) {
    TiffOptionsPtr options(TIFFOpenOptionsAlloc());
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_tiff_error, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_tiff_warning, &errors);
    limit_tiff_allocations(options.get());
    return options;
}

// libtiff calls the file "TIFF" in its messages, whichever way it is read: the caller knows
// which file it is.
constexpr const char* TIFF_NAME = "TIFF";

// Opens libtiff over a MemoryStream, with mode "r" or "w". The stream and `errors` must both
// outlive the returned handle. A null result leaves the reason, if libtiff gave one, in `errors`.
TiffPtr open_tiff(MemoryStream& stream, const char* mode, TiffErrors& errors) {
    const TiffOptionsPtr options = reporting_to(errors);
    if (!options) return nullptr;
    return TiffPtr(TIFFClientOpenExt(TIFF_NAME, mode, &stream, stream_read, stream_write,
                                     stream_seek, stream_close, stream_size, stream_map,
                                     stream_unmap, options.get()));
}

// The same reporting and limits, but the file is reached through TiffFileSource::open rather than
// through the memory callbacks.
TiffPtr open_tiff(TiffFileSource& source, TiffErrors& errors) {
    const TiffOptionsPtr options = reporting_to(errors);
    if (!options) return nullptr;
    return source.open(TIFF_NAME, options.get());
}

// Returns libtiff's own first message when there is one, else the caller's generic text.
std::string reason(const TiffErrors& errors, const char* fallback) {
    return errors.first.empty() ? std::string(fallback) : errors.first;
}

// How the first directory's samples are stored, and whether they map directly onto Image.
struct SourceLayout {
    // The description passed to RowReceiver::begin; the pixels stay empty and the rows arrive
    // separately.
    Image image;  // every field but the pixels
    // Set only at the very end of describe, after every check has passed; false sends the picture
    // through libtiff's RGBA reader.
    bool direct = false;
    // The bits as stored, where image.bits is raised to 8 for 1-, 2- and 4-bit samples, which
    // unpack widens to a byte.
    std::uint16_t source_bits = 8;
    // True only for PLANARCONFIG_SEPARATE, where each sample has its own plane and its own strips
    // or tiles.
    bool planar_separate = false;
    bool invert = false;  // MinIsWhite grey
};

// Copies the text tags listed in CARRIED_TIFF_TAGS. Resolution is kept only when both X and Y are
// present, with the unit taken as given or defaulted. The ICC profile is kept only when non-empty.
// An orientation outside 1 to 8 becomes 1, top-left.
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

// The sample layouts that RowNormaliser can copy straight into the Image. For example, 16-bit grey
// is accepted as unsigned or signed but refused as float; 32-bit grey is accepted in any format;
// 64-bit grey only as float; bilevel or palette below 8 bits only without alpha.
bool bits_supported(ColourModel colour, std::uint16_t bits, SampleFormat format, Alpha alpha) {
    switch (colour) {
        case ColourModel::Bilevel:
            return bits == 1 && alpha == Alpha::None;
        case ColourModel::Grey:
            if (bits < 8) return (bits == 2 || bits == 4) && alpha == Alpha::None;
            if (bits == 8) return format == SampleFormat::Unsigned;
            if (bits == 16) return format != SampleFormat::Float;
            if (bits == 32) return true;
            return bits == 64 && format == SampleFormat::Float;
        case ColourModel::Palette:
            return format == SampleFormat::Unsigned &&
                   (bits == 8 || ((bits == 1 || bits == 2 || bits == 4) && alpha == Alpha::None));
        case ColourModel::Rgb:
        case ColourModel::Cmyk:
        case ColourModel::Lab:
            return format == SampleFormat::Unsigned && (bits == 8 || bits == 16);
    }
    return false;
}

// Dimensions and metadata are read first and kept whatever follows. Each later check that fails
// returns at once with direct still false, so the fields set so far remain and the RGBA path
// decides about the picture. For example, RGB with one unassociated alpha has 4 samples, 1 extra,
// and so 3 colour samples, which passes.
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

    // The defaults used for any of these tags that the file leaves out.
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
    // Read without a default: when the file has no photometric tag, the colour model is not
    // guessed and the direct path is refused.
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;

    layout.source_bits = bits;
    layout.planar_separate = planar == PLANARCONFIG_SEPARATE;
    image.samples = spp;
    // Sub-byte samples are widened to one byte each by unpack, so the Image always holds at least
    // 8 bits per sample.
    image.bits = bits < 8 ? 8 : bits;
    image.format = sample_format == SAMPLEFORMAT_INT      ? SampleFormat::Signed
                   : sample_format == SAMPLEFORMAT_IEEEFP ? SampleFormat::Float
                                                          : SampleFormat::Unsigned;
    // Any other SampleFormat value leaves direct false, once image.format has already been set to
    // Unsigned.
    if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_INT &&
        sample_format != SAMPLEFORMAT_IEEEFP) {
        return layout;
    }
    // At most one extra sample is accepted, and it must be alpha. Two or more extras, or extras
    // that take every sample (for example 1 sample with 1 extra), are refused.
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
            // Bilevel is only 1 bit with no extra sample. A 1-bit grey picture with alpha becomes
            // Grey, which bits_supported then refuses, since below 8 bits it accepts grey only at
            // 2 or 4 bits and without alpha.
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
            // Setting the JPEG colour mode to RGB makes the codec hand back RGB samples, which are
            // then taken as plain RGB below. If libtiff refuses the setting, the direct path is
            // refused too.
            if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return layout;
            image.colour = ColourModel::Rgb;
            expected_colour_samples = 3;
            break;
        case PHOTOMETRIC_SEPARATED: {
            std::uint16_t ink_set = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &ink_set);
            // Only the CMYK ink set maps onto ColourModel::Cmyk; any other ink set goes to the
            // RGBA path.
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
    // For example, RGB needs 3 colour samples, so an RGB picture with 1 sample, or with 4 samples
    // and no extra, is refused.
    if (colour_samples != expected_colour_samples) return layout;
    if (!bits_supported(image.colour, bits, image.format, image.alpha)) return layout;
    // RowNormaliser inverts only unsigned samples of at most 16 bits, so MinIsWhite in any other
    // format is refused.
    if (layout.invert && (image.format != SampleFormat::Unsigned || bits > 16)) return layout;
    // unpack reads only the first plane of each row.
    if (bits < 8 && layout.planar_separate && spp > 1) return layout;

    // The file's tables hold 2^bits entries each; they are copied into a fixed map of 3 × 256
    // entries (red at 0, green at 256, blue at 512), and the unused entries stay zero. For
    // example, a 4-bit palette fills entries 0 to 15 of each table. bits_supported has already
    // held bits to at most 8.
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

// Rounds up to whole bytes. For example, 10 pixels of 1 bit and 1 sample need 10 bits, which is 2
// bytes; 5 RGB pixels of 16 bits need 240 bits, which is 30 bytes.
std::uint64_t stored_row_bytes(std::uint64_t pixels, std::uint16_t bits, std::uint64_t samples) {
    return (pixels * bits * samples + 7) / 8;
}

// The bytes of one stored row of one plane.
std::uint64_t plane_row_bytes(const SourceLayout& layout) {
    // A separate plane carries a single sample per pixel; a contiguous plane carries all of them.
    const std::uint64_t samples_in_plane = layout.planar_separate ? 1 : layout.image.samples;
    return stored_row_bytes(layout.image.width, layout.source_bits, samples_in_plane);
}

// RowsPerStrip defaults to the whole height and is held between 1 and the height; larger values
// are allowed by TIFF and mean one strip. This needs a non-zero height, since std::clamp requires
// its low bound not to exceed its high bound; describe_first_picture refuses zero heights before
// any read.
std::uint32_t strip_rows(TIFF* tif, const Image& image) {
    std::uint32_t rows = image.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    return std::clamp<std::uint32_t>(rows, 1, image.height);
}

// Turns one stored row (all planes) into the Image layout.
class RowNormaliser {
public:
    // out_ holds exactly one Image row. The layout is held by reference, so it must outlive the
    // normaliser.
    explicit RowNormaliser(const SourceLayout& layout)
        : layout_(layout),
          out_(static_cast<std::size_t>(layout.image.width) * bytes_per_pixel(layout.image)) {}

    // The pointer returned stays valid only until the next call, because every row is written into
    // the same out_. For planar data the samples are interleaved again: with 16-bit RGB,
    // sample_bytes is 2 and pixel_bytes 6, so the plane 1 sample of pixel x lands at byte x*6 + 2.
    const std::uint8_t* normalise(const std::vector<const std::uint8_t*>& planes) {
        const Image& image = layout_.image;
        if (layout_.source_bits < 8) {
            unpack(planes[0]);
        } else if (planes.size() == 1) {
            // One plane of 8 or more bits is already in Image layout, so the row is copied as it
            // stands.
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
        // Sub-byte samples are inverted inside unpack, before they are scaled, so only wider
        // samples are inverted here.
        if (layout_.invert && layout_.source_bits >= 8) invert();
        return out_.data();
    }

private:
    // Samples are packed from the most significant bit down. For example, at 2 bits, x = 5 starts
    // at bit 10, that is byte 1 with a shift of 8 - 2 - 2 = 4. Grey values are then scaled to 0 to
    // 255, so 2 becomes 2 × 255 / 3 = 170. Palette indices are kept unscaled, because they select
    // colour map entries.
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

    // describe lets only unsigned samples of at most 16 bits be inverted, so the only widths that
    // reach this are 8 and 16. 16-bit values are handled in the machine's own byte order through
    // memcpy, which avoids unaligned access.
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

// Tiles and strips both fill a band of rows for each plane and then pass the band on, one
// normalised row at a time. receiver.begin comes before any row, and the rows arrive in order from
// 0 to height - 1.
std::string read_direct(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                        TiffErrors& errors) {
    const Image& image = layout.image;
    // A separate picture has one plane per sample; a contiguous one has a single plane carrying
    // every sample.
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
        if (tile_width == 0 || tile_length == 0) return "TIFF: tile size is zero";
        const std::uint64_t tile_row =
            stored_row_bytes(tile_width, layout.source_bits, samples_in_plane);
        // The bytes of one tile of one plane, which is what TIFFReadEncodedTile fills.
        const std::uint64_t tile_bytes = tile_row * tile_length;
        if (tile_bytes > MAX_PIXEL_BYTES) return "TIFF: tiles too large";
        std::vector<std::uint8_t> tile(tile_bytes);
        std::vector<std::vector<std::uint8_t>> band(
            planes, std::vector<std::uint8_t>(plane_row * tile_length));
        for (std::uint32_t y0 = 0; y0 < image.height; y0 += tile_length) {
            // The last band can be short. For example, a height of 100 with 64-row tiles gives a
            // second band of 36 rows.
            const std::uint32_t rows = std::min(tile_length, image.height - y0);
            for (std::size_t p = 0; p < planes; ++p) {
                for (std::uint32_t x0 = 0; x0 < image.width; x0 += tile_width) {
                    // The sample argument selects plane p's tile when the planes are separate.
                    const std::uint32_t index =
                        TIFFComputeTile(tif, x0, y0, 0, static_cast<std::uint16_t>(p));
                    if (TIFFReadEncodedTile(tif, index, tile.data(),
                                            static_cast<tmsize_t>(tile_bytes)) < 0) {
                        return reason(errors, "TIFF: cannot read tile");
                    }
                    // The tile's byte position within the band row. n clips the right edge. For
                    // example, with 8-bit grey, a width of 100 and 64-pixel tiles, the second tile
                    // starts at byte 64 and only 36 of its 64 bytes per row are copied.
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
                receiver.row(y0 + r, normaliser.normalise(row_planes));
            }
        }
        return {};
    }

    const std::uint32_t rows_per_strip = strip_rows(tif, image);
    // Rounds up. For example, a height of 100 with 30 rows per strip gives 4 strips, the last
    // holding 10 rows.
    const std::uint32_t strips_per_plane = (image.height + rows_per_strip - 1) / rows_per_strip;
    if (plane_row * rows_per_strip > MAX_PIXEL_BYTES) return "TIFF: strips too large";
    std::vector<std::vector<std::uint8_t>> band(
        planes, std::vector<std::uint8_t>(plane_row * rows_per_strip));
    for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
        const std::uint32_t y0 = s * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, image.height - y0);
        // Only the rows the strip really has, so the last, shorter strip is asked for less.
        const auto expected = static_cast<tmsize_t>(plane_row * rows);
        for (std::size_t p = 0; p < planes; ++p) {
            // Separate planes are stored one after another, so plane p's strip s comes after all
            // strips of the planes before it.
            const auto strip = static_cast<std::uint32_t>(p * strips_per_plane + s);
            const tmsize_t got = TIFFReadEncodedStrip(tif, strip, band[p].data(), expected);
            if (got < 0) return reason(errors, "TIFF: cannot read strip");
            // A strip that decodes to fewer bytes than its rows need is refused, rather than
            // passing on band bytes left over from the strip before it.
            if (got < expected)
                return "TIFF: strip " + std::to_string(strip) + " holds too little data";
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::size_t p = 0; p < planes; ++p) row_planes[p] = band[p].data() + r * plane_row;
            receiver.row(y0 + r, normaliser.normalise(row_planes));
        }
    }
    return {};
}

// Only for a file read from a mapping (see TiffFileSource): a picture whose strips are too large
// for one buffer, most often a compressed master in one single strip, is read a row at a time and
// the pages of the file read so far are given back as it goes.
std::string read_scanlines(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                           TiffErrors& errors, const TiffFileSource& source) {
    // wants_scanlines excludes separate pictures with more than one sample, so a single line
    // buffer serves as the only plane. The line must hold at least one full stored row for
    // RowNormaliser to read. Rows are asked for in order from 0, and the mapped pages are handed
    // back after rows ROWS_PER_RELEASE - 1, 2 × ROWS_PER_RELEASE - 1 and so on.
    const Image& image = layout.image;
    const tmsize_t line_size = TIFFScanlineSize(tif);
    if (line_size <= 0 || static_cast<std::uint64_t>(line_size) < plane_row_bytes(layout)) {
        return reason(errors, "TIFF: cannot read strip");
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
    const std::vector<const std::uint8_t*> planes{line.data()};
    RowNormaliser normaliser(layout);
    receiver.begin(image);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            return reason(errors, "TIFF: cannot read strip");
        }
        receiver.row(y, normaliser.normalise(planes));
        if (y % ROWS_PER_RELEASE == ROWS_PER_RELEASE - 1) source.release_pages();
    }
    return {};
}

// Whether the picture is read a row at a time. The planes of a separate picture follow one
// another in the file, and reading their rows side by side would decode each strip from its
// start again for every row, so such a picture keeps one buffer per plane.
bool wants_scanlines(TIFF* tif, const SourceLayout& layout) {
    // Only direct strip pictures qualify: tiled pictures and those going through the RGBA reader
    // never do.
    if (!layout.direct || TIFFIsTiled(tif)) return false;
    if (layout.planar_separate && layout.image.samples > 1) return false;
    // Row-at-a-time reading is chosen only when one strip's band would exceed MAX_STRIP_BUFFER. A
    // picture in one single strip has rows per strip equal to its height, so the whole picture is
    // measured.
    return plane_row_bytes(layout) * strip_rows(tif, layout.image) >
           static_cast<std::uint64_t>(MAX_STRIP_BUFFER);
}

// libtiff's RGBA reader state, ended when it was begun.
class RgbaReader {
public:
    RgbaReader() = default;
    // TIFFRGBAImageEnd runs only for a state that TIFFRGBAImageBegin really set up.
    ~RgbaReader() {
        if (begun_) TIFFRGBAImageEnd(&state_);
    }
    // Not copyable, so that one state cannot be ended twice.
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
    // Records whether Begin succeeded; read by the destructor.
    bool begun_ = false;
};

// Layouts without a direct mapping go through libtiff's RGBA reader, which hands back associated
// (premultiplied) alpha. It is asked for one strip (or one row of tiles) at a time, the unit it
// decodes anyway, so that its raster covers that band rather than the whole picture; a picture
// stored in one single strip still comes in one band, as libtiff decodes that strip whole.
std::string read_via_rgba(TIFF* tif, SourceLayout layout, RowReceiver& receiver,
                          TiffErrors& errors) {
    // The RGBA functions write their reason into this buffer, which is zeroed so that it reads as
    // empty if nothing is written.
    char message[1024] = {};
    if (TIFFRGBAImageOK(tif, message) != 1) return std::string("TIFF: ") + message;
    Image& image = layout.image;
    // Checked against the whole picture in 8-bit RGBA, although only one band is held at a time.
    // For example, 40000 × 30000 × 4 = 4.8 billion bytes, which is over the 4 GiB limit and is
    // refused.
    if (std::uint64_t{image.width} * image.height * 4 > MAX_PIXEL_BYTES) {
        return "TIFF: picture too large to hold in memory";
    }
    // A band is one strip, or one row of tiles for a tiled picture, held between 1 and the height.
    std::uint32_t band_rows = strip_rows(tif, image);
    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_length = 0;
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        band_rows = std::clamp<std::uint32_t>(tile_length, 1, image.height);
    }
    RgbaReader reader;
    if (!reader.begin(tif, message)) return std::string("TIFF: ") + message;
    TIFFRGBAImage& rgba = reader.state();
    // Asking for the file's own orientation keeps the rows in stored order, like the direct path.
    rgba.req_orientation = image.orientation;
    // One 32-bit RGBA value per pixel, for one band.
    std::vector<std::uint32_t> raster(std::size_t{image.width} * band_rows);

    // The picture is described again as what this path hands on: 8-bit unsigned RGB, plus an alpha
    // sample when there is one. Any alpha is marked associated, because the reader returns it
    // premultiplied. There is no palette any more.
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
        // Selects the first picture row that TIFFRGBAImageGet fills.
        rgba.row_offset = static_cast<int>(y0);
        if (TIFFRGBAImageGet(&rgba, raster.data(), image.width, rows) != 1) {
            return reason(errors, "TIFF: cannot decode picture");
        }
        // Each raster value packs four channels, which TIFFGetR, TIFFGetG, TIFFGetB and TIFFGetA
        // take apart into the Image's interleaved samples.
        for (std::uint32_t r = 0; r < rows; ++r) {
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
    // The page count is the number of directories, with at least 1. The checks run in order: empty
    // picture, tiff_decode_refusal, then size. Only the first picture's layout is described.
    const auto pages = static_cast<int>(TIFFNumberOfDirectories(tif));
    layout = describe(tif);
    layout.image.page_count = std::max(pages, 1);
    const Image& image = layout.image;
    if (image.width == 0 || image.height == 0) return "TIFF: picture has no pixels";
    if (auto refusal = tiff_decode_refusal(tif)) return "TIFF: " + *refusal;
    // Measured on the Image layout that is handed on. For example, a 20000 × 20000 picture in
    // 16-bit RGB, at 6 bytes per pixel, is 2.4 billion bytes and passes.
    if (std::uint64_t{image.width} * image.height * bytes_per_pixel(image) > MAX_PIXEL_BYTES) {
        return "TIFF: picture too large to hold in memory";
    }
    return {};
}

// Direct layouts are copied as stored; any other layout is converted by libtiff's RGBA reader.
std::string read_picture(TIFF* tif, const SourceLayout& layout, RowReceiver& receiver,
                         TiffErrors& errors) {
    return layout.direct ? read_direct(tif, layout, receiver, errors)
                         : read_via_rgba(tif, layout, receiver, errors);
}

// libtiff on a file, with the first picture described; `error` says why it cannot be decoded.
struct OpenFile {
    TiffFileSource source;
    TiffErrors errors;
    TiffPtr tif;  // after source and errors, so that it is closed first
    SourceLayout layout;
    // Empty when the file is open and its first picture can be decoded; layout is meaningful only
    // then.
    std::string error;

    // Stops at the first failure and records why, so tif can stay null and layout stay default.
    OpenFile(const std::filesystem::path& path, TiffFileSource::Mapping mapping)
        : source(path, mapping) {
        if (!source.is_open()) {
            error = source.error() + ": " + path.string();
            return;
        }
        tif = open_tiff(source, errors);
        if (!tif) {
            error = reason(errors, "TIFF: cannot open file");
            return;
        }
        error = describe_first_picture(tif.get(), layout);
    }
};

}  // namespace

// Decodes the first picture of a TIFF held in memory. `bytes` must outlive the call, since the
// stream only views it. All stored rows go to the receiver, or the reason for failing is returned.
std::string read_tiff(std::string_view bytes, RowReceiver& receiver) {
    TiffErrors errors;
    MemoryStream stream;
    stream.source = bytes;
    const TiffPtr tif = open_tiff(stream, "r", errors);
    if (!tif) return reason(errors, "TIFF: cannot open file");
    SourceLayout layout;
    std::string error = describe_first_picture(tif.get(), layout);
    if (!error.empty()) return error;
    return read_picture(tif.get(), layout, receiver, errors);
}

// The file is opened twice only when a one-row-at-a-time read is needed.
std::string read_tiff_file(const std::filesystem::path& path, RowReceiver& receiver) {
    {
        // This scope closes the unmapped file, so that it is closed before the mapped one is
        // opened.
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
    // Describing the picture a second time leads to the same layout, since it is the same file.
    return read_scanlines(mapped.tif.get(), mapped.layout, receiver, mapped.errors, mapped.source);
}

}  // namespace image_io_detail

namespace {

using image_io_detail::MemoryStream;
using image_io_detail::TiffErrors;

// Both bilevel and grey are written as MinIsBlack, so a written grey picture is never inverted.
// The last return is reached only if the colour holds a value outside its listed cases.
std::uint16_t photometric_of(const Image& image) {
    switch (image.colour) {
        case ColourModel::Bilevel:
        case ColourModel::Grey:
            return PHOTOMETRIC_MINISBLACK;
        case ColourModel::Palette:
            return PHOTOMETRIC_PALETTE;
        case ColourModel::Rgb:
            return PHOTOMETRIC_RGB;
        case ColourModel::Cmyk:
            return PHOTOMETRIC_SEPARATED;
        case ColourModel::Lab:
            return PHOTOMETRIC_CIELAB;
    }
    return PHOTOMETRIC_MINISBLACK;
}

// Horizontal differencing shrinks continuous-tone 8- and 16-bit data; it does nothing useful
// for palette indices, bilevel or float samples.
bool wants_predictor(const Image& image) {
    // Applied only to 8- and 16-bit unsigned colour or grey samples.
    return image.format == SampleFormat::Unsigned && (image.bits == 8 || image.bits == 16) &&
           image.colour != ColourModel::Palette && image.colour != ColourModel::Bilevel;
}

// Each step runs only while every earlier one succeeded, so the first refusal ends the setup.
// Bilevel is written at 1 bit per sample, and every picture is written contiguous and
// LZW-compressed.
bool set_fields(TIFF* tif, const Image& image) {
    const bool bilevel = image.colour == ColourModel::Bilevel;
    const std::uint16_t format = image.format == SampleFormat::Signed  ? SAMPLEFORMAT_INT
                                 : image.format == SampleFormat::Float ? SAMPLEFORMAT_IEEEFP
                                                                       : SAMPLEFORMAT_UINT;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : image.bits) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.samples) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric_of(image)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1;
    if (ok && wants_predictor(image)) {
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
    }
    if (ok && image.alpha != Alpha::None) {
        const std::uint16_t type =
            image.alpha == Alpha::Associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &type) == 1;
    }
    if (ok && image.colour == ColourModel::Palette) {
        // A palette must carry all 3 × 256 entries. This refusal sets no libtiff error, so the
        // caller reports its own text.
        if (image.colour_map.size() != 3 * 256) return false;
        // TIFFSetField takes the three tables as non-const pointers, so the const must be cast
        // away.
        auto* map = const_cast<std::uint16_t*>(image.colour_map.data());
        ok = TIFFSetField(tif, TIFFTAG_COLORMAP, map, map + 256, map + 512) == 1;
    }
    if (ok && image.colour == ColourModel::Cmyk) {
        ok = TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK) == 1;
    }
    for (const TiffTextTag& tag : image.text_tags) {
        if (!ok) break;
        ok = TIFFSetField(tif, tag.tag, tag.value.c_str()) == 1;
    }
    if (ok && image.resolution) {
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, image.resolution->x) == 1 &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, image.resolution->y) == 1 &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, image.resolution->unit) == 1;
    }
    // The profile is written only when icc_profile_fits accepts it for this picture; one it
    // refuses is left out silently, without failing the write.
    if (ok && !image.icc_profile.empty() && icc_profile_fits(image.icc_profile, image)) {
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE,
                          static_cast<std::uint32_t>(image.icc_profile.size()),
                          image.icc_profile.data()) == 1;
    }
    // Rows per strip comes last, after the fields that set the row size; 0 lets libtiff choose the
    // strip size.
    return ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) == 1;
}

}  // namespace

// Produces an LZW TIFF of the whole picture in memory. It fails with a reason if the pixel count
// does not match, or if any tag, row, directory or close step fails.
EncodeResult encode_tiff_lzw(const Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * bytes_per_pixel(image);
    // The pixels must be exactly height rows of Image layout. For example, 10 × 10 8-bit RGB needs
    // 30-byte rows and 300 bytes in all.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != row_bytes * image.height) {
        return {std::nullopt, "TIFF: picture has no pixels"};
    }
    TiffErrors errors;
    MemoryStream stream;
    stream.writable = true;
    TiffPtr tif = image_io_detail::open_tiff(stream, "w", errors);
    if (!tif) return {std::nullopt, image_io_detail::reason(errors, "TIFF: cannot start file")};
    if (!set_fields(tif.get(), image)) {
        return {std::nullopt, image_io_detail::reason(errors, "TIFF: cannot set tags")};
    }
    const bool bilevel = image.colour == ColourModel::Bilevel;
    // libtiff's predictor rewrites the row it is given, so every row goes through a scratch copy.
    std::vector<std::uint8_t> scratch(bilevel ? (image.width + 7) / 8 : row_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * row_bytes;
        if (bilevel) {
            // Cleared for each row, because bits are only ever ORed in.
            std::fill(scratch.begin(), scratch.end(), 0);
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // Samples of 128 and above become 1 (black under MinIsBlack); bits are packed from
                // the most significant bit down. For example, x = 9 sets 0x40 in byte 1.
                if (row[x] >= 128) scratch[x / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
            }
        } else {
            std::memcpy(scratch.data(), row, row_bytes);
        }
        if (TIFFWriteScanline(tif.get(), scratch.data(), y, 0) != 1) {
            return {std::nullopt, image_io_detail::reason(errors, "TIFF: cannot write row")};
        }
    }
    if (TIFFWriteDirectory(tif.get()) != 1) {
        return {std::nullopt, image_io_detail::reason(errors, "TIFF: cannot write directory")};
    }
    // Closing the handle completes the file in the sink; an error raised while closing still lands
    // in errors.first and is checked next.
    tif.reset();
    if (!errors.first.empty()) return {std::nullopt, errors.first};
    // The sink is moved out, and the empty text marks success.
    return {std::move(stream.sink), {}};
}

}  // namespace tollbeck
