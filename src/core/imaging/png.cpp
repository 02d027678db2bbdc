// PNG through libpng. libpng's default error handler prints to the standard error stream before
// it jumps; ours only records the message. Each setjmp lives in one small function without
// objects that have destructors; buffers are allocated between the two stages, outside them.
#include <png.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/imaging/formats.h"
#include "core/imaging/limits.h"

namespace tollbeck::image_readers {
namespace {

struct PngMessages {
    char error[256];
};

[[noreturn]] void jump_on_png_error(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    std::snprintf(messages->error, sizeof messages->error, "%s", message);
    png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// Owns the read and info structs, however far the reading got.
struct PngReader {
    PngMessages messages{};
    png_structp png = nullptr;
    png_infop info = nullptr;

    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, jump_on_png_error,
                                     ignore_png_warning);
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngReader() {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    [[nodiscard]] bool ready() const { return png != nullptr && info != nullptr; }
};

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    png_uint_32 frames = 1;
    int passes = 1;
    png_size_t row_bytes = 0;
};

// The acTL chunk of an animated PNG carries the frame count; libpng keeps it as unknown data.
constexpr png_byte ACTL_CHUNK[] = {'a', 'c', 'T', 'L', '\0'};

bool read_png_header(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, ACTL_CHUNK, 1);
    png_read_info(png, info);
    png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth,
                 &header->color_type, nullptr, nullptr, nullptr);
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(chunks[i].name, ACTL_CHUNK, 4) == 0 && chunks[i].size >= 4) {
            const png_byte* d = chunks[i].data;
            header->frames = (png_uint_32{d[0]} << 24) | (png_uint_32{d[1]} << 16) |
                             (png_uint_32{d[2]} << 8) | png_uint_32{d[3]};
        }
    }
    header->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header->row_bytes = png_get_rowbytes(png, info);
    return true;
}

// Every pass of an interlaced image goes through the same one-row buffer: only whether the
// data decodes matters here, not the assembled picture.
bool read_png_rows(png_structp png, png_infop info, const PngHeader* header, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < header->passes; ++pass) {
        for (png_uint_32 y = 0; y < header->height; ++y) png_read_row(png, row, nullptr);
    }
    png_read_end(png, info);
    return true;
}

// The reference image library's names for PNG layouts.
std::string png_mode(int bit_depth, int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
            if (bit_depth == 1) return "1";
            return bit_depth == 16 ? "I" : "L";
        case PNG_COLOR_TYPE_RGB:
            return "RGB";
        case PNG_COLOR_TYPE_PALETTE:
            return "P";
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return bit_depth == 16 ? "RGBA" : "LA";
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return "RGBA";
        default:
            return "PNG colour type " + std::to_string(color_type);
    }
}

}  // namespace

ImageProbe probe_png(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {std::nullopt, error};
    PngReader reader;
    if (!reader.ready()) return {std::nullopt, "cannot set up the PNG reader"};
    PngHeader header;
    if (!read_png_header(reader.png, reader.info, file.get(), &header)) {
        return {std::nullopt, reader.messages.error};
    }
    ImageInfo info;
    info.container = ImageContainer::Png;
    info.mode = png_mode(header.bit_depth, header.color_type);
    info.width = header.width;
    info.height = header.height;
    info.frames = static_cast<int>(std::min<png_uint_32>(header.frames, INT_MAX));
    return {std::move(info), {}};
}

DecodeOutcome decode_png(const std::filesystem::path& path) {
    std::string error;
    const FilePtr file = open_for_reading(path, error);
    if (!file) return {false, error};
    PngReader reader;
    if (!reader.ready()) return {false, "cannot set up the PNG reader"};
    PngHeader header;
    if (!read_png_header(reader.png, reader.info, file.get(), &header)) {
        return {false, reader.messages.error};
    }
    if (auto refusal = pixel_count_refusal(header.width, header.height)) return {false, *refusal};
    std::vector<png_byte> row(header.row_bytes);
    if (!read_png_rows(reader.png, reader.info, &header, row.data())) {
        return {false, reader.messages.error};
    }
    return {true, {}};
}

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {

// libpng's simplified reader does every conversion itself (palette, 16 bits, grey with alpha,
// gamma), so a PNG comes out as 8-bit grey or RGB, with unassociated alpha when it has any.
std::string read_png(std::string_view bytes, RowReceiver& receiver) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
        return std::string("PNG: ") + png.message;
    }
    if (auto refusal = pixel_count_refusal(png.width, png.height)) {
        png_image_free(&png);
        return "PNG: " + *refusal;
    }
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = (colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0U);
    Image layout;
    layout.width = png.width;
    layout.height = png.height;
    layout.colour = colour ? ColourModel::Rgb : ColourModel::Grey;
    layout.samples = static_cast<std::uint16_t>(PNG_IMAGE_PIXEL_CHANNELS(png.format));
    layout.alpha = alpha ? Alpha::Unassociated : Alpha::None;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
        const std::string message = std::string("PNG: ") + png.message;
        png_image_free(&png);
        return message;
    }
    receiver.begin(layout);
    const std::size_t row_bytes = std::size_t{layout.width} * layout.samples;
    for (std::uint32_t y = 0; y < layout.height; ++y)
        receiver.row(y, pixels.data() + y * row_bytes);
    return {};
}

}  // namespace tollbeck::image_io_detail
