/*
 * Builds developer-readable text of values for diagnostic reports. quoted_form, float_form and
 * bytes_form render single values; list_form, tuple_form and json_form build on them by joining
 * already-rendered items with ", " through joined. json_form recurses through arrays and objects,
 * so nested values take the same forms.
 */
#include "core/debug_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

namespace tollbeck {
namespace {

template <class Number>
std::string shortest_float(Number value) {
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars without a format gives the shortest text that reads back exactly: 300.0 becomes
    // "300", which the next check turns into "300.0", while 0.1 stays "0.1" and -0.0 becomes
    // "-0.0".
    std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
    // "300" would read as a whole number; "inf", "nan" and "1e+20" are unambiguous already.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    return text;
}

}  // namespace

std::string quoted_form(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    // Double quotes are chosen only when they spare escaping: it's comes out as "it's", while text
    // holding both kinds of quote, or neither, uses single quotes and escapes each single quote.
    const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string float_form(double value) { return shortest_float(value); }
std::string float_form(float value) { return shortest_float(value); }

std::string bytes_form(std::span<const unsigned char> bytes) {
    std::string out = "b'";
    // Only the first BYTES_SHOWN bytes are written: 100 bytes show 48 of them, then the closing
    // quote and "... (100 bytes)".
    for (const unsigned char byte : bytes.first(std::min(bytes.size(), BYTES_SHOWN))) {
        if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    out += '\'';
    if (bytes.size() > BYTES_SHOWN) out += fmt::format("... ({} bytes)", bytes.size());
    return out;
}

std::string list_form(const std::vector<std::string>& texts) {
    std::vector<std::string> items;
    items.reserve(texts.size());
    for (const auto& text : texts) items.push_back(quoted_form(text));
    return '[' + joined(items) + ']';
}

std::string tuple_form(const std::vector<std::string>& items) {
    // The trailing comma marks a one-item tuple: {"5"} gives (5,), an empty vector gives () and
    // two items give (a, b).
    return '(' + joined(items) + (items.size() == 1 ? ",)" : ")");
}

std::string json_form(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return quoted_form(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::number_float:
            return float_form(value.get<double>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return value.dump();
        case nlohmann::json::value_t::array: {
            std::vector<std::string> items;
            for (const auto& item : value) items.push_back(json_form(item));
            return '[' + joined(items) + ']';
        }
        case nlohmann::json::value_t::object: {
            std::vector<std::string> items;
            // Keys are always quoted and come in the object's own iteration order.
            for (const auto& [key, item] : value.items()) {
                items.push_back(quoted_form(key) + ": " + json_form(item));
            }
            return '{' + joined(items) + '}';
        }
        default:
            // null, and any other type not handled above, reads as None.
            return "None";
    }
}

}  // namespace tollbeck
