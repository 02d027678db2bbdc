// How far an operation that walks files has come: files done of files total and an estimate of
// the time left. The services report into a ProgressSink as they go; a front end shows it (the
// command line on its terminal, the window in its status bar) and nothing of it reaches the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tollbeck {

struct ProgressReport {
    std::string operation{};  // what is being done, as a verb: "Scanning", "Repairing", ...
    std::int64_t done = 0;
    std::int64_t total = 0;
    // From the pace so far; none until a file is done, and none once all are.
    std::optional<std::chrono::seconds> remaining{};
    bool operator==(const ProgressReport&) const = default;
};

// Called on the thread that runs the operation, once at its start, after every file and at the
// end; a sink that draws must thin the calls out itself.
using ProgressSink = std::function<void(const ProgressReport&)>;

// "Scanning: 12 of 300 files, about 4 min 05 s left"; without the estimate while there is none.
[[nodiscard]] std::string progress_text(const ProgressReport& report);
// "45 s", "4 min 05 s", "2 h 03 min".
[[nodiscard]] std::string duration_text(std::chrono::seconds duration);
// The report as it stands `since` after it was made: its estimate counted down with the clock,
// for a front end that redraws while one long file is worked on. The estimate stays at one second
// at least, as long as the files are not all done.
[[nodiscard]] ProgressReport counted_down(const ProgressReport& report,
                                          std::chrono::steady_clock::duration since);

// Counts the files of one operation and reports each step to the sink. The estimate assumes the
// files left take as long on average as those done.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Reports 0 of `total` at once. An empty sink makes a meter that reports nothing.
    ProgressMeter(const ProgressSink& sink, std::string operation, std::int64_t total,
                  Now now = Clock::now);

    // `files` more are done; a count beyond the total raises the total with it.
    void advance(std::int64_t files = 1);
    // Files found after the start (a folder listed only when reached).
    void add_to_total(std::int64_t files);
    // The files are worked on `files` at a time: the first of them ends when the others are still
    // under way, so no estimate is made until that many are done (it would be `files` times too
    // long).
    void set_concurrency(std::int64_t files) { concurrency_ = std::max<std::int64_t>(1, files); }
    [[nodiscard]] const ProgressReport& report() const { return report_; }

private:
    void send();

    ProgressSink sink_;
    Now now_;
    Clock::time_point start_;
    ProgressReport report_;
    std::int64_t concurrency_ = 1;
};

// Advances a meter by one file when it goes out of scope, however the file's step ended.
class ProgressStep {
public:
    explicit ProgressStep(ProgressMeter& meter) : meter_(meter) {}
    ~ProgressStep();
    ProgressStep(const ProgressStep&) = delete;
    ProgressStep& operator=(const ProgressStep&) = delete;

private:
    ProgressMeter& meter_;
};

}  // namespace tollbeck
