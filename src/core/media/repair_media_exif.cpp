// Kept apart from repair_media.cpp so that only this small unit pays for the JSON templates.
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "core/media/exiftool_util.h"
#include "core/media/repair_media.h"

namespace tollbeck {

// Reads the file's tags and prefers the key "EXIF:Orientation" over a bare "Orientation". It
// accepts an integer, or a fractional number truncated toward zero. It also accepts a string that
// is wholly a decimal integer, so "6 " or "6a" gives nothing.
std::optional<int> get_exif_orientation(const std::filesystem::path& filepath) {
    const TagMap tags = read_tags(filepath);
    if (!tags.is_object()) return std::nullopt;
    auto found = tags.find("EXIF:Orientation");
    if (found == tags.end()) found = tags.find("Orientation");
    if (found == tags.end()) return std::nullopt;
    if (found->is_number_integer()) return found->get<int>();
    if (found->is_number()) return static_cast<int>(found->get<double>());
    if (found->is_string()) {
        const auto& text = found->get_ref<const std::string&>();
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return value;
    }
    return std::nullopt;
}

}  // namespace tollbeck
