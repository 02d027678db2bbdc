// Everything about JPEG, through libjpeg-turbo: the screening reader (header probe, verifying
// decode, the markers the inspection shows), the whole-picture reader behind the repair's load
// and the reduced display decode, the writer, and the header bound on what is decoded.
//
// libjpeg reports a fatal error by calling error_exit, which would end the process; ours records
// the message and jumps back to the one function of each reader that calls setjmp (run_jpeg for
// screening, run_guarded for the others). Those functions hold no objects with destructors, and
// the decoder's memory belongs to libjpeg's pools, so the jump leaks nothing.
#include <fmt/format.h>

// jpeglib.h needs FILE and size_t declared before it, and jerror.h comes after it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/debug_form.h"
#include "core/imaging/container.h"
#include "core/imaging/image.h"
#include "core/imaging/jpeg.h"
#include "core/imaging/limits.h"

namespace tollbeck {
namespace {

constexpr std::string_view EXIF_SIGNATURE{"Exif\0\0", 6};

}  // namespace

std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& cinfo) {
    // A sequential file is decoded a few rows of blocks at a time; only a file of several scans
    // keeps every coefficient until the last scan.
    if (!jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&cinfo))) return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        bytes += std::uint64_t{component.width_in_blocks} * component.height_in_blocks * DCTSIZE2 *
                 sizeof(JCOEF);
    }
    return bytes;
}

std::optional<std::string> jpeg_decode_refusal(const jpeg_decompress_struct& cinfo) {
    if (auto refusal = pixel_count_refusal(cinfo.image_width, cinfo.image_height)) return refusal;
    const std::uint64_t bytes = jpeg_coefficient_bytes(cinfo);
    if (bytes <= MAX_JPEG_COEFFICIENT_BYTES) return std::nullopt;
    return fmt::format("progressive JPEG needs {} MB of coefficients, over the limit of {} MB",
                       bytes >> 20, MAX_JPEG_COEFFICIENT_BYTES >> 20);
}

}  // namespace tollbeck

// ---- The one reader: header, inspection markers, verifying decode, whole and reduced pictures

namespace tollbeck::image_io_detail {
namespace {

using image_readers::JpegDecodeTrace;

constexpr std::size_t MAX_MARKER_BYTES = 65533;

// Fixed storage only: the handlers run inside libjpeg's frames, where nothing may allocate or
// throw, and a fatal error leaves them by longjmp.
struct JpegErrors {
    jpeg_error_mgr manager{};  // first, so that libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};  // the fatal error
    // Set once jpeg_read_header has returned: from then on every byte read belongs to the scans,
    // so bytes skipped before a marker are entropy data the decoder lost its place in.
    bool in_scans = false;
    bool damaged = false;
    char damage[JMSG_LENGTH_MAX] = {};  // the first warning that means damage
    JpegDecodeTrace* trace = nullptr;
    std::chrono::steady_clock::time_point deadline{};
};

// The one rule of damage. libjpeg warns, rather than fails, whenever it paints pixels it did
// not read: the data ran out or hit a marker (and was padded with grey), a code no table holds,
// a lost or renumbered restart marker, an impossible progression. Each of those is a damaged
// master. Only three warnings leave every pixel as coded: an unknown JFIF revision or Adobe
// transform code, and a malformed ICC segment (metadata, not pixels). Bytes skipped before a
// marker are harmless between the header segments, but within the scans they are entropy data
// the decoder did not use: it had lost synchronisation.
bool is_damage(int code, bool in_scans) {
    switch (code) {
        case JWRN_JFIF_MAJOR:
        case JWRN_ADOBE_XFORM:
        case JWRN_BOGUS_ICC:
            return false;
        case JWRN_EXTRANEOUS_DATA:
            return in_scans;
        default:
            return true;
    }
}

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    if (errors->trace != nullptr) errors->trace->error_code = cinfo->err->msg_code;
    std::longjmp(errors->jump, 1);
}

void note_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    ++cinfo->err->num_warnings;
    const int code = cinfo->err->msg_code;
    const bool first_damage = !errors->damaged && is_damage(code, errors->in_scans);
    if (first_damage) {
        (*cinfo->err->format_message)(cinfo, errors->damage);
        errors->damaged = true;
    }
    JpegDecodeTrace* trace = errors->trace;
    if (trace == nullptr) return;
    trace->warning_count = cinfo->err->num_warnings;
    if (trace->kept < trace->warnings.size()) {
        JpegDecodeTrace::Warning& kept = trace->warnings[trace->kept++];
        kept.code = code;
        (*cinfo->err->format_message)(cinfo, kept.text);
    }
    if (first_damage && cinfo->is_decompressor) {
        // iMCU rows are whole blocks of the coded picture, the same at every output scale.
        trace->damage_at_imcu_row = reinterpret_cast<j_decompress_ptr>(cinfo)->input_iMCU_row;
    }
}

