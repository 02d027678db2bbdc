/*
 * Tests that a Worker runs an operation on a thread of its own and forwards the facade's log lines
 * and progress reports to the test thread through queued signals. They also check that a thrown
 * exception becomes one error signal named by the exception's short class name, that done comes
 * last, and that the facade gets its earlier sink back afterwards. FakeFacade and ProgressFacade
 * give the worker a log sink and a progress sink to swap. Recorder and run_and_wait listen on the
 * test thread, and each test reads what they saw only after run_and_wait has returned.
 */
#include "gui/worker.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/facade/vorirero.h"
#include "core/progress.h"
#include "gui/console_window.h"
#include "support/temp_dir.h"

namespace sample {
// A failure type of our own, in a namespace, as the database layer throws.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace sample

namespace tollbeck::gui {
namespace {

// Stands in for the facade: the operations log through whatever sink it holds at the time.
class FakeFacade {
public:
    // The log() and set_log pair let the held sink be read and swapped; the tests expect the
    // worker's sink to be in place only while the operation runs.
    explicit FakeFacade(LogSink sink) : sink_(std::move(sink)) {}
    const LogSink& log() const { return sink_; }
    void set_log(LogSink sink) { sink_ = std::move(sink); }
    // Calls whatever sink is held at that moment, so lines logged inside an operation reach the
    // worker and lines logged before or after reach the sink given at construction.
    void log(std::string_view message, std::string_view level) const { sink_(message, level); }

private:
    LogSink sink_;
};

// Every signal of a worker as "kind:text", in the order it reached the window's thread.
class Recorder {
public:
    // Each handler has context_ as its receiver, which lives on the thread that built the
    // Recorder. A signal emitted on the worker's thread is therefore queued and handled here, in
    // emission order.
    explicit Recorder(Worker& worker) {
        QObject::connect(
            &worker, &Worker::log_message, &context_,
            [this](const QString& message, const QString& level) {
                // Each event becomes one string such as "log:warning:  F1-a-OF1", so a whole run
                // compares against one vector.
                events_.push_back("log:" + level.toStdString() + ":" + message.toStdString());
                check_thread();
            });
        QObject::connect(&worker, &Worker::error, &context_, [this](const QString& text) {
            events_.push_back("error:" + text.toStdString());
            check_thread();
        });
        QObject::connect(&worker, &Worker::done, &context_, [this] {
            events_.push_back("done");
            check_thread();
        });
    }
    const std::vector<std::string>& events() const { return events_; }
    bool off_thread_delivery() const { return off_thread_; }

private:
    // Any handler running on a thread other than context_'s sets the flag, and nothing ever clears
    // it.
    void check_thread() {
        if (QThread::currentThread() != context_.thread()) off_thread_ = true;
    }
    QObject context_;
    std::vector<std::string> events_;
    bool off_thread_ = false;
};

// Starts the worker and returns once its done signal has been handled on this thread; being
// connected last, that handler runs after every other queued delivery of the worker.
void run_and_wait(Worker& worker) {
    // Like the Recorder's context, this one lives on the test thread, so its done handler is
    // queued behind the handlers connected earlier.
    QObject context;
    bool finished = false;
    QObject::connect(&worker, &Worker::done, &context, [&] { finished = true; });
    worker.start();
    // qWaitFor spins this thread's event loop until finished turns true, up to 10 s; without that
    // loop no queued signal would be handled at all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    // Joins the worker's thread, so it has finished before the worker goes out of scope.
    ASSERT_TRUE(worker.wait(10000));
}

TEST(Worker, DeliversLogLinesThenErrorThenDoneAndRestoresTheSink) {
    std::vector<std::string> before_and_after;
    // The facade's own sink must end up holding only the line logged after the run. A line from
    // inside the operation here would mean the worker's sink was never put in place, and an empty
    // list would mean the original sink was not restored.
    FakeFacade facade([&](std::string_view message, std::string_view) {
        before_and_after.emplace_back(message);
    });
    std::thread::id operation_thread;
    Worker worker(sink_slot_of(facade), [&] {
        operation_thread = std::this_thread::get_id();
        facade.log("Scanning batch\u2026", "info");
        facade.log("  F1-a-OF1", "warning");
        // The type lives outside std, yet the expected error drops its namespace and shows
        // "DbError: database is locked".
        throw sample::DbError("database is locked");
    });
    const Recorder recorder(worker);
    run_and_wait(worker);

    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"log:info:Scanning batch\u2026", "log:warning:  F1-a-OF1",
                                        "error:DbError: database is locked", "done"}));
    EXPECT_FALSE(recorder.off_thread_delivery());
    // The operation must have run on a thread other than the test's.
    EXPECT_NE(operation_thread, std::this_thread::get_id());

