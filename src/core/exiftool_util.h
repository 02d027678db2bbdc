// ExifTool run as a one-shot child process: read every tag of files as JSON, or rewrite one
// file's Orientation tag. Never throws; failures give an empty result or false.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// Sets the orientation tag; true exactly when ExifTool exited with status 0.
bool write_orientation(const std::filesystem::path& filepath, int value,
                       int timeout = EXIFTOOL_TIMEOUT_SECONDS);

}  // namespace tollbeck
