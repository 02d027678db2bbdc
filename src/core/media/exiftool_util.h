// ExifTool run as a one-shot child process: read every tag of files as JSON, or rewrite one
// file's Orientation tag. Never throws; failures give an empty result or false.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tollbeck {

inline constexpr int EXIFTOOL_TIMEOUT_SECONDS = 30;

// Tag key to value ("Orientation" or "EXIF:Orientation" to 6, ...); empty on any failure.
using TagMap = nlohmann::json;

// The tags of one file (a JSON object), or an empty object on any failure.
TagMap read_tags(const std::filesystem::path& filepath, bool numeric = true,
                 int timeout = EXIFTOOL_TIMEOUT_SECONDS);

// The tags of many files in one run, matched back to each file by SourceFile; a file ExifTool
// printed nothing for has no entry.
std::map<std::filesystem::path, TagMap> read_tags_many(
    const std::vector<std::filesystem::path>& filepaths, bool numeric = true,
    int timeout = EXIFTOOL_TIMEOUT_SECONDS);

// Sets the orientation tag, keeping the file's modification time; true exactly when ExifTool
// exited with status 0.
bool write_orientation(const std::filesystem::path& filepath, int value,
                       int timeout = EXIFTOOL_TIMEOUT_SECONDS);

// What a rewrite changed about the picture, so that the copied metadata is brought up to date.
struct MetadataRewrite {
    // The new file's pixels stand as its source's orientation asked; its own orientation tag is
    // kept, and no orientation is copied from the source.
    bool orientation_applied = false;
    // Width and height swapped: the pixel dimensions that EXIF and XMP record are left out
    // rather than copied wrong (the TIFF's own dimension tags are always the new ones).
    bool dimensions_swapped = false;
};

// Copies the metadata of `from` into `to` in one ExifTool run: EXIF with its sub-directories,
// GPS, XMP, IPTC with its character set, Photoshop resources and the ICC profile. What only
// describes the stored layout of `from` (compression, bits, YCbCr coding, XMP copies of the TIFF
// layout tags) is not copied, and
// `rewrite` says what else to leave out or to refresh. ExifTool rewrites `to` through a file of
// its own beside it. Returns the empty text on success, else the reason.
std::string copy_metadata(const std::filesystem::path& from, const std::filesystem::path& to,
                          const MetadataRewrite& rewrite, int timeout = EXIFTOOL_TIMEOUT_SECONDS);

// Whether a file name is that of ExifTool's copy of a file it is rewriting ("<name>_exiftool_tmp"),
// which a killed rewrite leaves beside the original: never a file of its own.
[[nodiscard]] bool is_exiftool_temp_name(const std::filesystem::path& name);

}  // namespace tollbeck
