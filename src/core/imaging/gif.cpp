// GIF through giflib, which reports errors as codes rather than by printing or jumping.
#include "core/imaging/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/imaging/limits.h"

namespace tollbeck::image_readers {
namespace {

struct GifCloser {
    void operator()(GifFileType* gif) const noexcept {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

std::string gif_error_text(int code) {
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "GIF error " + std::to_string(code);
}

GifPtr open_gif(const std::filesystem::path& path, std::string& error) {
    int code = 0;
    GifPtr gif{DGifOpenFileName(path.c_str(), &code)};
    if (!gif) error = gif_error_text(code);
    return gif;
}

enum class GifRecord { Image, End, Error };

// Moves to the next image descriptor, stepping over extension blocks; the graphic control
// extension before it (transparency) goes to `control` when given.
GifRecord next_image(GifFileType* gif, GraphicsControlBlock* control = nullptr) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GifRecord::Error;
        if (type == TERMINATE_RECORD_TYPE) return GifRecord::End;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            return DGifGetImageDesc(gif) == GIF_ERROR ? GifRecord::Error : GifRecord::Image;
        }
        if (type != EXTENSION_RECORD_TYPE) return GifRecord::Error;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return GifRecord::Error;
        if (control != nullptr && code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            DGifExtensionToGCB(block[0], block + 1, control);
        }
        while (block != nullptr) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return GifRecord::Error;
        }
    }
}

// Steps over an image's compressed data without decoding it.
bool skip_image_data(GifFileType* gif) {
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
    while (block != nullptr) {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// A colour table that maps every index to the grey of the same value carries no colour: the
// reference image library then reads the picture as greyscale.
bool carries_colour(const ColorMapObject* map) {
    if (map == nullptr) return false;
    for (int i = 0; i < map->ColorCount; ++i) {
        const GifColorType& c = map->Colors[i];
        if (c.Red != i || c.Green != i || c.Blue != i) return true;
    }
    return false;
}

// Rows of a frame in the order they are stored: an interlaced frame stores every eighth row
// first, then the rows between in three more passes.
std::vector<int> stored_row_order(int height, bool interlaced) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    constexpr int START[] = {0, 4, 2, 1};
    constexpr int STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int y = START[pass]; y < height; y += STEP[pass]) order.push_back(y);
    }
    return order;
}

// The one GIF reader: the first frame on the logical screen, as 8-bit RGB; with alpha when the
// frame names a transparent colour or leaves part of the screen uncovered (the rest of the
// screen is transparent rather than the background colour, which viewers ignore as well). The
// later frames are read through too, so that a file cut short or damaged anywhere is refused
// however it is read.
std::string read_first_frame(GifFileType* gif, image_io_detail::RowReceiver& receiver) {
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    const GifRecord first = next_image(gif, &control);
    if (first == GifRecord::Error) return gif_error_text(gif->Error);
    if (first == GifRecord::End) return "no image in GIF file";
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return "GIF screen has no pixels";
    if (auto refusal = pixel_count_refusal(static_cast<std::uint64_t>(gif->SWidth),
                                           static_cast<std::uint64_t>(gif->SHeight))) {
        return *refusal;
    }
    const GifImageDesc desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return "no colour map";
    if (desc.Width <= 0 || desc.Height <= 0 ||
        pixel_count_refusal(static_cast<std::uint64_t>(desc.Width),
                            static_cast<std::uint64_t>(desc.Height))) {
        return "GIF frame size is not possible";
    }
    const bool wants = receiver.wants_rows();
    const auto frame_width = static_cast<std::size_t>(desc.Width);
    // A frame is decoded into one buffer: interlaced rows arrive out of order.
    std::vector<GifPixelType> frame(frame_width *
                                    (wants ? static_cast<std::size_t>(desc.Height) : 1));
    for (const int y : stored_row_order(desc.Height, desc.Interlace)) {
        GifPixelType* line = frame.data() + (wants ? static_cast<std::size_t>(y) * frame_width : 0);
        if (DGifGetLine(gif, line, desc.Width) == GIF_ERROR) return gif_error_text(gif->Error);
    }
    for (;;) {
        const GifRecord record = next_image(gif);
        if (record == GifRecord::End) break;
        if (record == GifRecord::Error || !skip_image_data(gif)) return gif_error_text(gif->Error);
    }

    const bool covers =
        desc.Left == 0 && desc.Top == 0 && desc.Width == gif->SWidth && desc.Height == gif->SHeight;
    Image layout;
    layout.width = static_cast<std::uint32_t>(gif->SWidth);
    layout.height = static_cast<std::uint32_t>(gif->SHeight);
    layout.colour = ColourModel::Rgb;
    const bool alpha = control.TransparentColor != NO_TRANSPARENT_COLOR || !covers;
    layout.samples = alpha ? 4 : 3;
    layout.alpha = alpha ? Alpha::Unassociated : Alpha::None;
    receiver.begin(layout);
    if (!wants) return {};
    std::vector<std::uint8_t> row(std::size_t{layout.width} * layout.samples);
    for (int y = 0; y < gif->SHeight; ++y) {
        std::fill(row.begin(), row.end(), 0);
        const int fy = y - desc.Top;
        if (fy >= 0 && fy < desc.Height) {
            for (int fx = 0; fx < desc.Width; ++fx) {
                const int x = desc.Left + fx;
                if (x < 0 || x >= gif->SWidth) continue;
                const int index = frame[static_cast<std::size_t>(fy) * frame_width +
                                        static_cast<std::size_t>(fx)];
                std::uint8_t* out = row.data() + static_cast<std::size_t>(x) * layout.samples;
                if (index < map->ColorCount) {
                    out[0] = map->Colors[index].Red;
                    out[1] = map->Colors[index].Green;
                    out[2] = map->Colors[index].Blue;
                }
                if (alpha) out[3] = index == control.TransparentColor ? 0 : 255;
            }
        }
        receiver.row(static_cast<std::uint32_t>(y), row.data());
    }
    return {};
}

}  // namespace

