// What can be said about any file without an image or PDF library: its type guessed from its
// signature bytes, and the date the file system keeps for it. Neither throws.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tollbeck {

inline constexpr std::string_view UNREADABLE_TYPE = "Unreadable";

// The type libmagic finds in the leading bytes, written as that type's usual file extension in
// upper case ("JPG", "TIFF", "ZIP", "MP4"); UNREADABLE_TYPE when it names no type or fails.
// The magic database is loaded once per thread, on first use.
[[nodiscard]] std::string guess_file_type(const std::filesystem::path& path);

// The earliest moment the file system knows of the file: the earlier of its birth time (where
// the file system records one) and its modification time. A copy that kept its times, or a
// rewrite that kept the original's time, is younger by birth than by modification, and still
// dates from when its content was made. Empty when the file cannot be examined.
[[nodiscard]] std::optional<timespec> filesystem_moment(const std::filesystem::path& path);

// filesystem_moment as a local date "YYYY-MM-DD"; empty when the file cannot be examined.
[[nodiscard]] std::optional<std::string> filesystem_date(const std::filesystem::path& path);

// The local date "YYYY-MM-DD" of a moment; empty when the system cannot convert it.
[[nodiscard]] std::optional<std::string> local_date(const timespec& moment);

}  // namespace tollbeck