    // Logged after run_and_wait, so it can only reach the original sink if the worker put that
    // sink back.
    facade.log("after the operation", "info");
    EXPECT_EQ(before_and_after, (std::vector<std::string>{"after the operation"}));
}

TEST(Worker, NamesStandardFailuresByTheirShortClassName) {
    struct Case {
        std::function<void()> operation;
        std::string error;
    };
    const std::vector<Case> cases{
        {[] {
             // The expected text after the class name is the exception's what() text, here as the
             // standard library builds it for a filesystem_error.
             throw std::filesystem::filesystem_error("cannot rename",
                                                     std::make_error_code(std::errc::file_exists));
         },
         "error:filesystem_error: filesystem error: cannot rename: File exists"},
        {[] { throw std::out_of_range("no such row"); }, "error:out_of_range: no such row"},
        {[] { throw 42; }, "error:unknown exception: the operation was stopped"},
    };
    // Each case builds its own facade, worker and recorder, so no event of one case can reach
    // another's list.
    for (const Case& c : cases) {
        FakeFacade facade(discarding_sink());
        Worker worker(sink_slot_of(facade), c.operation);
        const Recorder recorder(worker);
        run_and_wait(worker);
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{c.error, "done"}));
    }
}

// A facade that reports progress as well as log lines.
class ProgressFacade : public FakeFacade {
public:
    using FakeFacade::FakeFacade;
    void set_progress(ProgressSink sink) { progress_ = std::move(sink); }
    const ProgressSink& progress() const { return progress_; }

private:
    ProgressSink progress_;
};

// A walk over many files reaches the window as a few reports, by the queue, on its thread: the
// first and the last always, between them no more than one per interval; after the operation
// the facade reports nowhere again.
TEST(Worker, ThinsProgressOutAndDeliversTheFirstAndLastReport) {
    ProgressFacade facade(discarding_sink());
    constexpr qint64 FILES = 20000;
    std::chrono::steady_clock::duration took{};
    Worker worker(sink_slot_of(facade), [&] {
        const auto start = std::chrono::steady_clock::now();
        // The meter is built inside the operation, from the progress sink the facade holds while
        // the worker runs.
        ProgressMeter meter(facade.progress(), "Scanning", FILES);
        for (qint64 i = 0; i < FILES; ++i) meter.advance();
        // took covers only the loop, the span over which the reports can be spread.
        took = std::chrono::steady_clock::now() - start;
    });
    QObject context;
    std::vector<std::pair<qint64, qint64>> seen;
    bool off_thread = false;
    QString last_text;
    QObject::connect(&worker, &Worker::progress, &context,
                     [&](const QString& text, qint64 done, qint64 total) {
                         seen.emplace_back(done, total);
                         last_text = text;
                         off_thread = off_thread || QThread::currentThread() != context.thread();
                     });
    run_and_wait(worker);

    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front(), std::make_pair(qint64{0}, FILES));
    EXPECT_EQ(seen.back(), std::make_pair(FILES, FILES));
    EXPECT_EQ(last_text.toStdString(), "Scanning: 20000 of 20000 files");
    // The bound is the first and last report, one per whole PROGRESS_INTERVAL elapsed, and one
    // more for rounding. For example, a loop taking 3.5 intervals allows 2 + 3 + 1 = 6 reports.
    EXPECT_LE(seen.size(), 2 + static_cast<std::size_t>(took / Worker::PROGRESS_INTERVAL) + 1);
    EXPECT_FALSE(off_thread);
    // An empty progress sink shows the worker took its own sink away and left none behind.
    EXPECT_FALSE(facade.progress()) << "the worker's sink is taken away at the end";
}

