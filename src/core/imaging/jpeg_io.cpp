// JPEG through libjpeg-turbo: the writer produces the whole file as bytes, the reader works on a
// file's bytes or on the open file as it decodes. libjpeg reports a fatal error by calling
// error_exit, which would end the process; here it jumps back to run_guarded, the one function
// that calls setjmp, and every libjpeg call runs inside it one short step at a time.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/imaging/formats.h"
#include "core/imaging/image.h"
#include "core/imaging/io_detail.h"
#include "core/imaging/limits.h"

namespace tollbeck {
namespace image_io_detail {
namespace {

// Six bytes, the two NULs included; the explicit length keeps the literal from stopping at its
// first NUL.
constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
// A JPEG segment's 16-bit length field counts its own two bytes, so one APP1 payload holds at most
// 65535 - 2 bytes.
constexpr std::size_t MAX_MARKER_BYTES = 65533;

// The manager must stay the first member: on_error_exit and on_emit_message cast cinfo->err, which
// points at it, back to the whole struct.
struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    // Set once, by the first damage warning; `warning` then keeps that first text and later ones
    // are not recorded.
    bool damaged = false;  // a warning that means the picture data is cut short or corrupt
    char warning[JMSG_LENGTH_MAX] = {};
};

// Formats libjpeg's message into `message`, then jumps back into the run_guarded call that is
// still on the stack. Because it never returns, libjpeg never reaches its default exit.
[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Replaces libjpeg's printing of warnings and trace messages. libjpeg pads a cut-short scan
// with grey and only warns; such a picture must not pass as decoded.
void on_emit_message(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; zero and above are trace messages, which are dropped.
    if (level >= 0) return;
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    const int code = cinfo->err->msg_code;
    if (!errors->damaged && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER ||
                             code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC)) {
        errors->damaged = true;
        (*cinfo->err->format_message)(cinfo, errors->warning);
    }
}

// Must run before jpeg_create_*, which already reports failures through cinfo->err.
void install(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error_exit;
    errors.manager.emit_message = on_emit_message;
}

// Runs one step of libjpeg work; false when libjpeg raised a fatal error during it. The steps
// hold only locals without destructors, since the jump skips their frames.
bool run_guarded(JpegErrors& errors, void (*step)(void*), void* context) {
    // setjmp gives nonzero only when on_error_exit jumps back. The setjmp has to sit in this
    // function, whose frame is still live during the step, for the jump to be valid.
    if (setjmp(errors.jump) != 0) return false;
    step(context);
    return true;
}

std::string failure(const JpegErrors& errors) { return std::string("JPEG: ") + errors.message; }

// Everything one decode needs, kept together for the step functions, which receive it as void*.
// Only the destructor releases the libjpeg state and the ICC buffer.
struct Decoder {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors;
    bool created = false;
    std::FILE* file = nullptr;  // read as it decodes when set; else data and size
    const std::uint8_t* data = nullptr;
    unsigned long size = 0;
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    JSAMPROW row = nullptr;

    // Wires the error manager before create_step, because creation can already fail.
    Decoder() {
        install(errors);
        cinfo.err = &errors.manager;
    }
    ~Decoder() {
        std::free(icc);
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

// `created` is set only after creation returns, so a failed create is never destroyed.
void create_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
}

// Picks the file source when `file` is set, else the memory source. APP1 (EXIF) and APP2 (ICC)
// must be registered for saving before jpeg_read_header, or their payloads are not kept; 0xFFFF
// keeps whole segments. A missing or unreadable profile leaves icc null and icc_size 0.
void header_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    if (d->file) {
        jpeg_stdio_src(&d->cinfo, d->file);
    } else {
        jpeg_mem_src(&d->cinfo, d->data, d->size);
    }
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d->cinfo, TRUE);
    if (!jpeg_read_icc_profile(&d->cinfo, &d->icc, &d->icc_size)) {
        d->icc = nullptr;
        d->icc_size = 0;
    }
}

void start_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_start_decompress(&d->cinfo);
}

// Exactly one scanline per guarded step, into the buffer that decode points d->row at.
void row_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_read_scanlines(&d->cinfo, &d->row, 1);
}

void finish_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_finish_decompress(&d->cinfo);
}

