// Where the program finds its catalog: the address built into it, the user's settings file, the
// environment and the command line, each overriding the one before. The settings file is the one
// the window writes with QSettings (INI format); the command-line tools read it here, without Qt.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/validator.h"

namespace tollbeck {

// The keys of the settings file's [General] group.
inline constexpr const char* SETTINGS_CATALOG_URL_KEY = "catalog_api_url";
inline constexpr const char* SETTINGS_CATALOG_TIMEOUT_KEY = "catalog_timeout_seconds";
// A time-out outside this range in the file is ignored: the default stands.
inline constexpr int CATALOG_TIMEOUT_MIN_SECONDS = 1;
inline constexpr int CATALOG_TIMEOUT_MAX_SECONDS = 600;

// How many threads screen a folder's files; missing, 0 or not a whole number in range: one
// per core.
inline constexpr const char* SETTINGS_SCREENING_THREADS_KEY = "screening_threads";
inline constexpr unsigned SCREENING_THREADS_MAX = 256;

struct CatalogSettings {
    std::string api_url;
    std::chrono::milliseconds timeout = CATALOG_DEFAULT_TIMEOUT;
    bool operator==(const CatalogSettings&) const = default;
};

// The built-in address (or the environment's) with the default time-out: what a program uses
// that is given no settings.
[[nodiscard]] CatalogSettings default_catalog_settings();

// `$XDG_CONFIG_HOME/Tollbeck/Tollbeck.conf`, or `$HOME/.config/Tollbeck/Tollbeck.conf` when the
// variable is unset or not absolute: where QSettings keeps the window's settings on Linux.
[[nodiscard]] std::filesystem::path settings_file_path();

// The keys and values of the [General] group of an INI file written by QSettings, values
// unescaped. A missing or unreadable file gives no entries; other groups are skipped.
using SettingsValues = std::map<std::string, std::string>;
[[nodiscard]] SettingsValues read_settings_file(const std::filesystem::path& path);

// One value as QSettings writes it: optional double quotes around it, backslash escapes (\n,
// \t, \", \\, \xhhhh with the UTF-16 code unit in hex, ...), a leading "@@" for a text that begins
// with "@". Surrounding blanks outside quotes are dropped. None for a value that QSettings
// would not read as one text: a list (an unquoted comma) or another type ("@Variant(...)").
[[nodiscard]] std::optional<std::string> unescape_settings_value(std::string_view raw);

// The settings in effect: the built-in address, then the file's values, then the environment
// variable TOLLBECK_CATALOG_API_URL, then `url_option` (the command line's --catalog). A time-out
// that is not a whole number of seconds in range keeps the default.
[[nodiscard]] CatalogSettings resolve_catalog_settings(
    const SettingsValues& file_values, const std::optional<std::string>& url_option = {});

// The screening threads the file asks for; 0 (one per core) unless it gives a whole number from
// 1 to SCREENING_THREADS_MAX.
[[nodiscard]] unsigned resolve_screening_threads(const SettingsValues& file_values);

}  // namespace tollbeck
