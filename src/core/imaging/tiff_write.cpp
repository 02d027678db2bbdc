// Writing TIFF through libtiff: the LZW writer behind the repair. It produces the whole file as
// bytes, so that a caller can check its size before anything reaches the disk.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/imaging/image.h"
#include "core/imaging/tiff_shared.h"

namespace tollbeck {
namespace {

// libtiff's client I/O over a byte buffer: read-only over the source's bytes, or growing as the
// writer appends.
struct MemoryStream {
    // Read mode uses these bytes; the caller keeps them alive for as long as libtiff holds the
    // handle.
    std::string_view source;
    std::string sink;
    bool writable = false;
    // May point past the end after a seek: a read there returns 0 and a write grows the sink to
    // reach it.
    std::uint64_t pos = 0;

    // While writing, read, seek and size see the bytes written so far, because libtiff reads back
    // what it wrote.
    [[nodiscard]] std::string_view contents() const {
        return writable ? std::string_view(sink) : source;
    }
};

MemoryStream& stream_of(thandle_t handle) { return *static_cast<MemoryStream*>(handle); }

tmsize_t stream_read(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryStream& s = stream_of(handle);
    const std::string_view data = s.contents();
    // A non-positive request or a position at or past the end gives 0, which libtiff takes as end
    // of file.
    if (size <= 0 || s.pos >= data.size()) return 0;
    const std::size_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), data.size() - s.pos);
    std::memcpy(buffer, data.data() + s.pos, n);
    s.pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t stream_write(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryStream& s = stream_of(handle);
    // Returns libtiff's failure value for a read-only stream or a negative size.
    if (!s.writable || size < 0) return -1;
    const auto n = static_cast<std::size_t>(size);
    // resize zero-fills any gap left by seeking past the end before the copy lands there. For
    // example, with pos 10 on a 4-byte sink, writing 2 bytes grows the sink to 12 with bytes 4 to
    // 9 zero.
    if (s.pos + n > s.sink.size()) s.sink.resize(s.pos + n);
    std::memcpy(s.sink.data() + s.pos, buffer, n);
    s.pos += n;
    return size;
}

toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
    MemoryStream& s = stream_of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s.pos;
    if (whence == SEEK_END) base = s.contents().size();
    // libtiff passes negative offsets for SEEK_CUR and SEEK_END as wrapped unsigned values.
    s.pos = base + offset;
    return s.pos;
}

int stream_close(thandle_t) { return 0; }

toff_t stream_size(thandle_t handle) { return stream_of(handle).contents().size(); }

// Reading maps the source bytes directly, so that strips are decoded without another copy.
int stream_map(thandle_t handle, void** base, toff_t* size) {
    MemoryStream& s = stream_of(handle);
    // The growing sink can move when it is resized, so while writing, mapping is refused and
    // libtiff goes through read and seek.
    if (s.writable) return 0;
    *base = const_cast<char*>(s.source.data());
    *size = s.source.size();
    return 1;
}

void stream_unmap(thandle_t, void*, toff_t) {}

std::string failure(const TiffMessages& messages, const char* fallback) {
    return "TIFF: " + messages.error_or(fallback);
}

TiffPtr open_for_writing(MemoryStream& stream, TiffMessages& messages) {
    const TiffOptionsPtr options = reporting_to(messages, "TIFF");
    // If no options can be made, the caller reports the "cannot start file" fallback.
    if (!options) return nullptr;
    return TiffPtr(TIFFClientOpenExt("TIFF", "w", &stream, stream_read, stream_write, stream_seek,
                                     stream_close, stream_size, stream_map, stream_unmap,
                                     options.get()));
}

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
    // Only reached for a colour value outside the enumerators handled above.
    return PHOTOMETRIC_MINISBLACK;
}

