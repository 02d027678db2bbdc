#include "core/log_line.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <typeinfo>

namespace tollbeck {

namespace {

constexpr std::size_t LEVEL_WIDTH = 7;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Drops every namespace or enclosing-class prefix, but leaves template arguments alone.
std::string strip_scopes(std::string_view name) {
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
    }
    return std::string(name.substr(start));
}

}  // namespace

std::string format_log_line(std::string_view hhmmss, std::string_view level,
                            std::string_view message) {
    std::string padded;
    padded.reserve(std::max(level.size(), LEVEL_WIDTH));
    for (const char c : level) padded += ascii_upper(c);
    if (padded.size() < LEVEL_WIDTH) padded.append(LEVEL_WIDTH - padded.size(), ' ');

    std::string line;
    line.reserve(hhmmss.size() + padded.size() + message.size() + 6);
    line += '[';
    line += hhmmss;
    line += "] [";
    line += padded;
    line += "] ";
    line += message;
    return line;
}

bool append_log_line(const std::filesystem::path& path, std::string_view line) {
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out) return false;
    out << line << '\n';
    out.close();
    return !out.fail();
}

std::string exception_type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return strip_scopes(status == 0 && demangled ? demangled.get() : mangled);
}

}  // namespace tollbeck