// Bounds the work of one decode. A progressive file may repeat its scans thousands of times,
// each pass walking every block again; real files have a few dozen at most.
void check_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    const int scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    if (scan > MAX_JPEG_SCANS) {
        std::snprintf(errors->message, sizeof errors->message,
                      "JPEG holds more than %d scans, far beyond any real picture", MAX_JPEG_SCANS);
        std::longjmp(errors->jump, 1);
    }
    if (std::chrono::steady_clock::now() > errors->deadline) {
        std::snprintf(errors->message, sizeof errors->message,
                      "JPEG decoding took longer than %d seconds", MAX_JPEG_DECODE_SECONDS);
        std::longjmp(errors->jump, 1);
    }
}

void install(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jump_on_error;
    errors.manager.emit_message = note_message;
}

// Runs one step of libjpeg work; false when libjpeg raised a fatal error during it. The steps
// hold only locals without destructors, since the jump skips their frames.
bool run_guarded(JpegErrors& errors, void (*step)(void*), void* context) {
    if (setjmp(errors.jump) != 0) return false;
    step(context);
    return true;
}

enum class Markers { Picture, Inspection };

struct Decoder {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors;
    jpeg_progress_mgr progress{};
    bool created = false;
    std::FILE* file = nullptr;  // read as it decodes
    Markers markers = Markers::Picture;
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    JSAMPROW row = nullptr;

    explicit Decoder(JpegDecodeTrace* trace = nullptr) {
        install(errors);
        errors.trace = trace;
        errors.deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(MAX_JPEG_DECODE_SECONDS);
        cinfo.err = &errors.manager;
        progress.progress_monitor = check_progress;
    }
    ~Decoder() {
        std::free(icc);
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

void create_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    d->cinfo.progress = &d->progress;
}

void header_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_stdio_src(&d->cinfo, d->file);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xFFFF);
    if (d->markers == Markers::Inspection) {
        jpeg_save_markers(&d->cinfo, JPEG_COM, 0xFFFF);
        jpeg_save_markers(&d->cinfo, JPEG_APP0 + 13, 0xFFFF);
    }
    jpeg_read_header(&d->cinfo, TRUE);
    d->errors.in_scans = true;
    if (!jpeg_read_icc_profile(&d->cinfo, &d->icc, &d->icc_size)) {
        d->icc = nullptr;
        d->icc_size = 0;
    }
}

void start_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_start_decompress(&d->cinfo);
}

void row_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_read_scanlines(&d->cinfo, &d->row, 1);
}

void finish_step(void* context) {
    auto* d = static_cast<Decoder*>(context);
    jpeg_finish_decompress(&d->cinfo);
}

// Opens the decoder and reads the headers; the empty text on success, else libjpeg's reason.
std::string open_headers(Decoder& d) {
    if (!run_guarded(d.errors, create_step, &d)) return d.errors.message;
    if (!run_guarded(d.errors, header_step, &d)) return d.errors.message;
    return {};
}

void take_metadata(Decoder& d, Image& image) {
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
        const std::string_view payload(reinterpret_cast<const char*>(m->data), m->data_length);
        if (m->marker == JPEG_APP0 + 1 && payload.starts_with(EXIF_SIGNATURE)) {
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

unsigned int scale_denominator(const jpeg_decompress_struct& cinfo, JpegScale scale) {
    if (scale.reduce_to == 0) return scale.denominator;
    const std::uint32_t longer = std::max(cinfo.image_width, cinfo.image_height);
    unsigned denominator = 8;
    while (denominator > 1 && (longer + denominator - 1) / denominator < scale.reduce_to) {
        denominator /= 2;
    }
    return denominator;
}

// Decodes the picture the headers describe; the empty text when every block decoded cleanly,
// else the reason: libjpeg's fatal error, or the first warning that means damage. Decoding stops
// at the first damage, since every row after it is at best padding.
std::string decode_rows(Decoder& d, RowReceiver& receiver, JpegScale scale) {
    if (auto refusal = jpeg_decode_refusal(d.cinfo)) return *refusal;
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
        d.cinfo.out_color_space = JCS_RGB;
        image.colour = ColourModel::Rgb;
        image.samples = 3;
    }
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = scale_denominator(d.cinfo, scale);
    if (!run_guarded(d.errors, start_step, &d)) return d.errors.message;
    if (d.errors.damaged) return d.errors.damage;
    image.width = d.cinfo.output_width;
    image.height = d.cinfo.output_height;
    if (static_cast<int>(image.samples) != d.cinfo.output_components) {
        return "unexpected number of colour components";
    }
    // Adobe's CMYK JPEGs store inverted samples; Image keeps 0 as no ink.
    const bool inverted = cmyk && d.cinfo.saw_Adobe_marker && receiver.wants_rows();
    receiver.begin(image);
    std::vector<JSAMPLE> row(std::size_t{image.width} * image.samples);
    d.row = row.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (!run_guarded(d.errors, row_step, &d)) return d.errors.message;
        if (d.errors.damaged) return d.errors.damage;
        if (inverted) {
            for (auto& s : row) s = static_cast<JSAMPLE>(255 - s);
        }
        receiver.row(y, row.data());
    }
    if (!run_guarded(d.errors, finish_step, &d)) return d.errors.message;
    if (d.errors.damaged) return d.errors.damage;
    return {};
}