// Takes the first APP1 that starts with the EXIF header. Resolution comes only from a JFIF header
// with dots per inch (1) or per centimetre (2), stored as unit + 1, so 1 becomes 2 and 2 becomes
// 3; start_encoder_step reverses the mapping. With no EXIF the orientation is 1.
void take_metadata(Decoder& d, Image& image) {
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
        const std::string_view payload(reinterpret_cast<const char*>(m->data), m->data_length);
        if (m->marker == JPEG_APP0 + 1 && payload.starts_with(EXIF_HEADER)) {
            image.exif.assign(payload);
            break;
        }
    }
    if (d.icc) image.icc_profile.assign(reinterpret_cast<const char*>(d.icc), d.icc_size);
    if (d.cinfo.saw_JFIF_marker && (d.cinfo.density_unit == 1 || d.cinfo.density_unit == 2) &&
        d.cinfo.X_density > 0 && d.cinfo.Y_density > 0) {
        image.resolution =
            Resolution{static_cast<float>(d.cinfo.X_density), static_cast<float>(d.cinfo.Y_density),
                       static_cast<std::uint16_t>(d.cinfo.density_unit + 1)};
    }
    image.orientation = exif_orientation(image.exif);
}

// Callers check that at + 1 lies inside `b`. With bytes 0x01 0x02, little-endian gives 0x0201 and
// big-endian gives 0x0102.
std::uint16_t read_u16(std::string_view b, std::size_t at, bool little) {
    const auto lo = static_cast<std::uint8_t>(b[at + (little ? 0 : 1)]);
    const auto hi = static_cast<std::uint8_t>(b[at + (little ? 1 : 0)]);
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

// The halves come in file order, so the first half is the high half in big-endian and the low half
// in little-endian.
std::uint32_t read_u32(std::string_view b, std::size_t at, bool little) {
    const std::uint32_t first = read_u16(b, at, little);
    const std::uint32_t second = read_u16(b, at + 2, little);
    return little ? (first | (second << 16)) : ((first << 16) | second);
}

}  // namespace

