// Where core values become Qt values and back. Core texts are UTF-8; paths stay
// std::filesystem::path until they reach a Qt call.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck::gui {

// The media ids that the table and the thumbnails exchange.
using MediaIds = std::vector<std::int64_t>;

inline QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline QString to_qstring(const std::string& utf8) { return to_qstring(std::string_view(utf8)); }

// An absent value becomes the empty text.
inline QString to_qstring(const std::optional<std::string>& utf8) {
    return utf8 ? to_qstring(*utf8) : QString();
}

inline std::string to_utf8(const QString& text) { return text.toStdString(); }

// Qt and std::filesystem agree on the native encoding through these two.
QString path_to_qstring(const std::filesystem::path& path);
std::filesystem::path qstring_to_path(const QString& path);

}  // namespace tollbeck::gui
