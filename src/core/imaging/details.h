// What an image file holds beyond the screening's findings, for the inspection report: the
// container and pixel layout, the informational entries of the file (resolution, embedded
// profiles, EXIF and XMP blocks, comments) and, for a TIFF, every tag of its first image
// directory. Values are already written in debugging form (core/debug_form.h). Nothing here
// throws for a damaged file or writes to the standard streams, and no handle stays open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tollbeck {

struct InfoEntry {
    std::string key;
    std::string value;
    bool operator==(const InfoEntry&) const = default;
};

struct TiffTagEntry {
    std::uint32_t number = 0;
    // The TIFF or EXIF standard's name; "tag_" and the number for a tag libtiff does not know.
    std::string name;
    std::string value;
    bool operator==(const TiffTagEntry&) const = default;
};

struct ImageDetails {
    std::string format;  // the container: "JPEG", "TIFF", "PNG" or "GIF"
    std::string mode;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<InfoEntry> info;
    std::vector<TiffTagEntry> tiff_tags;  // ascending tag number; empty for other containers
};

struct ImageInspection {
    // The C library that read (or failed to read) the file: "libjpeg", "libtiff", "libpng" or
    // "giflib"; for a file no library recognises, the one its suffix names.
    std::string library;
    std::optional<ImageDetails> details;  // empty when the file could not be opened or decoded
    std::string error;                    // the library's or the system's reason when empty
};

// Opens the file, decodes every pixel, then reads its entries and tags.
[[nodiscard]] ImageInspection inspect_image(const std::filesystem::path& path);

}  // namespace tollbeck
