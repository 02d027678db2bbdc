#include "core/version.h"

namespace tollbeck {

// TOLLBECK_VERSION is a macro supplied by the build.
std::string_view program_version() { return TOLLBECK_VERSION; }

// For "tollbeck" this gives "tollbeck" and a space, then the version.
std::string version_line(std::string_view program) {
    std::string line(program);
    line += ' ';
    line += program_version();
    return line;
}

}  // namespace tollbeck
