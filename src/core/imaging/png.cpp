// PNG through libpng. libpng's default error handler prints to the standard error stream before
// it jumps; ours only records the message. Each setjmp lives in one small function without
// objects that have destructors; buffers are allocated between the two stages, outside them.
#include "core/imaging/png.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/imaging/container.h"
#include "core/imaging/limits.h"

namespace tollbeck::image_readers {
namespace {

using image_io_detail::RowReceiver;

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

using Transformations = void (*)(png_structp, png_infop, const PngHeader&);

// Reads the chunks before the image data; with `transform`, requests its transformations before
// libpng works out the row layout. `file` is null when the reader already has its input.
bool read_png_header(png_structp png, png_infop info, std::FILE* file, PngHeader* header,
                     Transformations transform = nullptr) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (file != nullptr) png_init_io(png, file);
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
    if (transform != nullptr) transform(png, info, *header);
    header->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header->row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool read_png_rows_one(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool finish_png(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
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

// Reads a PNG from memory through libpng's callback; the file's bytes are already held.
struct MemoryInput {
    std::string_view bytes;
    std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t count) {
    auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (count > input->bytes.size() - input->at) png_error(png, "Read Error: file cut short");
    std::memcpy(out, input->bytes.data() + input->at, count);
    input->at += count;
}

// Samples as the file stores them: no gamma or colour-space conversion (libpng's simplified
// reader would take 16-bit data without a gAMA chunk for linear light and change its tones).
// Palettes become RGB, grey of 1, 2 or 4 bits becomes 8-bit grey over the full range, a tRNS
// chunk becomes an alpha sample, and 16-bit samples stay 16-bit, in the host's byte order, for
// the one scaling to 8 bits that every 16-bit picture gets.
void request_samples_as_stored(png_structp png, png_infop info, const PngHeader& header) {
    if (header.color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (header.color_type == PNG_COLOR_TYPE_GRAY && header.bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    if (header.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
}

// The layout the transformations above give, known once png_read_update_info has run.
Image layout_of(png_structp png, png_infop info, const PngHeader& header) {
    Image layout;
    layout.width = header.width;
    layout.height = header.height;
    layout.samples = png_get_channels(png, info);
    layout.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
    layout.colour = layout.samples >= 3 ? ColourModel::Rgb : ColourModel::Grey;
    layout.alpha = layout.samples == 2 || layout.samples == 4 ? Alpha::Unassociated : Alpha::None;
    return layout;
}

// Reads every row of every pass into `rows`; with `one_row`, all go through its first row, for a
// decode that only has to succeed.
bool read_png_rows(png_structp png, png_infop info, const PngHeader* header, png_bytep* rows,
                   bool one_row) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < header->passes; ++pass) {
        for (png_uint_32 y = 0; y < header->height; ++y) {
            png_read_row(png, rows[one_row ? 0 : y], nullptr);
        }
    }
    png_read_end(png, info);
    return true;
}

// The one PNG reader: header, transformations, rows. Reads from `file` when it is set, else from
// `bytes`. An interlaced picture is assembled whole before its rows are handed on; any other is
// handed on a row at a time.
std::string read_png_from(std::FILE* file, std::string_view bytes, RowReceiver& receiver) {
    PngReader reader;
    if (!reader.ready()) return "cannot set up the PNG reader";
    MemoryInput input{bytes};
    if (file == nullptr) png_set_read_fn(reader.png, &input, read_from_memory);
    PngHeader header;
    if (!read_png_header(reader.png, reader.info, file, &header, request_samples_as_stored)) {
        return reader.messages.error;
    }
    if (auto refusal = pixel_count_refusal(header.width, header.height)) return *refusal;
    const Image layout = layout_of(reader.png, reader.info, header);
    const bool whole = header.passes > 1 && receiver.wants_rows();
    std::vector<png_byte> pixels(header.row_bytes * (whole ? header.height : 1));
    std::vector<png_bytep> rows(whole ? header.height : 1);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.data() + y * header.row_bytes;
    receiver.begin(layout);
    if (whole) {
        if (!read_png_rows(reader.png, reader.info, &header, rows.data(), false)) {
            return reader.messages.error;
        }
        for (png_uint_32 y = 0; y < header.height; ++y) receiver.row(y, rows[y]);
        return {};
    }
    if (header.passes > 1) {
        return read_png_rows(reader.png, reader.info, &header, rows.data(), true)
                   ? std::string()
                   : std::string(reader.messages.error);
    }
    for (png_uint_32 y = 0; y < header.height; ++y) {
        if (!read_png_rows_one(reader.png, rows[0])) return reader.messages.error;
        receiver.row(y, rows[0]);
    }
    if (!finish_png(reader.png, reader.info)) return reader.messages.error;
    return {};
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
    image_io_detail::RowsDropped dropped;
    error = read_png_from(file.get(), {}, dropped);
    return {error.empty(), std::move(error)};
}

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {

std::string read_png(std::string_view bytes, RowReceiver& receiver) {
    const std::string error = image_readers::read_png_from(nullptr, bytes, receiver);
    return error.empty() ? error : "PNG: " + error;
}

}  // namespace tollbeck::image_io_detail
