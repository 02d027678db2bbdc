// Case folding of ASCII letters only. File suffixes, image modes, PDF/A codes and catalog keys
// are ASCII, and std::tolower would fold by the process locale (a Turkish locale folds 'I' to a
// dotless i), so the same name could be judged differently on two machines.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tollbeck {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = ascii_lower(c);
    return lowered;
}

[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
    std::string raised(text);
    for (char& c : raised) c = ascii_upper(c);
    return raised;
}

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a,
                                                        std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text,
                                                             std::string_view prefix) noexcept {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace tollbeck