std::string read(Decoder& d, RowReceiver& receiver, JpegScale scale) {
    if (std::string error = open_headers(d); !error.empty()) return error;
    return decode_rows(d, receiver, scale);
}

std::uint16_t read_u16(std::string_view b, std::size_t at, bool little) {
    const auto lo = static_cast<std::uint8_t>(b[at + (little ? 0 : 1)]);
    const auto hi = static_cast<std::uint8_t>(b[at + (little ? 1 : 0)]);
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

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
    if (!exif.starts_with(EXIF_SIGNATURE)) return 1;
    const std::string_view tiff = exif.substr(EXIF_SIGNATURE.size());
    if (tiff.size() < 8) return 1;
    const bool little = tiff.starts_with("II");
    if (!little && !tiff.starts_with("MM")) return 1;
    const std::uint64_t directory = read_u32(tiff, 4, little);
    if (directory + 2 > tiff.size()) return 1;
    const std::uint16_t entries = read_u16(tiff, directory, little);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + 2 + 12 * i;
        if (entry + 12 > tiff.size()) break;
        constexpr std::uint16_t ORIENTATION_TAG = 274;
        constexpr std::uint16_t SHORT_TYPE = 3;
        if (read_u16(tiff, entry, little) != ORIENTATION_TAG) continue;
        if (read_u16(tiff, entry + 2, little) != SHORT_TYPE) return 1;
        const std::uint16_t value = read_u16(tiff, entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

std::string read_jpeg_file(const std::filesystem::path& path, RowReceiver& receiver,
                           JpegScale scale) {
    std::string error;
    const image_readers::FilePtr file = image_readers::open_for_reading(path, error);
    if (!file) return error + ": " + path.string();
    Decoder d;  // destroyed before the file is closed
    d.file = file.get();
    error = read(d, receiver, scale);
    return error.empty() ? error : "JPEG: " + error;
}

}  // namespace tollbeck::image_io_detail

namespace tollbeck::image_readers {
namespace {

using image_io_detail::Decoder;

constexpr std::string_view XMP_SIGNATURE{"http://ns.adobe.com/xap/1.0/\0", 29};

bool starts_with(std::span<const unsigned char> data, std::string_view signature) {
    return data.size() >= signature.size() &&
           std::memcmp(data.data(), signature.data(), signature.size()) == 0;
}

// A JFIF density in dots per inch; JFIF unit 2 is dots per centimetre.
std::string dpi_value(const jpeg_decompress_struct& c) {
    if (c.density_unit == 1) return fmt::format("({}, {})", c.X_density, c.Y_density);
    return tuple_form({float_form(c.X_density * 2.54), float_form(c.Y_density * 2.54)});
}

void add_marker_entries(const jpeg_decompress_struct& c, std::vector<InfoEntry>& info) {
    for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
        const std::span<const unsigned char> data(m->data, m->data_length);
        if (m->marker == JPEG_APP0 + 1 && starts_with(data, EXIF_SIGNATURE)) {
            info.push_back({"exif", bytes_form(data)});
        } else if (m->marker == JPEG_APP0 + 1 && starts_with(data, XMP_SIGNATURE)) {
            info.push_back({"xmp", bytes_form(data.subspan(XMP_SIGNATURE.size()))});
        } else if (m->marker == JPEG_APP0 + 13) {
            info.push_back({"photoshop", bytes_form(data)});
        } else if (m->marker == JPEG_COM) {
            info.push_back({"comment", bytes_form(data)});
        }
    }
}

}  // namespace

bool read_jpeg_info(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                    std::string& error) {
    const FilePtr file = open_for_reading(path, error);
    if (!file) return false;
    Decoder d;
    d.file = file.get();
    d.markers = image_io_detail::Markers::Inspection;
    error = image_io_detail::open_headers(d);
    if (!error.empty()) return false;
    const jpeg_decompress_struct& c = d.cinfo;
    if (c.saw_JFIF_marker) {
        info.push_back(
            {"jfif_version", fmt::format("({}, {})", c.JFIF_major_version, c.JFIF_minor_version)});
        info.push_back({"jfif_unit", std::to_string(c.density_unit)});
        info.push_back({"jfif_density", fmt::format("({}, {})", c.X_density, c.Y_density)});
        if (c.density_unit == 1 || c.density_unit == 2) info.push_back({"dpi", dpi_value(c)});
    }
    if (c.saw_Adobe_marker) info.push_back({"adobe_transform", std::to_string(c.Adobe_transform)});
    if (c.progressive_mode) info.push_back({"progressive", "True"});
    add_marker_entries(c, info);
    if (d.icc != nullptr) info.push_back({"icc_profile", bytes_form({d.icc, d.icc_size})});
    return true;
}

ImageProbe probe_jpeg(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {std::nullopt, error};
    Decoder d;
    d.file = file.get();
    error = image_io_detail::open_headers(d);
    if (!error.empty()) return {std::nullopt, error};
    ImageInfo info;
    info.container = ImageContainer::Jpeg;
    info.width = d.cinfo.image_width;
    info.height = d.cinfo.image_height;
    info.frames = 1;
    // Named by component count, as the reference image library does: YCbCr-coded colour is RGB
    // once decoded, and YCCK is CMYK.
    switch (d.cinfo.num_components) {
        case 1:
            info.mode = "L";
            break;
        case 3:
            info.mode = "RGB";
            break;
        case 4:
            info.mode = "CMYK";
            break;
        default:
            return {std::nullopt,
                    "cannot handle " + std::to_string(d.cinfo.num_components) + "-layer images"};
    }
    return {std::move(info), {}};
}

std::uint64_t jpeg_decode_memory(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return 0;
    Decoder d;
    d.file = file.get();
    if (!image_io_detail::open_headers(d).empty()) return 0;
    return std::min(jpeg_coefficient_bytes(d.cinfo), MAX_JPEG_COEFFICIENT_BYTES);
}

DecodeOutcome decode_jpeg(const std::filesystem::path& path) {
    return decode_jpeg(path, JPEG_SCREENING_SCALE);
}

DecodeOutcome decode_jpeg(const std::filesystem::path& path, unsigned int scale_denom,
                          JpegDecodeTrace* trace) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {false, error};
    Decoder d(trace);
    d.file = file.get();
    image_io_detail::RowsDropped dropped;
    error = image_io_detail::read(d, dropped, image_io_detail::JpegScale{scale_denom, 0});
    return {error.empty(), error};
}

}  // namespace tollbeck::image_readers

