// Runs one operation on its own thread and routes the log lines and the progress reports of the
// object it works on back to the window's thread. A Worker runs once and is never restarted; every
// operation gets a new one.
//
// Threads: run() executes on the worker thread. The three signals are emitted there and reach
// receivers on the window's thread queued, in emission order: every log_message of an operation
// arrives before its error, and that before its done. The worker never touches a widget.
#pragma once

#include <QThread>
#include <chrono>
#include <functional>
#include <utility>

#include "core/log_sink.h"
#include "core/progress.h"

namespace tollbeck::gui {

// How a worker reads and replaces the log sink of the object whose operation it runs.
struct SinkSlot {
    std::function<const LogSink&()> get;
    std::function<void(LogSink)> set;
    // Installs the progress sink for the operation; empty for an object that reports none.
    std::function<void(ProgressSink)> set_progress{};
};

// The sink slot of any object with `const LogSink& log() const` and `void set_log(LogSink)`,
// such as the Vorirero facade. The object must outlive the worker.
// With `void set_progress(ProgressSink)` as well, its progress is routed too.
template <class Facade>
SinkSlot sink_slot_of(Facade& facade) {
    SinkSlot slot{[&facade]() -> const LogSink& { return facade.log(); },
                  [&facade](LogSink sink) { facade.set_log(std::move(sink)); }};
    if constexpr (requires { facade.set_progress(ProgressSink{}); }) {
        slot.set_progress = [&facade](ProgressSink sink) { facade.set_progress(std::move(sink)); };
    }
    return slot;
}

class Worker : public QThread {
    Q_OBJECT
public:
    Worker(SinkSlot sink, std::function<void()> operation, QObject* parent = nullptr);
    // Waits for a running operation to end: a running thread must never be destroyed.
    ~Worker() override;

signals:
    // Every line logged through the sink while the operation runs.
    void log_message(const QString& message, const QString& level);
    // Once, when an exception escapes the operation: "{type}: {message}", where {type} is the
    // exception's class name without namespaces.
    void error(const QString& text);
    // How far the operation has come: progress_text() of the report, files done and total, and
    // for a display that counts the estimate down, the report's operation and its estimate in
    // seconds (-1: none). At most every PROGRESS_INTERVAL, but the first report and the one of
    // the last file always.
    void progress(const QString& text, qint64 done, qint64 total, const QString& operation,
                  qint64 seconds_left);
    // Exactly once at the end, after an error too, once the previous sink is back in place.
    void done();

public:
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

protected:
    void run() override;

private:
    SinkSlot sink_;
    std::function<void()> operation_;
};

}  // namespace tollbeck::gui