ImageProbe probe_gif(const std::filesystem::path& path) {
    std::string error;
    const GifPtr gif = open_gif(path, error);
    if (!gif) return {std::nullopt, error};
    const GifRecord first = next_image(gif.get());
    if (first == GifRecord::Error) return {std::nullopt, gif_error_text(gif->Error)};
    if (first == GifRecord::End) return {std::nullopt, "no image in GIF file"};

    ImageInfo info;
    info.container = ImageContainer::Gif;
    info.width = gif->SWidth;
    info.height = gif->SHeight;
    const bool colour = carries_colour(gif->Image.ColorMap) || carries_colour(gif->SColorMap);
    info.mode = colour ? "P" : "L";

    int frames = 1;
    bool ok = skip_image_data(gif.get());
    while (ok) {
        const GifRecord record = next_image(gif.get());
        if (record == GifRecord::End) break;
        ok = record == GifRecord::Image && skip_image_data(gif.get());
        if (ok) ++frames;
    }
    if (ok) {
        info.frames = frames;
    } else {
        info.frames_error = gif_error_text(gif->Error);
    }
    return {std::move(info), {}};
}

DecodeOutcome decode_gif(const std::filesystem::path& path) {
    std::string error;
    const GifPtr gif = open_gif(path, error);
    if (!gif) return {false, error};
    image_io_detail::RowsDropped dropped;
    error = read_first_frame(gif.get(), dropped);
    return {error.empty(), std::move(error)};
}

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {
namespace {

struct MemoryInput {
    std::string_view bytes;
    std::size_t at = 0;
};

int read_from_memory(GifFileType* gif, GifByteType* buffer, int count) {
    auto* input = static_cast<MemoryInput*>(gif->UserData);
    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max(count, 0)), input->bytes.size() - input->at);
    std::memcpy(buffer, input->bytes.data() + input->at, n);
    input->at += n;
    return static_cast<int>(n);
}

}  // namespace

std::string read_gif(std::string_view bytes, RowReceiver& receiver) {
    MemoryInput input{bytes};
    int code = 0;
    const image_readers::GifPtr gif{DGifOpen(&input, read_from_memory, &code)};
    if (!gif) return "GIF: " + image_readers::gif_error_text(code);
    const std::string error = image_readers::read_first_frame(gif.get(), receiver);
    return error.empty() ? error : "GIF: " + error;
}

}  // namespace tollbeck::image_io_detail
