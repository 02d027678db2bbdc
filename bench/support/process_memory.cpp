/*
 * Reads kB values from /proc/self/status and resets the peak resident size through
 * /proc/self/clear_refs.
 */
#include "support/process_memory.h"

#include <fstream>

namespace tollbeck::bench {

long status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Only a line starting with the key and its colon matches; stol skips the padding and
        // stops before " kB".
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace tollbeck::bench
