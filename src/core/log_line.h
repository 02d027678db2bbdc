// The batch log's line form, shared by the window's console and the command line so that both
// leave identical lines in catalog/batch.log.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tollbeck {

// Logged text holds file names and catalog titles, which may carry any byte but "/" and NUL. A
// line feed there would forge a second log line, an escape sequence would drive the operator's
// terminal. Every C0 control character and DEL becomes a visible escape: "\n", "\r", "\t" and
// "\x1b"-style for the others, the C1 controls "\u009b"-style, and so are the line and paragraph
// separators and the bidirectional controls (U+2028, U+2029, U+202A to U+202E, U+2066 to
// U+2069), which would break a line or reorder it in a viewer; a backslash stays as it is. With
// `keep_line_feeds` line feeds pass unchanged: for the program's own multi-line reports, whose
// inserted values were escaped.
std::string escape_control_characters(std::string_view text, bool keep_line_feeds = false);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): the only text the catalog files may hold.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// "[HH:MM:SS] [LEVEL  ] message": the level upper-cased and padded to seven characters (a longer
// level is written whole); the message with its control characters escaped, inner line feeds
// kept (see escape_control_characters).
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
