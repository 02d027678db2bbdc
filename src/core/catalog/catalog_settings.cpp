/*
 * Reads catalog settings from a QSettings-style INI file and merges them with the environment and
 * a command-line option. read_settings_file keeps only [General] keys whose values unescape to a
 * single text through unescape_settings_value. That function undoes quoting, C and octal escapes
 * and "\x" UTF-16 units, which Utf16Units joins into UTF-8. resolve_catalog_settings then layers
 * defaults, file, environment and option, a later non-empty source replacing an earlier one. A
 * missing or unreadable file gives an empty map and so the defaults.
 */
#include "core/catalog/catalog_settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tollbeck {
namespace {

constexpr std::string_view BLANKS = " \t\r\n";

// Returns an empty view when the text is all blanks; the result points into the caller's text, so
// it must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// Encodes one code point as one to four UTF-8 bytes; for example 0xE9 is below 0x800, so it
// becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// QSettings writes a character it does not keep as it is as "\x" and its UTF-16 code unit; a
// character beyond the first plane comes as two such units.
class Utf16Units {
public:
    // A high surrogate is held until the next unit, and a low one right after it joins it: D83D
    // then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit first flushes a
    // waiting high surrogate as U+FFFD. A value above 0x10FFFF also becomes U+FFFD.
    void add(std::string& out, std::uint32_t unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flush(out);
            high_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF && high_ != 0) {
            append_utf8(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
            high_ = 0;
            return;
        }
        flush(out);
        append_utf8(out, unit > 0x10FFFF ? 0xFFFD : unit);
    }
    // A high surrogate with no low one after it stands for nothing readable.
    void flush(std::string& out) {
        if (high_ != 0) append_utf8(out, 0xFFFD);
        high_ = 0;
    }

private:
    // Zero means no high surrogate is waiting; a real high surrogate is never zero, so the value
    // doubles as the flag.
    std::uint32_t high_ = 0;
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

CatalogSettings default_catalog_settings() { return {catalog_api_url(), CATALOG_DEFAULT_TIMEOUT}; }

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise $HOME/.config is used, or a
// relative ".config" when HOME is unset.
std::filesystem::path settings_file_path() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".config";
    }
    return base / "Tollbeck" / "Tollbeck.conf";
}

// Returns nullopt when the value is not one plain text: an "@" form other than "@@", or an
// unquoted comma. Double quotes only toggle the quoted span and are dropped from the result.
std::optional<std::string> unescape_settings_value(std::string_view raw) {
    std::string_view text = trimmed(raw);
    if (!text.empty() && text.front() == '@') {
        // "@@" keeps a text that begins with "@"; any other "@" form is a value of another type.
        if (text.substr(0, 2) != "@@") return std::nullopt;
        text.remove_prefix(1);
    }
    std::string out;
    Utf16Units units;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // An unquoted comma makes the value a list, which QSettings would not read as one text.
        if (c == ',' && !quoted) return std::nullopt;
        // A plain character, or a backslash that ends the text, is copied as it is; a waiting high
        // surrogate is flushed first so the output keeps the input's order.
        if (c != '\\' || i + 1 == text.size()) {
            units.flush(out);
            out += c;
            continue;
        }
        const char e = text[++i];
        if (e == 'x') {
            std::uint32_t unit = 0;
            std::size_t digits = 0;
            // At most eight hex digits are taken; "\x" with no digits adds unit 0, a NUL
            // character.
            while (i + 1 < text.size() && is_hex(text[i + 1]) && digits < 8) {
                const char h = text[++i];
                unit = unit * 16 +
                       static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++digits;
            }
            units.add(out, unit);
            continue;
        }
        units.flush(out);
        // An octal escape takes one to three digits, so "\101" gives 65, the letter 'A'.
        if (e >= '0' && e <= '7') {
            unsigned value = static_cast<unsigned>(e - '0');
            for (int n = 0;
                 n < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++n) {
                value = value * 8 + static_cast<unsigned>(text[++i] - '0');
            }
            append_utf8(out, value);
            continue;
        }
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            default:
                out += e;
                break;  // \" \' \? \\ and anything else stand for themselves
        }
    }
    units.flush(out);
    return out;
}

SettingsValues read_settings_file(const std::filesystem::path& path) {
    SettingsValues values;
    std::ifstream in(path, std::ios::binary);
    if (!in) return values;
    // A header other than "[General]" turns collection off until a later "[General]" header turns
    // it back on.
    bool in_general = true;  // keys before any group header belong to [General]
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == ';' || text.front() == '#') continue;
        if (text.front() == '[') {
            in_general = text == "[General]";
            continue;
        }
        const auto equals = text.find('=');
        // Lines without '=' are skipped; a key that appears again replaces its earlier value.
        if (!in_general || equals == std::string_view::npos) continue;
        const std::string key(trimmed(text.substr(0, equals)));
        // A value that does not unescape to one text leaves any earlier value of that key in
        // place.
        if (auto value = unescape_settings_value(text.substr(equals + 1))) {
            values[key] = std::move(*value);
        }
    }
    return values;
}

CatalogSettings resolve_catalog_settings(const SettingsValues& file_values,
                                         const std::optional<std::string>& url_option) {
    CatalogSettings settings{TOLLBECK_CATALOG_API_URL_DEFAULT, CATALOG_DEFAULT_TIMEOUT};
    if (const auto it = file_values.find(SETTINGS_CATALOG_URL_KEY); it != file_values.end()) {
        const std::string_view url = trimmed(it->second);
        if (!url.empty()) settings.api_url = url;
    }
    if (const auto it = file_values.find(SETTINGS_CATALOG_TIMEOUT_KEY); it != file_values.end()) {
        const std::string_view text = trimmed(it->second);
        int seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // A timeout counts only when the whole trimmed text is a decimal int within the minimum
        // and maximum; "30s" or an out-of-range number keeps the default.
        if (ec == std::errc() && end == text.data() + text.size() &&
            seconds >= CATALOG_TIMEOUT_MIN_SECONDS && seconds <= CATALOG_TIMEOUT_MAX_SECONDS) {
            settings.timeout = std::chrono::seconds(seconds);
        }
    }
    // An empty environment variable is treated as unset, so the file's URL stays.
    if (const char* env = std::getenv(CATALOG_API_URL_ENV); env != nullptr && *env != '\0') {
        settings.api_url = env;
    }
    if (url_option && !url_option->empty()) settings.api_url = *url_option;
    return settings;
}

// Zero means no usable setting: a missing key, text that is not wholly an unsigned number, or a
// count above SCREENING_THREADS_MAX all give 0.
unsigned resolve_screening_threads(const SettingsValues& file_values) {
    const auto it = file_values.find(SETTINGS_SCREENING_THREADS_KEY);
    if (it == file_values.end()) return 0;
    const std::string_view text = trimmed(it->second);
    unsigned threads = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (ec != std::errc() || end != text.data() + text.size() || threads > SCREENING_THREADS_MAX) {
        return 0;
    }
    return threads;
}

}  // namespace tollbeck
