// What a file is taken for by its name. The name decides which acceptance rules apply and which
// operations are offered; how the file is read is decided by its leading bytes, so a JPEG saved
// under a ".tif" name is still read as a JPEG (and refused for the mismatch).
#pragma once

#include <filesystem>
#include <string>

namespace tollbeck {

enum class FileKind { Jpeg, Tiff, Pdf, Other };

// The last extension of the file name, dot included, in lower case; empty for a name without a
// dot or whose last dot is its first or its last character.
[[nodiscard]] std::string file_suffix(const std::filesystem::path& path);

// ".jpg"/".jpeg", ".tif"/".tiff", ".pdf" in any case; everything else is Other.
[[nodiscard]] FileKind file_kind_by_name(const std::filesystem::path& path);

// JPEG and TIFF: the kinds whose pixels the repair and rotation may rewrite.
[[nodiscard]] inline bool is_image_kind(FileKind kind) noexcept {
    return kind == FileKind::Jpeg || kind == FileKind::Tiff;
}

}  // namespace tollbeck