// libtiff cannot open an EXIF block as a TIFF stream: its first directory lacks the image size
// fields libtiff insists on. The orientation entry is one fixed-size record, so it is looked up
// here, with every offset checked against the block.
std::uint16_t exif_orientation(std::string_view exif) {
    if (!exif.starts_with(EXIF_HEADER)) return 1;
    const std::string_view tiff = exif.substr(EXIF_HEADER.size());
    // Eight bytes cover the byte-order mark, the magic number and the offset of the first
    // directory.
    if (tiff.size() < 8) return 1;
    const bool little = tiff.starts_with("II");
    if (!little && !tiff.starts_with("MM")) return 1;
    // The offset is relative to the TIFF header and is read as 64 bits, so adding 2 or 12 * i
    // cannot wrap.
    const std::uint64_t directory = read_u32(tiff, 4, little);
    if (directory + 2 > tiff.size()) return 1;
    const std::uint16_t entries = read_u16(tiff, directory, little);
    for (std::uint64_t i = 0; i < entries; ++i) {
        // Each entry is 12 bytes (tag, type, count, value) after the 2-byte count; directory 8
        // gives entry 1 at 8 + 2 + 12 = 22.
        const std::uint64_t entry = directory + 2 + 12 * i;
        if (entry + 12 > tiff.size()) break;
        constexpr std::uint16_t ORIENTATION_TAG = 274;
        constexpr std::uint16_t SHORT_TYPE = 3;
        if (read_u16(tiff, entry, little) != ORIENTATION_TAG) continue;
        // The value field is read at entry + 8. An orientation tag of any other type, or a value
        // outside 1 to 8, counts as no orientation.
        if (read_u16(tiff, entry + 2, little) != SHORT_TYPE) return 1;
        const std::uint16_t value = read_u16(tiff, entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

namespace {

// Steps run in order: create, header, refusal from the header alone, then output colour space and
// scale, which jpeg_start_decompress needs beforehand because it fixes the output size.
std::string decode(Decoder& d, RowReceiver& receiver, std::uint32_t reduce_to) {
    if (!run_guarded(d.errors, create_step, &d)) return failure(d.errors);
    if (!run_guarded(d.errors, header_step, &d)) return failure(d.errors);
    if (auto refusal = jpeg_decode_refusal(d.cinfo)) return "JPEG: " + *refusal;

    Image image;
    image.format = SampleFormat::Unsigned;
    image.bits = 8;
    take_metadata(d, image);
    const J_COLOR_SPACE source_space = d.cinfo.jpeg_color_space;
    const bool cmyk = source_space == JCS_CMYK || source_space == JCS_YCCK;
    if (source_space == JCS_GRAYSCALE) {
        d.cinfo.out_color_space = JCS_GRAYSCALE;
        image.colour = ColourModel::Grey;
        image.samples = 1;
    } else if (cmyk) {
        d.cinfo.out_color_space = JCS_CMYK;
        image.colour = ColourModel::Cmyk;
        image.samples = 4;
    } else {
        // Every other source space, including YCbCr, is asked for as RGB.
        d.cinfo.out_color_space = JCS_RGB;
        image.colour = ColourModel::Rgb;
        image.samples = 3;
    }
    // Halves the denominator from 8 until the longer side, rounded up as libjpeg rounds scaled
    // sizes, reaches reduce_to. Example: longer 4000 and reduce_to 600 give 500 at 1/8, which is
    // too few, then 1000 at 1/4, so 1/4 is used. A picture smaller than reduce_to ends at 1/1.
    if (reduce_to > 0) {
        const std::uint32_t longer = std::max(d.cinfo.image_width, d.cinfo.image_height);
        unsigned denominator = 8;
        while (denominator > 1 && (longer + denominator - 1) / denominator < reduce_to) {
            denominator /= 2;
        }
        d.cinfo.scale_num = 1;
        d.cinfo.scale_denom = denominator;
    }
    if (!run_guarded(d.errors, start_step, &d)) return failure(d.errors);
    image.width = d.cinfo.output_width;
    image.height = d.cinfo.output_height;
    // The row buffer is sized from image.samples, so a mismatch would overrun it.
    if (static_cast<int>(image.samples) != d.cinfo.output_components) {
        return "JPEG: unexpected number of colour components";
    }
    // Adobe's CMYK JPEGs store inverted samples; Image keeps 0 as no ink.
    const bool inverted = cmyk && d.cinfo.saw_Adobe_marker;
    receiver.begin(image);
    std::vector<JSAMPLE> row(std::size_t{image.width} * image.samples);
    d.row = row.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (!run_guarded(d.errors, row_step, &d)) return failure(d.errors);
        // Checked after each row: a damage warning can arise inside that row's read, and the
        // grey-padded row must not be passed on.
        if (d.errors.damaged) return std::string("JPEG: ") + d.errors.warning;
        if (inverted) {
            for (auto& s : row) s = static_cast<JSAMPLE>(255 - s);
        }
        receiver.row(y, row.data());
    }
    if (!run_guarded(d.errors, finish_step, &d)) return failure(d.errors);
    // Finishing reads the rest of the file and can warn of damage too.
    if (d.errors.damaged) return std::string("JPEG: ") + d.errors.warning;
    return {};
}

}  // namespace

// `bytes` must stay alive until decode returns; the memory source reads it in place.
std::string read_jpeg(std::string_view bytes, RowReceiver& receiver, std::uint32_t reduce_to) {
    Decoder d;
    d.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    d.size = static_cast<unsigned long>(bytes.size());
    return decode(d, receiver, reduce_to);
}

std::string read_jpeg_file(const std::filesystem::path& path, RowReceiver& receiver,
                           std::uint32_t reduce_to) {
    std::string error;
    const image_readers::FilePtr file = image_readers::open_for_reading(path, error);
    if (!file) return error + ": " + path.string();
    // Locals are destroyed in reverse order, so the libjpeg state goes before FilePtr closes the
    // FILE it reads.
    Decoder d;  // destroyed before the file is closed
    d.file = file.get();
    return decode(d, receiver, reduce_to);
}

}  // namespace image_io_detail

namespace {

using image_io_detail::JpegErrors;
using image_io_detail::run_guarded;

// Mirrors Decoder for writing. `image` is borrowed. `out` and `out_size` are filled by
// jpeg_mem_dest and hold the finished file only after finish_encoder_step.
struct Encoder {
    jpeg_compress_struct cinfo{};
    JpegErrors errors;
    bool created = false;
    const Image* image = nullptr;
    J_COLOR_SPACE space = JCS_RGB;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    JSAMPROW row = nullptr;

    Encoder() {
        image_io_detail::install(errors);
        cinfo.err = &errors.manager;
    }
    ~Encoder() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(out);  // jpeg_mem_dest allocates with malloc and leaves the buffer to us
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
};

void create_encoder_step(void* context) {
    auto* e = static_cast<Encoder*>(context);
    jpeg_create_compress(&e->cinfo);
    e->created = true;
}

void start_encoder_step(void* context) {
    auto* e = static_cast<Encoder*>(context);
    const Image& image = *e->image;
    jpeg_mem_dest(&e->cinfo, &e->out, &e->out_size);
    e->cinfo.image_width = image.width;
    e->cinfo.image_height = image.height;
    e->cinfo.input_components = image.samples;
    e->cinfo.in_color_space = e->space;
    // jpeg_set_defaults picks its settings from in_color_space, so that must be set first. The
    // density fields are written after it, because it resets them.
    jpeg_set_defaults(&e->cinfo);
    if (image.resolution && (image.resolution->unit == 2 || image.resolution->unit == 3)) {
        // The reverse of take_metadata: unit 2 becomes 1 (per inch) and unit 3 becomes 2 (per
        // centimetre); + 0.5 rounds, so 299.6 becomes 300.
        e->cinfo.density_unit = static_cast<UINT8>(image.resolution->unit - 1);
        e->cinfo.X_density = static_cast<UINT16>(image.resolution->x + 0.5f);
        e->cinfo.Y_density = static_cast<UINT16>(image.resolution->y + 0.5f);
    }
    jpeg_start_compress(&e->cinfo, TRUE);
    // Markers have to be written between jpeg_start_compress and the first scanline.
    if (!image.exif.empty()) {
        jpeg_write_marker(&e->cinfo, JPEG_APP0 + 1,
                          reinterpret_cast<const JOCTET*>(image.exif.data()),
                          static_cast<unsigned int>(image.exif.size()));
    }
}

void write_row_step(void* context) {
    auto* e = static_cast<Encoder*>(context);
    jpeg_write_scanlines(&e->cinfo, &e->row, 1);
}

void finish_encoder_step(void* context) {
    auto* e = static_cast<Encoder*>(context);
    jpeg_finish_compress(&e->cinfo);
}

}  // namespace

// Mode, size, pixel-buffer length and EXIF size are all checked before any libjpeg work, so a
// refusal costs no allocation.
EncodeResult encode_jpeg(const Image& image) {
    const std::string mode = pixel_mode(image);
    Encoder e;
    e.image = &image;
    if (mode == "L") {
        e.space = JCS_GRAYSCALE;
    } else if (mode == "RGB") {
        e.space = JCS_RGB;
    } else if (mode == "CMYK") {
        e.space = JCS_CMYK;
    } else {
        return {std::nullopt, "JPEG: cannot write mode " + mode + " as JPEG"};
    }
    const std::size_t row_bytes = std::size_t{image.width} * image.samples;
    if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION ||
        image.height > JPEG_MAX_DIMENSION || image.pixels.size() != row_bytes * image.height) {
        return {std::nullopt, "JPEG: picture size not supported"};
    }
    if (image.exif.size() > image_io_detail::MAX_MARKER_BYTES) {
        return {std::nullopt, "JPEG: EXIF block too large for one APP1 segment"};
    }
    if (!run_guarded(e.errors, create_encoder_step, &e) ||
        !run_guarded(e.errors, start_encoder_step, &e)) {
        return {std::nullopt, image_io_detail::failure(e.errors)};
    }
    std::vector<JSAMPLE> row(row_bytes);
    e.row = row.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Each row is copied into a scratch buffer, since it may be inverted and libjpeg takes a
        // non-const row pointer; y * row_bytes is computed in size_t.
        std::memcpy(row.data(), image.pixels.data() + y * row_bytes, row_bytes);
        // libjpeg writes CMYK with an Adobe marker, whose convention is inverted samples.
        if (e.space == JCS_CMYK) {
            for (auto& s : row) s = static_cast<JSAMPLE>(255 - s);
        }
        if (!run_guarded(e.errors, write_row_step, &e)) {
            return {std::nullopt, image_io_detail::failure(e.errors)};
        }
    }
    if (!run_guarded(e.errors, finish_encoder_step, &e)) {
        return {std::nullopt, image_io_detail::failure(e.errors)};
    }
    // Copies the encoded bytes; the Encoder's destructor then frees libjpeg's buffer.
    return {std::string(reinterpret_cast<const char*>(e.out), e.out_size), {}};
}

}  // namespace tollbeck
