// JPEG through libjpeg. libjpeg reports a fatal error by calling error_exit, which would end the
// process; ours records the message and jumps back into run_jpeg, the one function that calls
// setjmp. That function holds no objects with destructors, and the decoder's memory belongs to
// libjpeg's pools, so the jump leaks nothing.
#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// jpeglib.h needs FILE and size_t declared before it, and jerror.h comes after it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/debug_form.h"
#include "core/imaging/formats.h"
#include "core/imaging/limits.h"

namespace tollbeck::image_readers {
namespace {

struct JpegErrors {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool data_missing;
    char missing_message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// libjpeg only warns when the scan data stops early and pads the picture with grey; a scan cut
// short is still a damaged master, so those warnings are kept. Other warnings (extraneous bytes
// before a marker, an unknown JFIF revision) leave every pixel intact and are ignored.
void note_warning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    ++cinfo->err->num_warnings;
    const int code = cinfo->err->msg_code;
    if ((code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) && !errors->data_missing) {
        (*cinfo->err->format_message)(cinfo, errors->missing_message);
        errors->data_missing = true;
    }
}

// Owns the decompressor; jpeg_destroy_decompress is safe on a zeroed or half-built struct.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};

    Decompressor() {
        cinfo.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = jump_on_error;
        errors.manager.emit_message = note_warning;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

enum class JpegWork { Header, Markers, Decode };

// Whether the header declares more than the readers decode; the reason goes to `message`. Kept
// out of run_jpeg, whose frame a jump may skip, because the check builds strings.
bool refuse_oversized(const jpeg_decompress_struct& cinfo, char* message) {
    const std::optional<std::string> refusal = jpeg_decode_refusal(cinfo);
    if (!refusal) return false;
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", refusal->c_str());
    return true;
}

// The ICC profile libjpeg assembles from the APP2 segments, in memory from malloc.
struct IccProfile {
    JOCTET* data;
    unsigned int length;
};

// The only setjmp of this file: everything libjpeg may abort runs inside it. With
// JpegWork::Markers the segments the inspection shows are kept in libjpeg's pools, and the ICC
// profile, if any, is left in *icc for the caller to free.
bool run_jpeg(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::FILE* file, JpegWork work,
              IccProfile* icc = nullptr) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    if (work == JpegWork::Markers) {
        jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
        for (const int app : {1, 2, 13}) jpeg_save_markers(cinfo, JPEG_APP0 + app, 0xFFFF);
    }
    jpeg_read_header(cinfo, TRUE);
    if (work == JpegWork::Markers && icc != nullptr) {
        jpeg_read_icc_profile(cinfo, &icc->data, &icc->length);
    }
    if (work != JpegWork::Decode) return true;
    if (refuse_oversized(*cinfo, errors->message)) return false;
    jpeg_start_decompress(cinfo);
    const JDIMENSION stride =
        cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components);
    JSAMPARRAY row =
        (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, stride, 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        // Once the data has run out the rest is padding: decoding it would only cost time.
        if (errors->data_missing) return true;
        jpeg_read_scanlines(cinfo, row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

struct MallocFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

constexpr std::string_view EXIF_SIGNATURE{"Exif\0\0", 6};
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
    Decompressor d;
    IccProfile icc{nullptr, 0};
    const bool read = run_jpeg(&d.cinfo, &d.errors, file.get(), JpegWork::Markers, &icc);
    const std::unique_ptr<JOCTET, MallocFree> icc_owner(icc.data);
    if (!read) {
        error = d.errors.message;
        return false;
    }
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
    if (icc.data != nullptr) info.push_back({"icc_profile", bytes_form({icc.data, icc.length})});
    return true;
}

ImageProbe probe_jpeg(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {std::nullopt, error};
    Decompressor d;
    if (!run_jpeg(&d.cinfo, &d.errors, file.get(), JpegWork::Header)) {
        return {std::nullopt, d.errors.message};
    }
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

DecodeOutcome decode_jpeg(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {false, error};
    Decompressor d;
    if (!run_jpeg(&d.cinfo, &d.errors, file.get(), JpegWork::Decode)) {
        return {false, d.errors.message};
    }
    if (d.errors.data_missing) return {false, d.errors.missing_message};
    return {true, {}};
}

}  // namespace tollbeck::image_readers
