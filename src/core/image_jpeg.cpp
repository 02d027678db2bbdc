// JPEG through libjpeg. libjpeg reports a fatal error by calling error_exit, which would end the
// process; ours records the message and jumps back into run_jpeg, the one function that calls
// setjmp. That function holds no objects with destructors, and the decoder's memory belongs to
// libjpeg's pools, so the jump leaks nothing.
#include <csetjmp>
#include <cstdio>
#include <string>

// jpeglib.h needs FILE and size_t declared before it, and jerror.h comes after it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/image_readers.h"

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

enum class JpegWork { Header, Decode };

// The only setjmp of this file: everything libjpeg may abort runs inside it.
bool run_jpeg(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::FILE* file, JpegWork work) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    if (work == JpegWork::Header) return true;
    jpeg_start_decompress(cinfo);
    const JDIMENSION stride =
        cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components);
    JSAMPARRAY row =
        (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, stride, 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        jpeg_read_scanlines(cinfo, row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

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
