// The operator's request to stop a long operation (SIGINT or SIGTERM on the command line). The
// operations look at it between two files: the file in hand is finished, rows and journal stay
// in step, and nothing further is begun. Safe to set from a signal handler.
#pragma once

#include <cstdint>
#include <string>

namespace tollbeck {

void request_stop() noexcept;
[[nodiscard]] bool stop_requested() noexcept;
// For a front end that runs one operation after another (the window): before each one.
void clear_stop_request() noexcept;

// "Stopped at the operator's request after {done} of {total} files."
[[nodiscard]] std::string stopped_message(std::int64_t done, std::int64_t total);

}  // namespace tollbeck
