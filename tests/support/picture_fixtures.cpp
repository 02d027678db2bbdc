/*
 * Builds TIFF and JPEG pictures with chosen pixels and metadata, reads tags back from written
 * TIFFs, and damages a TIFF on purpose. The two picture writers copy the caller's pixels row by
 * row into libtiff or libjpeg, while the textured writer encodes seeded noise into memory and then
 * saves it with write_file. The EXIF and ICC builders produce byte strings that feed the writers'
 * app1 and icc_profile inputs. The tag readers reopen a file and look only at its first directory,
 * and the strip patcher edits an existing little-endian TIFF in place.
 */
#include "support/picture_fixtures.h"

#include "support/temp_dir.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <random>
#include <memory>
#include <stdexcept>

namespace tollbeck::testing {
namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Each reader reopens the file, so it sees the first directory only.
TiffPtr open_tiff(const std::filesystem::path& path, const char* mode) {
    TiffPtr tif(TIFFOpen(path.c_str(), mode));
    if (!tif) throw std::runtime_error("libtiff cannot open " + path.string());
    return tif;
}

// Low byte first, e.g. 42 becomes the bytes 0x2A, 0x00.
void append_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Low half first, e.g. 8 becomes 08 00 00 00.
void append_u32(std::string& out, std::uint32_t v) {
    append_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    append_u16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

void write_tiff_picture(const std::filesystem::path& path, const TiffPicture& f) {
    TiffPtr tif = open_tiff(path, "w");
    // Rows are rounded up to whole bytes, e.g. 2 RGB pixels at 8 bits take 6 bytes, and 10 one-bit
    // pixels take (10 + 7) / 8 = 2 bytes; the size check runs before anything is written.
    const std::size_t row_bytes = (std::size_t{f.width} * f.samples * f.bits + 7) / 8;
    if (f.pixels.size() != row_bytes * f.height) throw std::runtime_error("fixture pixel count");
    // Every page repeats the same tags and pixels; setter results go unchecked here, so only
    // scanline and directory writes throw.
    for (int page = 0; page < f.pages; ++page) {
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, f.height);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, f.samples);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, f.bits);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, f.photometric);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, f.sample_format);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The whole image is written as one strip.
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, f.height);
        if (f.extra) {
            // ExtraSamples takes a count and a pointer to an array, hence the local copy of a
            // single value.
            const std::uint16_t type = *f.extra;
            TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, &type);
        }
        if (f.orientation) TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, *f.orientation);
        for (const auto& [tag, value] : f.text_tags) TIFFSetField(tif.get(), tag, value.c_str());
        if (f.resolution) {
            TIFFSetField(tif.get(), TIFFTAG_XRESOLUTION, f.resolution->first);
            TIFFSetField(tif.get(), TIFFTAG_YRESOLUTION, f.resolution->second);
            TIFFSetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        if (!f.icc_profile.empty()) {
            TIFFSetField(tif.get(), TIFFTAG_ICCPROFILE,
                         static_cast<std::uint32_t>(f.icc_profile.size()), f.icc_profile.data());
        }
        std::vector<std::uint8_t> row(row_bytes);
        for (std::uint32_t y = 0; y < f.height; ++y) {
            std::memcpy(row.data(), f.pixels.data() + y * row_bytes, row_bytes);
            // Rows go in top to bottom because the single strip is written sequentially; anything
            // other than 1 is a failure.
            if (TIFFWriteScanline(tif.get(), row.data(), y, 0) != 1) {
                throw std::runtime_error("libtiff cannot write " + path.string());
            }
        }
        if (TIFFWriteDirectory(tif.get()) != 1) throw std::runtime_error("libtiff directory");
    }
}

