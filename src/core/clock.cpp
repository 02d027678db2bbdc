/*
 * Each text formats the current local time with strftime through one helper, so the three differ
 * only in their pattern.
 */
#include "core/clock.h"

#include <ctime>

namespace tollbeck {
namespace {

std::string format_now(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // strftime returns 0 when the text would not fit, which gives an empty string.
    const std::size_t n = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, n);
}

}  // namespace

std::string local_date_text() { return format_now("%Y-%m-%d"); }
std::string local_timestamp_text() { return format_now("%Y-%m-%dT%H:%M:%S"); }
std::string local_time_of_day_text() { return format_now("%H:%M:%S"); }

}  // namespace tollbeck
