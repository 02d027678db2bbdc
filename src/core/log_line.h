// The batch log's line form, shared by every writer of `catalog/batch.log`, and the short name of
// an exception type as the operator sees it in "ERROR: {type}: {message}".
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tollbeck {

// "[{hhmmss}] [{LEVEL}] {message}": the level upper-cased and left-aligned in a field of seven
// characters (a longer level is kept whole); the message is copied unchanged, inner line feeds
// included, and no line feed is added.
[[nodiscard]] std::string format_log_line(std::string_view hhmmss, std::string_view level,
                                          std::string_view message);

// Opens `path` for appending in text mode, writes `line` and a line feed, and closes it again, so
// every line filed so far is on disk even if the program ends abruptly. Returns false when the
// file cannot be opened or written; never throws for that.
[[nodiscard]] bool append_log_line(const std::filesystem::path& path, std::string_view line);

// The exception's dynamic class name without its namespaces: "filesystem_error" for a
// std::filesystem::filesystem_error, "DbError" for a tollbeck::DbError.
[[nodiscard]] std::string exception_type_name(const std::exception& error);

}  // namespace tollbeck
