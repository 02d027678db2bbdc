// Content checksums of media files (SHA-256, as the BagIt convention writes them: 64 lower-case
// hex digits) and the stamp that tells whether a file may have changed since it was hashed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tollbeck {

// Size and modification time of a file: what the file cache compares to decide that a file is
// the one it screened and hashed.
struct FileStamp {
    std::int64_t size_bytes = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names (links followed); empty when it cannot be read.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The SHA-256 of the file's bytes as 64 lower-case hex digits; empty when the file cannot be
// opened or read to its end (an I/O error included).
[[nodiscard]] std::optional<std::string> sha256_file(const std::filesystem::path& path);

// The SHA-256 of `bytes`, as sha256_file writes it.
[[nodiscard]] std::string sha256_text(std::string_view bytes);

// Whether `text` has the form of a SHA-256 as written here.
[[nodiscard]] bool is_sha256_text(std::string_view text);

}  // namespace tollbeck
