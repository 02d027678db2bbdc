// The log sink through which every layer reports to the operator.
#pragma once

#include <functional>
#include <string_view>

namespace tollbeck {

// Called with a message and a level: "info", "warning", "error" or "success".
using LogSink = std::function<void(std::string_view message, std::string_view level)>;

// A sink that drops every message; stands in wherever no sink was given.
inline LogSink discarding_sink() {
    return [](std::string_view, std::string_view) {};
}

}  // namespace tollbeck
