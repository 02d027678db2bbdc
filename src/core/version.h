// The version every program prints for --version: the CMake project's version.
#pragma once

#include <string>
#include <string_view>

namespace tollbeck {

[[nodiscard]] std::string_view program_version();

// "<program> <version>", the one line of --version.
[[nodiscard]] std::string version_line(std::string_view program);

}  // namespace tollbeck
