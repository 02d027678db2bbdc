/*
 * Builds small files, from a few bytes to a few kilobytes, whose headers claim vast pixel sizes,
 * sample counts, page counts, nesting depths or directory chains, in JPEG, TIFF, PNG, GIF and PDF.
 * Byte writers for both endians feed the format builders. tiff_with and pdf_of lay out the
 * containers that the claiming functions fill with their entries and objects, and hostile_files()
 * gathers the results with a file name and a description each. Several byte strings appear under
 * more than one extension, including ones that do not match their format.
 */
#include "support/hostile_files.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace tollbeck::testing {
namespace {

void put16be(std::string& out, std::size_t at, std::uint16_t value) {
    // Overwrites two bytes in place, high byte first; the string must already reach index at + 1.
    out[at] = static_cast<char>(value >> 8);
    out[at + 1] = static_cast<char>(value & 0xFF);
}

void append32be(std::string& out, std::uint32_t value) {
    // Highest byte first: 0x01020304 appends 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append16le(std::string& out, std::uint16_t value) {
    // Low byte first: 0x0102 appends 02 01.
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void append32le(std::string& out, std::uint32_t value) {
    // Lowest byte first: 0x01020304 appends 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// A real 16 × 16 colour JPEG whose frame header is then made to claim width × height: its scan
// data covers a corner of the claimed picture at most.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates and grows the output buffer itself. The result is copied into a
    // string further down and then released with free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::array<unsigned char, 16 * 3> row{};
    // Every row is the same gradient of byte x times 5, at most 235 for the 48th byte, so the data
    // is valid and tiny.
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x * 5);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);

    const char sof = progressive ? '\xC2' : '\xC0';
    // Starts at 2 to pass the start marker. The bound keeps every byte up to i + 8, the last one
    // written, inside the string.
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == '\xFF' && bytes[i + 1] == sof) {
            // A frame header follows its marker with a 2-byte length and a 1-byte precision, so
            // height sits at marker + 5 and width at marker + 7.
            put16be(bytes, i + 5, height);
            put16be(bytes, i + 7, width);
            return bytes;
        }
    }
    // Reached only if libjpeg's output holds no marker of the expected frame type.
    throw std::runtime_error("no frame header in the JPEG libjpeg wrote");
}

struct TiffEntry {
    std::uint16_t tag;
    // The type decides whether the single value is written as 2 bytes or 4.
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t value;
};

// A little-endian classic TIFF: header, `data` at offset 8, then one directory of `entries`
// (which must come sorted by tag) with single values.
std::string tiff_with(const std::vector<TiffEntry>& entries, std::string_view data) {
    std::string out = "II";
    append16le(out, 42);
    // The directory follows the 8-byte header and `data`; with the 11 LZW bytes it starts at
    // offset 19.
    append32le(out, static_cast<std::uint32_t>(8 + data.size()));
    out.append(data);
    append16le(out, static_cast<std::uint16_t>(entries.size()));
    for (const TiffEntry& e : entries) {
        append16le(out, e.tag);
        append16le(out, e.type);
        append32le(out, 1);
        // A SHORT is padded to the 4-byte value field with a zero short.
        if (e.type == 3) {
            append16le(out, static_cast<std::uint16_t>(e.value));
            append16le(out, 0);
        } else {
            append32le(out, e.value);
        }
    }
    // A next-directory offset of 0 ends the file after this single directory.
    append32le(out, 0);
    return out;
}

constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;

// Strips: width, height, samples, bits, compression, one strip of `data` at offset 8.
std::string tiff_strips(std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                        std::uint16_t bits, std::uint16_t compression, std::string_view data) {
    const std::uint16_t photometric = samples == 3 ? 2 : 1;
    // Rows per strip equals the height, so the whole claimed picture is said to lie in one strip
    // of data.size() bytes at offset 8. Compression is the caller's: 5 with LZW_DATA, 1 for the
    // uncompressed entry.
    return tiff_with({{256, LONG, width},
                      {257, LONG, height},
                      {258, SHORT, bits},
                      {259, SHORT, compression},
                      {262, SHORT, photometric},
                      {273, LONG, 8},
                      {277, SHORT, samples},
                      {278, LONG, height},
                      {279, LONG, static_cast<std::uint32_t>(data.size())}},
                     data);
}

std::string tiff_tiles(std::uint32_t width, std::uint32_t height, std::uint32_t tile,
                       std::string_view data) {
    // Only one tile offset, 8, and one byte count are given for square tiles of `tile` pixels. At
    // the claimed sizes that covers far less than the picture: 60000 pixels in 256-pixel tiles
    // makes 235 tiles across.
    return tiff_with({{256, LONG, width},
                      {257, LONG, height},
                      {258, SHORT, 8},
                      {259, SHORT, 5},
                      {262, SHORT, 2},
                      {277, SHORT, 3},
                      {322, LONG, tile},
                      {323, LONG, tile},
                      {324, LONG, 8},
                      {325, LONG, static_cast<std::uint32_t>(data.size())}},
                     data);
}

