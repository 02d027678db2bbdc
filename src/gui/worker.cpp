#include "gui/worker.h"

#include <exception>

#include "core/log_line.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

Worker::Worker(SinkSlot sink, std::function<void()> operation, QObject* parent)
    : QThread(parent), sink_(std::move(sink)), operation_(std::move(operation)) {}

Worker::~Worker() { wait(); }

void Worker::run() {
    LogSink previous = sink_.get();
    // The services read the sink afresh on every call, so every line of the operation passes here.
    sink_.set([this](std::string_view message, std::string_view level) {
        emit log_message(to_qstring(message), to_qstring(level));
    });

    // Thinned out here, on the worker's thread, so that a fast walk does not flood the window's
    // event queue with redraws.
    if (sink_.set_progress) {
        sink_.set_progress([this, last = std::chrono::steady_clock::time_point{},
                            first = true](const ProgressReport& report) mutable {
            const auto now = std::chrono::steady_clock::now();
            if (!first && report.done < report.total && now - last < PROGRESS_INTERVAL) return;
            first = report.done >= report.total;  // a following operation starts afresh
            last = now;
            emit progress(to_qstring(progress_text(report)), report.done, report.total,
                          to_qstring(report.operation),
                          report.remaining ? static_cast<qint64>(report.remaining->count()) : -1);
        });
    }

    try {
        operation_();
    } catch (const std::exception& failure) {
        emit error(to_qstring(exception_type_name(failure)) + QStringLiteral(": ") +
                   to_qstring(escape_control_characters(failure.what())));
    } catch (...) {
        // Not silent: the operator sees that the operation ended abnormally.
        emit error(tr("unknown exception: the operation was stopped"));
    }

    sink_.set(std::move(previous));
    if (sink_.set_progress) sink_.set_progress({});
    emit done();
}

}  // namespace tollbeck::gui
