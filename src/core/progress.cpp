/*
 * Formats progress reports as text and keeps the running count and estimate for one operation.
 * ProgressMeter takes its start from the injected clock, updates its report on each advance or
 * change of total, and passes every update to the sink; ProgressStep advances it from a
 * destructor.
 */
#include "core/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tollbeck {

std::string duration_text(std::chrono::seconds duration) {
    // Negative durations print as 0 s; 7380 s gives "2 h 03 min", with its seconds dropped.
    const std::int64_t seconds = std::max<std::int64_t>(0, duration.count());
    if (seconds < 60) return fmt::format("{} s", seconds);
    if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
    return fmt::format("{} h {:02} min", seconds / 3600, seconds % 3600 / 60);
}

std::string progress_text(const ProgressReport& report) {
    std::string text = fmt::format("{}: {} of {} file{}", report.operation, report.done,
                                   report.total, report.total == 1 ? "" : "s");
    if (report.remaining) text += fmt::format(", about {} left", duration_text(*report.remaining));
    return text;
}

ProgressReport counted_down(const ProgressReport& report,
                            std::chrono::steady_clock::duration since) {
    ProgressReport now = report;
    if (now.remaining) {
        // Elapsed time is floored to whole seconds and the result held at 1 s: 10 s left and 2.7 s
        // since gives 8 s; 12 s since gives 1 s, not a negative.
        const auto left = *now.remaining - std::chrono::floor<std::chrono::seconds>(since);
        now.remaining = std::max(left, std::chrono::seconds(1));
    }
    return now;
}

ProgressMeter::ProgressMeter(const ProgressSink& sink, std::string operation, std::int64_t total,
                             Now now)
    : sink_(sink),
      now_(std::move(now)),
      start_(now_()),
      report_{.operation = std::move(operation), .total = std::max<std::int64_t>(0, total)} {
    send();
}

void ProgressMeter::advance(std::int64_t files) {
    report_.done += std::max<std::int64_t>(0, files);
    report_.total = std::max(report_.total, report_.done);
    report_.remaining.reset();
    if (report_.done >= concurrency_ && report_.done < report_.total) {
        const auto elapsed = now_() - start_;
        // From the pace so far: 10 done in 50 s out of 30 gives 50 × 20 / 10 = 100 s left, rounded
        // up to whole seconds.
        const auto left = elapsed * (report_.total - report_.done) / report_.done;
        report_.remaining = std::chrono::ceil<std::chrono::seconds>(left);
    }
    send();
}

void ProgressMeter::add_to_total(std::int64_t files) {
    report_.total += std::max<std::int64_t>(0, files);
    // advance(0) recomputes the estimate against the new total and reports it.
    advance(0);
}

void ProgressMeter::send() {
    if (sink_) sink_(report_);
}

ProgressStep::~ProgressStep() {
    try {
        meter_.advance();
    } catch (...) {
        // A display that failed must not end the operation, least of all while it unwinds.
    }
}

}  // namespace tollbeck