// A few bytes of LZW data: the clear code, a run of zeros, then the end code.
const std::string LZW_DATA("\x80\x00\x20\x30\x38\x1E\x0D\x08\x04\x81\x01", 11);

void append_png_chunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data only, while the CRC covers type and data together, computed by
    // zlib's crc32 from 0.
    append32be(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    append32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
}

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    // The 8-byte PNG signature, its length given because it holds control characters.
    std::string out("\x89PNG\r\n\x1A\n", 8);
    std::string header;
    append32be(header, width);
    append32be(header, height);
    header.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
    append_png_chunk(out, "IHDR", header);
    // 4096 zero bytes stand in for the scanlines, far fewer than a picture of width × height
    // needs.
    std::array<Bytef, 4096> raw{};
    std::array<Bytef, 512> packed{};
    uLongf packed_size = packed.size();
    // packed_size starts as the buffer's capacity and comes back holding the compressed length.
    compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9);
    append_png_chunk(out, "IDAT",
                     std::string_view(reinterpret_cast<const char*>(packed.data()), packed_size));
    append_png_chunk(out, "IEND", {});
    return out;
}

std::string gif_claiming(std::uint16_t width, std::uint16_t height) {
    std::string out = "GIF89a";
    append16le(out, width);
    // The logical screen claims width × height.
    append16le(out, height);
    out.append("\x80\x00\x00", 3);  // a global table of two colours
    out.append("\x00\x00\x00\xFF\xFF\xFF", 6);
    out.push_back(',');  // image descriptor
    append16le(out, 0);
    append16le(out, 0);
    // The single image, placed at 0,0, claims the same size while its data is one four-byte block.
    append16le(out, width);
    append16le(out, height);
    out.push_back('\x00');
    out.push_back('\x02');                  // LZW minimum code size
    out.append("\x04\x84\x8F\xA9\x0B", 5);  // one data block of four bytes
    // A zero-length block ends the image data, and ';' ends the file.
    out.push_back('\x00');
    out.push_back(';');
    return out;
}

// The objects, numbered from 1, as a PDF with a classic cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each object's offset is taken before it is written, so its cross-reference entry points
        // at the "N 0 obj" line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table starts with the free entry of object 0, hence a count of objects + 1.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[21];
        // Each entry is 20 bytes: a 10-digit offset, a 5-digit generation, 'n', a space and a
        // newline. line holds them with the terminator.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    // startxref gives the byte offset of the table, and the catalog is always object 1.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A PDF whose document information nests arrays `depth` deep.
std::string pdf_nesting(std::size_t depth) {
    // depth '[' characters followed by depth ']' under /Nested; 5000 gives 10000 bracket
    // characters.
    return pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Nested " +
                       std::string(depth, '[') + std::string(depth, ']') + " >>"});
}

}  // namespace

// A chain of Pages nodes, objects 2 to 1 + levels, each listing the next node fanout times. The
// last node lists the single Page, object 2 + levels, fanout times over.
std::string pdf_page_tree(int fanout, int levels) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int level = 0; level < levels; ++level) {
        const int node = 2 + level;
        std::string kids;
        for (int i = 0; i < fanout; ++i) kids += std::to_string(node + 1) + " 0 R ";
        // /Count at a level is fanout raised to (levels − level). For fanout 1000 and 3 levels the
        // root claims 10^9 pages, though the file holds one page object.
        std::uint64_t count = 1;
        for (int below = level; below < levels; ++below)
            count *= static_cast<std::uint64_t>(fanout);
        // The root has no parent; every other node names the node above it, object node − 1.
        std::string parent = level == 0 ? "" : " /Parent " + std::to_string(node - 1) + " 0 R";
        objects.push_back("<< /Type /Pages" + parent + " /Kids [" + kids + "] /Count " +
                          std::to_string(count) + " >>");
    }
    objects.push_back("<< /Type /Page /Parent " + std::to_string(1 + levels) +
                      " 0 R /MediaBox [0 0 612 792] >>");
    return pdf_of(objects);
}

std::string pdf_painting_jpeg(std::uint16_t width, std::uint16_t height) {
    // Progressive, so the image is declared in the XObject with the same claimed size as its JPEG
    // header.
    const std::string jpeg = jpeg_claiming(width, height, true);
    // The content stream scales the image over the whole 612 × 792 page, so rendering the page
    // draws the image.
    const std::string contents = "q 612 0 0 792 0 0 cm /Im0 Do Q";
    return pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject "
                   "<< /Im0 4 0 R >> >> /Contents 5 0 R >>",
                   "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                       " /Height " + std::to_string(height) +
                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                       std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream",
                   "<< /Length " + std::to_string(contents.size()) + " >>\nstream\n" + contents +
                       "\nendstream"});
}

std::string pdf_numbering_object(std::uint32_t number) {
    const std::string pages = std::to_string(number);
    // The catalog points its Pages at object `number`, which is then written under that number.
    // The file has no cross-reference table and no startxref.
    return "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages " + pages + " 0 R >>\nendobj\n" + pages +
           " 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n"
           "%%EOF\n";
}