// Horizontal differencing shrinks continuous-tone 8- and 16-bit data; it does nothing useful
// for palette indices, bilevel or float samples.
bool wants_predictor(const Image& image) {
    return image.format == SampleFormat::Unsigned && (image.bits == 8 || image.bits == 16) &&
           image.colour != ColourModel::Palette && image.colour != ColourModel::Bilevel;
}

bool set_fields(TIFF* tif, const Image& image) {
    const bool bilevel = image.colour == ColourModel::Bilevel;
    // Unsigned, and any other format, is written as unsigned integers.
    const std::uint16_t format = image.format == SampleFormat::Signed  ? SAMPLEFORMAT_INT
                                 : image.format == SampleFormat::Float ? SAMPLEFORMAT_IEEEFP
                                                                       : SAMPLEFORMAT_UINT;
    // A bilevel picture is stored at 1 bit per sample whatever image.bits says, which matches the
    // packing in encode_tiff_lzw.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : image.bits) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.samples) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric_of(image)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, image.orientation) == 1 &&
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
        // A palette needs exactly 256 red, then 256 green, then 256 blue entries. Any other size
        // fails without a libtiff message, so the caller reports "cannot set tags".
        if (image.colour_map.size() != 3 * 256) return false;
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
    // A profile that icc_profile_fits rejects is left out, and writing goes on without it.
    if (ok && !image.icc_profile.empty() && icc_profile_fits(image.icc_profile, image)) {
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE,
                          static_cast<std::uint32_t>(image.icc_profile.size()),
                          image.icc_profile.data()) == 1;
    }
    // Set last, because TIFFDefaultStripSize works from the width, sample layout and compression
    // already set.
    return ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) == 1;
}

}  // namespace

EncodeResult encode_tiff_lzw(const Image& image) {
    // Bytes per unpacked row: for example, a width of 4 at 3 bytes per pixel gives 12.
    const std::size_t row_bytes = std::size_t{image.width} * bytes_per_pixel(image);
    // The pixels must hold exactly height rows: a 4×2 picture at 3 bytes per pixel needs 24 bytes,
    // and any other count is refused.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != row_bytes * image.height) {
        return {std::nullopt, "TIFF: picture has no pixels"};
    }
    TiffMessages errors;
    MemoryStream stream;
    stream.writable = true;
    TiffPtr tif = open_for_writing(stream, errors);
    if (!tif) return {std::nullopt, failure(errors, "cannot start file")};
    if (!set_fields(tif.get(), image)) return {std::nullopt, failure(errors, "cannot set tags")};
    const bool bilevel = image.colour == ColourModel::Bilevel;
    // libtiff's predictor rewrites the row it is given, so every row goes through a scratch copy.
    std::vector<std::uint8_t> scratch(bilevel ? (image.width + 7) / 8 : row_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * row_bytes;
        if (bilevel) {
            // Cleared for each row because the packing loop below only sets bits.
            std::fill(scratch.begin(), scratch.end(), 0);
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // A sample of 128 or more becomes a set bit, most significant bit first. For
                // example, x = 9 sets scratch[1] |= 0x80 >> 1 = 0x40.
                if (row[x] >= 128) scratch[x / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
            }
        } else {
            std::memcpy(scratch.data(), row, row_bytes);
        }
        // Rows are handed over in increasing order, which compressed scanline writing needs.
        if (TIFFWriteScanline(tif.get(), scratch.data(), y, 0) != 1) {
            return {std::nullopt, failure(errors, "cannot write row")};
        }
    }
    if (TIFFWriteDirectory(tif.get()) != 1) {
        return {std::nullopt, failure(errors, "cannot write directory")};
    }
    // Closing runs libtiff's final flush through stream_write. An error raised there only shows up
    // in errors afterwards, so the check comes after the reset.
    tif.reset();
    if (errors.has_error) return {std::nullopt, failure(errors, "")};
    // The sink holds the complete file only now that the handle is closed.
    return {std::move(stream.sink), {}};
}

}  // namespace tollbeck
