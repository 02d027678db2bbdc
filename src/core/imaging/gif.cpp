// GIF through giflib, which reports errors as codes rather than by printing or jumping.
#include <gif_lib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/imaging/formats.h"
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

// Moves to the next image descriptor, stepping over extension blocks.
GifRecord next_image(GifFileType* gif) {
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
    const GifRecord first = next_image(gif.get());
    if (first == GifRecord::Error) return {false, gif_error_text(gif->Error)};
    if (first == GifRecord::End) return {false, "no image in GIF file"};
    const int width = gif->Image.Width;
    const int height = gif->Image.Height;
    if (width <= 0 || height <= 0) return {true, {}};
    if (auto refusal = pixel_count_refusal(static_cast<std::uint64_t>(width),
                                           static_cast<std::uint64_t>(height))) {
        return {false, *refusal};
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (int row = 0; row < height; ++row) {
        if (DGifGetLine(gif.get(), line.data(), width) == GIF_ERROR) {
            return {false, gif_error_text(gif->Error)};
        }
    }
    return {true, {}};
}

}  // namespace tollbeck::image_readers