std::string tiff_directory_chain(std::uint32_t directories, std::int64_t loop_to,
                                 std::uint32_t full) {
    // Nine entries describing a 1 × 1, 8-bit, one-sample picture whose single strip of one byte
    // sits at offset 8.
    const std::vector<TiffEntry> entries = {{256, SHORT, 1}, {257, SHORT, 1}, {258, SHORT, 8},
                                            {259, SHORT, 1}, {262, SHORT, 1}, {273, LONG, 8},
                                            {277, SHORT, 1}, {278, SHORT, 1}, {279, LONG, 1}};
    std::string out = "II";
    append16le(out, 42);
    // The first directory starts at offset 10, after the 8-byte header and the two bytes appended
    // next.
    append32le(out, 10);
    out.append("\x80\x00", 2);  // the pixel at offset 8, and a pad byte
    std::vector<std::uint32_t> starts;
    for (std::uint32_t i = 0; i < directories; ++i) {
        starts.push_back(static_cast<std::uint32_t>(out.size()));
        // Only the first `full` directories carry entries; the rest have a count of zero.
        const std::size_t count = i < full ? entries.size() : 0;
        append16le(out, static_cast<std::uint16_t>(count));
        for (std::size_t e = 0; e < count; ++e) {
            append16le(out, entries[e].tag);
            append16le(out, entries[e].type);
            append32le(out, 1);
            if (entries[e].type == SHORT) {
                append16le(out, static_cast<std::uint16_t>(entries[e].value));
                append16le(out, 0);
            } else {
                append32le(out, entries[e].value);
            }
        }
        append32le(out, 0);  // the link, set below
    }
    const auto link = [&out](std::size_t at, std::uint32_t value) {
        // Writes the 4-byte link in place, low byte first.
        for (int b = 0; b < 4; ++b) out[at + b] = static_cast<char>((value >> (8 * b)) & 0xffu);
    };
    for (std::uint32_t i = 0; i < directories; ++i) {
        const std::size_t count = i < full ? entries.size() : 0;
        // The link follows the 2-byte count and 12 bytes per entry: a full directory's link lies
        // at start + 110, an empty one's at start + 2.
        const std::size_t at = starts[i] + 2 + 12 * count;
        if (i + 1 < directories) {
            link(at, starts[i + 1]);
        } else if (loop_to >= 0) {
            link(at, starts[static_cast<std::size_t>(loop_to)]);
        }
    }
    return out;
}

std::vector<HostileFile> hostile_files() {
    // The 60000 files are built once and reused under several names, so those entries carry
    // identical bytes.
    const std::string progressive = jpeg_claiming(60000, 60000, true);
    const std::string baseline = jpeg_claiming(60000, 60000, false);
    const std::string png = png_claiming(60000, 60000);
    const std::string gif = gif_claiming(65535, 65535);
    return {
        {"progressive-60000.jpg", progressive, "progressive JPEG claiming 60000 x 60000"},
        {"progressive-60000.dat", progressive, "the same under .dat"},
        {"progressive-60000.png", progressive, "the same under .png"},
        {"progressive-15000.jpg", jpeg_claiming(15000, 15000, true),
         "progressive JPEG claiming 15000 x 15000, within the pixel limit"},
        {"baseline-15000.dat", jpeg_claiming(15000, 15000, false),
         "baseline JPEG claiming 15000 x 15000 under .dat"},
        {"baseline-60000.jpg", baseline, "baseline JPEG claiming 60000 x 60000"},
        {"baseline-60000.docx", baseline, "the same under .docx"},
        {"strips-60000.tif", tiff_strips(60000, 60000, 3, 8, 5, LZW_DATA),
         "LZW TIFF in strips claiming 60000 x 60000"},
        {"strips-60000.dat", tiff_strips(60000, 60000, 3, 8, 5, LZW_DATA), "the same under .dat"},
        {"tiles-60000.tif", tiff_tiles(60000, 60000, 256, LZW_DATA),
         "LZW TIFF in tiles claiming 60000 x 60000"},
        {"samples-65535.tif", tiff_strips(65535, 1, 65535, 8, 5, LZW_DATA),
         "TIFF of 65535 samples per pixel, 65535 pixels wide"},
        {"bits-65535.tif", tiff_strips(1000, 1000, 1, 65535, 1, LZW_DATA),
         "TIFF of 65535 bits per sample"},
        {"uncompressed-100mp.tif", tiff_strips(10000, 10000, 3, 8, 1, LZW_DATA),
         "uncompressed 100 MP TIFF of a few bytes"},
        {"png-60000.png", png, "PNG claiming 60000 x 60000"},
        {"png-60000.dat", png, "the same under .dat"},
        {"gif-65535.gif", gif, "GIF claiming 65535 x 65535"},
        {"pages-1e9.pdf", pdf_page_tree(1000, 3), "PDF page tree of 10^9 times one page"},
        {"pages-1e6.pdf", pdf_page_tree(1000, 2), "PDF page tree of 10^6 times one page"},
        {"nesting-5000.pdf", pdf_nesting(5000), "PDF with arrays nested 5000 deep"},
    };
}

}  // namespace tollbeck::testing
