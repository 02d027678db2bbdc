// Values written the way a developer reads them in a diagnostic report: text between single
// quotes with its special characters escaped, numbers plainly, a floating-point number always
// with a decimal point or an exponent, lists in square brackets, tuples in parentheses, byte
// strings as b'...' (long ones cut, with their length), and True, False and None.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

// Byte strings longer than this show only their first bytes, followed by their length.
inline constexpr std::size_t BYTES_SHOWN = 48;

// 'text'; in double quotes when the text holds a single quote and no double quote. Backslash,
// the quote and control characters are escaped; other characters are kept as they are.
[[nodiscard]] std::string quoted_form(std::string_view text);

// The shortest text that reads back as the same number, with ".0" added to a whole number.
[[nodiscard]] std::string float_form(double value);
[[nodiscard]] std::string float_form(float value);

// b'...' with printable ASCII as is and every other byte as \xNN.
[[nodiscard]] std::string bytes_form(std::span<const unsigned char> bytes);

// ['a', 'b'] from texts.
[[nodiscard]] std::string list_form(const std::vector<std::string>& texts);

// (a, b) from items already in debugging form; a one-item tuple is written (a,).
[[nodiscard]] std::string tuple_form(const std::vector<std::string>& items);

// A JSON value: texts quoted, numbers plain, booleans True/False, null None, arrays as lists and
// objects as {'key': value}.
[[nodiscard]] std::string json_form(const nlohmann::json& value);

}  // namespace tollbeck