// ---- The writer

namespace tollbeck {
namespace {

using image_io_detail::JpegErrors;
using image_io_detail::run_guarded;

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
    jpeg_set_defaults(&e->cinfo);
    if (image.resolution && (image.resolution->unit == 2 || image.resolution->unit == 3)) {
        e->cinfo.density_unit = static_cast<UINT8>(image.resolution->unit - 1);
        e->cinfo.X_density = static_cast<UINT16>(image.resolution->x + 0.5f);
        e->cinfo.Y_density = static_cast<UINT16>(image.resolution->y + 0.5f);
    }
    jpeg_start_compress(&e->cinfo, TRUE);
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
        return {std::nullopt, std::string("JPEG: ") + e.errors.message};
    }
    std::vector<JSAMPLE> row(row_bytes);
    e.row = row.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(row.data(), image.pixels.data() + y * row_bytes, row_bytes);
        // libjpeg writes CMYK with an Adobe marker, whose convention is inverted samples.
        if (e.space == JCS_CMYK) {
            for (auto& s : row) s = static_cast<JSAMPLE>(255 - s);
        }
        if (!run_guarded(e.errors, write_row_step, &e)) {
            return {std::nullopt, std::string("JPEG: ") + e.errors.message};
        }
    }
    if (!run_guarded(e.errors, finish_encoder_step, &e)) {
        return {std::nullopt, std::string("JPEG: ") + e.errors.message};
    }
    return {std::string(reinterpret_cast<const char*>(e.out), e.out_size), {}};
}

}  // namespace tollbeck
