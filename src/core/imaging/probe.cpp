/*
 * Identifies an image file's container from its leading bytes and routes the probe, decode and
 * memory-estimate requests to the reader for that container. The private sniff step opens the
 * file, reads at most eight bytes and matches them through container_of. Each public entry point
 * calls sniff first, so the file is opened once there and again by the chosen reader. An
 * unreadable or unrecognised file produces an empty or failed result carrying sniff's error text.
 * A fixed table also turns mode names into readable descriptions.
 */
#include "core/imaging/probe.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/imaging/formats.h"

namespace tollbeck {
namespace image_readers {

FilePtr open_for_reading(const std::filesystem::path& path, std::string& error) {
    FilePtr file{std::fopen(path.c_str(), "rb")};
    // errno is read straight after fopen fails, before any other call can overwrite it.
    if (!file) error = std::generic_category().message(errno);
    return file;
}

// A head shorter than a signature never matches, so truncated files fall through to nullopt.
std::optional<ImageContainer> container_of(std::string_view head) {
    using namespace std::string_view_literals;
    // The sv literals keep embedded NUL bytes in the signature length; "II*\0" built from a plain
    // char pointer would stop at the NUL and compare only three bytes.
    if (head.starts_with("\xFF\xD8\xFF"sv)) return ImageContainer::Jpeg;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv) || head.starts_with("II+\0"sv) ||
        head.starts_with("MM\0+"sv)) {
        return ImageContainer::Tiff;
    }
    if (head.starts_with("\x89PNG\r\n\x1A\n"sv)) return ImageContainer::Png;
    if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return ImageContainer::Gif;
    return std::nullopt;
}

}  // namespace image_readers

namespace {

struct ModeDescription {
    std::string_view mode;
    std::string_view description;
};

// Searched in order by mode_description; a mode not listed here, such as "PA", is described by its
// own name.
constexpr std::array<ModeDescription, 13> MODE_DESCRIPTIONS{{
    {"1", "b&w 1-bit"},
    {"L", "grayscale 8-bit"},
    {"LA", "grayscale 8-bit + alpha"},
    {"P", "color-map 8-bit "},
    {"RGB", "RGB 24-bit"},
    {"RGBA", "RGBA 24-bit + alpha"},
    {"CMYK", "CMYK 36-bit ink"},
    {"YCbCr", "color video 24-bit"},
    {"LAB", "LAB 24-bit"},
    {"HSV", "HSV 24-bit"},
    {"I", "32-bit signed integer"},
    {"I;16", "16-bit integer"},
    {"F", "32-bit floating point"},
}};

enum class Signature { Unknown, Jpeg, Tiff, Png, Gif };

// The container is decided by the leading bytes: a JPEG saved under a ".tif" name is a JPEG.
Signature sniff(const std::filesystem::path& path, std::string& error) {
    const auto file = image_readers::open_for_reading(path, error);
    if (!file) return Signature::Unknown;
    std::array<char, 8> head{};
    // n may be below 8 for a short file; a 3-byte file holding FF D8 FF still counts as a JPEG.
    const auto n = std::fread(head.data(), 1, head.size(), file.get());
    if (const auto container = image_readers::container_of({head.data(), n})) {
        switch (*container) {
            case ImageContainer::Jpeg:
                return Signature::Jpeg;
            case ImageContainer::Tiff:
                return Signature::Tiff;
            case ImageContainer::Png:
                return Signature::Png;
            case ImageContainer::Gif:
                return Signature::Gif;
        }
    }
    // Tells a failed read apart from readable bytes that match no signature.
    if (std::ferror(file.get())) {
        error = std::generic_category().message(errno);
    } else {
        error = "cannot identify image file";
    }
    return Signature::Unknown;
}

}  // namespace

ImageProbe probe_image(const std::filesystem::path& path) {
    std::string error;
    // sniff's handle is closed by the time this returns, and the chosen reader reopens the path
    // itself.
    switch (sniff(path, error)) {
        case Signature::Jpeg:
            return image_readers::probe_jpeg(path);
        case Signature::Tiff:
            return image_readers::probe_tiff(path);
        case Signature::Png:
            return image_readers::probe_png(path);
        case Signature::Gif:
            return image_readers::probe_gif(path);
        case Signature::Unknown:
            break;
    }
    return {std::nullopt, error};
}

DecodeOutcome decode_image(const std::filesystem::path& path) {
    std::string error;
    switch (sniff(path, error)) {
        case Signature::Jpeg:
            return image_readers::decode_jpeg(path);
        case Signature::Tiff:
            return image_readers::decode_tiff(path);
        case Signature::Png:
            return image_readers::decode_png(path);
        case Signature::Gif:
            return image_readers::decode_gif(path);
        case Signature::Unknown:
            break;
    }
    return {false, error};
}

std::uint64_t decode_memory_estimate(const std::filesystem::path& path) {
    std::string error;
    // sniff's error is dropped here: an unreadable file and a non-JPEG file both give 0.
    return sniff(path, error) == Signature::Jpeg ? image_readers::jpeg_decode_memory(path) : 0;
}

std::string mode_description(std::string_view mode) {
    for (const auto& entry : MODE_DESCRIPTIONS) {
        if (entry.mode == mode) return std::string(entry.description);
    }
    // For example "I;16" gives "16-bit integer", while "CMYKA" comes back unchanged.
    return std::string(mode);
}

namespace image_readers {

std::optional<ImageContainer> sniff_container(const std::filesystem::path& path,
                                              std::string& error) {
    // On nullopt, error holds sniff's reason, either the system message or "cannot identify image
    // file".
    switch (sniff(path, error)) {
        case Signature::Jpeg:
            return ImageContainer::Jpeg;
        case Signature::Tiff:
            return ImageContainer::Tiff;
        case Signature::Png:
            return ImageContainer::Png;
        case Signature::Gif:
            return ImageContainer::Gif;
        case Signature::Unknown:
            break;
    }
    return std::nullopt;
}

}  // namespace image_readers

}  // namespace tollbeck
