// The process's resident sizes, as the memory benchmarks read them.
#pragma once

#include <string>

namespace tollbeck::bench {

// A value in kB from /proc/self/status ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(const std::string& key);

// Sets the peak resident size back to the current one (Linux 4.0 and later).
bool reset_peak();

}  // namespace tollbeck::bench