// Each of the height rows takes width × samples bytes from pixels, e.g. a 2 × 1 RGB picture reads
// 6 bytes.
void write_jpeg_picture(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height, int samples, const std::vector<std::uint8_t>& pixels,
                        const std::string& app1) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);  // fixtures are well-formed: libjpeg's exit is fine here
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = samples;
    cinfo.in_color_space = samples == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only after jpeg_start_compress and before the first scanline,
    // which is why the APP1 segment is written here.
    if (!app1.empty()) {
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                          static_cast<unsigned int>(app1.size()));
    }
    std::vector<JSAMPLE> row(std::size_t{width} * static_cast<std::size_t>(samples));
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(row.data(), pixels.data() + y * row.size(), row.size());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
}

// Offsets inside the block count from the "II" byte-order mark, not from the "Exif" prefix.
std::string exif_block_with_orientation(std::uint16_t orientation) {
    std::string out("Exif\0\0", 6);
    out += "II";
    append_u16(out, 42);
    append_u32(out, 8);    // first directory right after the header
    append_u16(out, 2);    // two entries
    append_u16(out, 271);  // Make, ASCII, 5 bytes stored after the directory
    append_u16(out, 2);
    append_u32(out, 5);
    // Five bytes do not fit in the four-byte value field, so the text goes after the 8-byte
    // header, the 2-byte count, two 12-byte entries and the 4-byte link: 8 + 2 + 24 + 4 = 38.
    append_u32(out, 8 + 2 + 2 * 12 + 4);
    append_u16(out, 274);  // Orientation, SHORT, 1 value
    append_u16(out, 3);
    append_u32(out, 1);
    // A single SHORT sits in the first half of the four-byte value field, and the zero pads the
    // rest.
    append_u16(out, orientation);
    append_u16(out, 0);
    append_u32(out, 0);  // no next directory
    out += std::string("Test\0", 5);
    return out;
}

std::string icc_profile_for(const std::string& colour_space) {
    // Header fields sit at fixed ICC offsets: size at 0, version at 8, class at 12, data colour
    // space at 16 and the acsp signature at 36. colour_space must be exactly four characters, or
    // the replace changes the header's length.
    std::string profile(128, '\0');
    // Version 2.1 display profile: ExifTool copies only a profile with a known class.
    profile.replace(8, 4, std::string("\x02\x10\x00\x00", 4));
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, colour_space);
    profile.replace(36, 4, "acsp");
    profile += "tollbeck-test-profile-tail";
    // The size is taken after the tail is appended: 128 + 26 = 154, stored big-endian as 00 00 00
    // 9A.
    const auto size = static_cast<std::uint32_t>(profile.size());
    for (int i = 0; i < 4; ++i)
        profile[static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
    return profile;
}

std::optional<std::string> tiff_text_tag(const std::filesystem::path& path, std::uint32_t tag) {
    TiffPtr tif = open_tiff(path, "r");
    const char* value = nullptr;
    // ASCII tags come back as a char pointer into libtiff's storage, so the text is copied into a
    // std::string before the handle closes.
    if (TIFFGetField(tif.get(), tag, &value) != 1 || !value) return std::nullopt;
    return std::string(value);
}

bool tiff_has_tag(const std::filesystem::path& path, std::uint32_t tag) {
    TiffPtr tif = open_tiff(path, "r");
    // TIFFVGetField would need the tag's value layout; the field-set bit needs none.
    const TIFFField* field = TIFFFieldWithTag(tif.get(), tag);
    // libtiff returns no field for a tag it does not know, and such a tag counts as absent.
    if (!field) return false;
    // Each branch passes TIFFGetField the argument layout its tag needs: a SHORT for orientation
    // and resolution unit, a count and pointer for the ICC profile, a float for resolutions, and a
    // text pointer for everything else.
    std::uint32_t count = 0;
    void* data = nullptr;
    std::uint16_t short_value = 0;
    if (tag == TIFFTAG_ORIENTATION || tag == TIFFTAG_RESOLUTIONUNIT) {
        return TIFFGetField(tif.get(), tag, &short_value) == 1;
    }
    if (tag == TIFFTAG_ICCPROFILE) return TIFFGetField(tif.get(), tag, &count, &data) == 1;
    float f = 0;
    if (tag == TIFFTAG_XRESOLUTION || tag == TIFFTAG_YRESOLUTION) {
        return TIFFGetField(tif.get(), tag, &f) == 1;
    }
    const char* text = nullptr;
    return TIFFGetField(tif.get(), tag, &text) == 1;
}