TEST(Worker, ASuccessfulOperationEndsWithDoneOnly) {
    FakeFacade facade(discarding_sink());
    bool ran = false;
    Worker worker(sink_slot_of(facade), [&] {
        ran = true;
        facade.log("Scan complete", "success");
    });
    const Recorder recorder(worker);
    run_and_wait(worker);
    EXPECT_TRUE(ran);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"log:success:Scan complete", "done"}));
}

TEST(Worker, FailureReachesTheConsoleAfterEveryLineItLogged) {
    // The real console serves both as the facade's own sink and as the receiver of the signals.
    ConsoleWindow console;
    FakeFacade facade(console.sink());
    Worker worker(sink_slot_of(facade), [&] {
        facade.log("step one", "info");
        throw std::runtime_error("disk full");
    });
    // The window's wiring: lines to the console, the failure as an error line.
    QObject::connect(&worker, &Worker::log_message, &console, &ConsoleWindow::append_message);
    QObject::connect(&worker, &Worker::error, &console, [&](const QString& text) {
        console.append_message(QStringLiteral("ERROR: ") + text, QStringLiteral("error"));
    });
    run_and_wait(worker);

    const QTextDocument* document = console.view().document();
    // Exactly two blocks shows that the line was not written twice, once by a sink and once by a
    // signal, and that the error came after it.
    ASSERT_EQ(document->blockCount(), 2);
    // Only the end of each block is compared, because the console puts a prefix ending in "]"
    // before every message.
    EXPECT_TRUE(document->firstBlock().text().endsWith(QStringLiteral("] step one")));
    EXPECT_TRUE(
        document->lastBlock().text().endsWith(QStringLiteral("] ERROR: runtime_error: disk full")));
}

TEST(Worker, OpensARealBatchWithItsLinesRoutedAndTheFacadeSinkRestored) {
    const tollbeck::testing::TempDir dir;
    // A fresh batch folder with only an empty media folder, so load_or_initialize has to create
    // the catalog folder.
    const std::filesystem::path batch = dir / "QRB250101-harbor";
    std::filesystem::create_directories(batch / "media");
    std::vector<std::string> window_lines;
    Vorirero facade(batch, [&](std::string_view message, std::string_view) {
        window_lines.emplace_back(message);
    });

    Worker worker(sink_slot_of(facade), [&] { facade.load_or_initialize(); });
    const Recorder recorder(worker);
    run_and_wait(worker);

    // Only the two info lines from opening the batch are expected, followed by done; the Batch
    // line is matched by its prefix alone.
    ASSERT_EQ(recorder.events().size(), 3u);
    EXPECT_EQ(recorder.events()[0], "log:info:Created catalog folder.");
    EXPECT_TRUE(recorder.events()[1].starts_with("log:info:Batch ")) << recorder.events()[1];
    EXPECT_EQ(recorder.events()[2], "done");
    EXPECT_TRUE(facade.is_open());
    // While the operation ran, none of its lines reached the facade's own sink.
    EXPECT_TRUE(window_lines.empty());

    // log() returns the held sink itself, which is called directly here.
    facade.log()("after the operation", "info");
    EXPECT_EQ(window_lines, (std::vector<std::string>{"after the operation"}));
}

}  // namespace
}  // namespace tollbeck::gui
