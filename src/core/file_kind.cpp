/*
 * Classifies a path by its last extension alone, lower-cased, so the decision never reads the
 * file's bytes.
 */
#include "core/file_kind.h"

#include "core/ascii.h"

namespace tollbeck {

std::string file_suffix(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // Example: ".profile" has its dot at 0 and "scan." ends in one, so both give no suffix, while
    // "a.b.TIF" gives ".tif".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return ascii_lower(std::string_view(name).substr(dot));
}

FileKind file_kind_by_name(const std::filesystem::path& path) {
    const std::string suffix = file_suffix(path);
    if (suffix == ".jpg" || suffix == ".jpeg") return FileKind::Jpeg;
    if (suffix == ".tif" || suffix == ".tiff") return FileKind::Tiff;
    if (suffix == ".pdf") return FileKind::Pdf;
    return FileKind::Other;
}

}  // namespace tollbeck