std::uint16_t tiff_u16_tag(const std::filesystem::path& path, std::uint32_t tag) {
    TiffPtr tif = open_tiff(path, "r");
    std::uint16_t value = 0;
    // A missing tag throws rather than returning 0, so a test cannot mistake absence for a zero
    // value.
    if (TIFFGetField(tif.get(), tag, &value) != 1) throw std::runtime_error("tag absent");
    return value;
}

std::string write_textured_jpeg(const std::filesystem::path& path, const TexturedJpeg& source) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // jpeg_mem_dest allocates the output buffer and sets out and out_size when compression
    // finishes; the bytes are copied out before the buffer is freed.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = source.width;
    cinfo.image_height = source.height;
    cinfo.input_components = source.components;
    cinfo.in_color_space = source.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    // These assignments come after jpeg_set_defaults, which would otherwise overwrite them; 1
    // samples the first component at the chroma rate, and 2 halves chroma in each direction.
    cinfo.comp_info[0].h_samp_factor = source.luma_sampling;
    cinfo.comp_info[0].v_samp_factor = source.luma_sampling;
    cinfo.arith_code = source.arithmetic ? TRUE : FALSE;
    cinfo.optimize_coding = source.optimised ? TRUE : FALSE;
    cinfo.restart_in_rows = source.restart_rows;
    // Switching to progressive mode has to happen after the defaults and before
    // jpeg_start_compress.
    if (source.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // The seed comes from the size, e.g. 160 × 120 gives 5080; std::mt19937's sequence is fixed by
    // the standard, so the same settings give the same bytes on every run.
    std::mt19937 noise(source.width * 31 + source.height);
    std::vector<unsigned char> row(std::size_t{source.width} * source.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint32_t y = cinfo.next_scanline;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Values wrap modulo 256, e.g. i = 100 and y = 2 give 310 plus noise before the cast.
            row[i] = static_cast<unsigned char>(i * 3 + y * 5 + noise() % 96);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(out), out_size);
    std::free(out);
    write_file(path, bytes);
    return bytes;
}

void point_strips_past_the_end(const std::filesystem::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto u16_at = [&](std::uint32_t offset) {
        std::uint8_t b[2] = {};
        file.seekg(offset);
        file.read(reinterpret_cast<char*>(b), 2);
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    };
    const auto u32_at = [&](std::uint32_t offset) {
        return static_cast<std::uint32_t>(u16_at(offset) | u16_at(offset + 2) << 16);
    };
    if (u16_at(0) != 0x4949) throw std::runtime_error("not a little-endian TIFF");
    // The header is "II", then 42, then the first directory's offset at byte 4; each directory
    // holds a 2-byte entry count followed by 12-byte entries.
    const std::uint32_t directory = u32_at(4);
    const std::uint16_t entries = u16_at(directory);
    for (std::uint16_t i = 0; i < entries; ++i) {
        const std::uint32_t entry = directory + 2 + 12U * i;
        if (u16_at(entry) != TIFFTAG_STRIPOFFSETS) continue;
        // Only a single strip keeps its offset inline in the value field at entry + 8; with more
        // strips, that field would point to an array.
        if (u32_at(entry + 4) != 1) throw std::runtime_error("more than one strip");
        const std::uint8_t far[4] = {0x00, 0x00, 0x00, 0x40};  // 1 GiB in
        file.seekp(entry + 8);
        file.write(reinterpret_cast<const char*>(far), 4);
        if (!file) throw std::runtime_error("cannot patch the TIFF");
        return;
    }
    throw std::runtime_error("no StripOffsets tag");
}

}  // namespace tollbeck::testing
