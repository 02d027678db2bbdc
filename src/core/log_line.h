// The batch log's line form, shared by the window's console and the command line so that both
// leave identical lines in catalog/batch.log.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tollbeck {

// "[HH:MM:SS] [LEVEL  ] message": the level upper-cased and padded to seven characters (a longer
// level is written whole); the message unchanged, inner line feeds included.
std::string format_log_line(std::string_view time_of_day, std::string_view level,
                            std::string_view message);

// Appends one line and a line feed to the file, opening and closing it for this line alone so
// that everything filed so far is on disk if the program ends abruptly. Returns false when the
// file cannot be opened or written, or is a symbolic link, which is never followed (errno tells
// which); the caller decides whether that matters.
bool append_log_line(const std::filesystem::path& path, std::string_view line);

// The short class name of an exception, without namespace ("DbError", "filesystem_error").
std::string exception_type_name(const std::exception& error);

}  // namespace tollbeck
