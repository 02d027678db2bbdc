/*
 * Keeps one process-wide atomic stop flag that the operator's stop sets and long operations poll.
 */
#include "core/stop_request.h"

#include <fmt/format.h>

#include <atomic>

namespace tollbeck {
namespace {

std::atomic<bool> stop_flag{false};
// A lock-free atomic can be stored from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

// Relaxed order is enough, since only the flag itself is shared and no other data.
void request_stop() noexcept { stop_flag.store(true, std::memory_order_relaxed); }

void clear_stop_request() noexcept { stop_flag.store(false, std::memory_order_relaxed); }

bool stop_requested() noexcept { return stop_flag.load(std::memory_order_relaxed); }

std::string stopped_message(std::int64_t done, std::int64_t total) {
    return fmt::format("Stopped at the operator's request after {} of {} files.", done, total);
}

}  // namespace tollbeck
