/*
 * Checks UTF-8 well-formedness, escapes control, C1 and layout characters so that logged text
 * stays on one visible line, and builds and appends log lines. format_log_line escapes both the
 * level and the message before padding. append_log_line opens, writes and closes the file for each
 * line, refusing symbolic and hard links. exception_type_name demangles the exception's dynamic
 * type and strips its outer namespace.
 */
#include "core/log_line.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

#include "core/ascii.h"
#include "core/fs_util.h"

namespace tollbeck {

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Leads 0xC0 and 0xC1 fall to the final else: they could only start overlong two-byte
        // forms. 0x80 to 0xBF are continuation bytes and cannot lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        // Rejects overlong and out-of-range forms. E0 80 80 decodes to 0, below 0x800; ED A0 80
        // decodes to the surrogate 0xD800; F4 90 80 80 decodes to 0x110000, past the maximum.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

namespace {

// The code point of a three-byte UTF-8 sequence at `i` when it is one of the line and paragraph
// separators (U+2028, U+2029) or a bidirectional embedding, override or isolate (U+202A to
// U+202E, U+2066 to U+2069): a viewer breaks the line there or reorders what follows.
std::optional<unsigned> layout_control_at(std::string_view text, std::size_t i) {
    // Needs all three bytes in range; a truncated E2 at the end falls through to the byte-wise
    // cases in the caller.
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xe2) return std::nullopt;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if ((second == 0x80 && third >= 0xa8 && third <= 0xae) ||
        (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {
        // Rebuilds the code point from the low bits: E2 80 A8 gives 0x2000 + (0 << 6) + 0x28 =
        // 0x2028, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 = 0x2066.
        return 0x2000U + ((second & 0x3fU) << 6U) + (third & 0x3fU);
    }
    return std::nullopt;
}

}  // namespace

std::string escape_control_characters(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
        if (const std::optional<unsigned> code = layout_control_at(text, i)) {
            out += fmt::format("\\u{:04x}", *code);
            // Skips the two continuation bytes already written out as the escape.
            i += 2;
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // The C1 controls, U+0080 to U+009F, in UTF-8: U+009B starts a terminal sequence.
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += keep_line_feeds ? "\n" : "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

std::string format_log_line(std::string_view time_of_day, std::string_view level,
                            std::string_view message) {
    return fmt::format("[{}] [{:<7}] {}", time_of_day,
                       ascii_upper(escape_control_characters(level)),
                       escape_control_characters(message, true));
}

bool append_log_line(const std::filesystem::path& path, std::string_view line) {
    // Never through a link: the lines would be filed wherever it points, outside the batch.
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.is_open()) return false;
    // A file with another link elsewhere could be reached outside the batch, so it is refused with
    // EPERM set for the caller.
    if (refuse_hard_linked(fd.get())) {
        errno = EPERM;
        return false;
    }
    std::string text(line);
    text += '\n';
    try {
        write_all(fd, text, path);
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
    // A failing close also counts as a failed write.
    return !fd.try_close();
}

std::string exception_type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // Falls back to the mangled name when demangling fails.
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Template arguments could hold "::" too; only the outer name's namespace is cut.
    const auto open = name.find('<');
    // Searches only before the first '<': "tollbeck::DbError" becomes "DbError", and
    // "ns::Box<std::a>" keeps "Box<std::a>".
    const auto scope = name.rfind("::", open);
    if (scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

}  // namespace tollbeck
