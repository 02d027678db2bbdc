// The driver of bench/large_folder_bench.sh: shows a folder of many files in the media table and
// the thumbnail pane side by side, as the window does, and reports how long until the panes are
// painted and the pictures in sight are in, the memory, and how long each scroll step holds the
// window while the grid is flung from top to bottom.
//
//     large_folder_bench FOLDER [COUNT SOURCE]
//
// FOLDER holds the files (every file in it, in name order); their paths are made relative to
// FOLDER's grandparent, the batch folder. With COUNT and SOURCE, SOURCE is first hard-linked into
// FOLDER under COUNT names. Prints one "name: value" line per figure; times of the window's own
// thread are given as wall clock and as that thread's CPU time, which a busy machine does not
// inflate.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/media_table.h"
#include "gui/thumbnail_pane.h"
#include "support/linked_folder.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using tollbeck::MediaWithDoc;
using tollbeck::gui::MediaTablePane;
using tollbeck::gui::ThumbnailPane;

// A line of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
    const long kb = tollbeck::bench::status_kb(key);
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

// Counts the paints of a widget and remembers when the first came.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* widget, const QElapsedTimer& clock) : clock_(clock) {
        widget->installEventFilter(this);
    }
    qint64 first_ms = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && first_ms < 0 && clock_.isValid()) {
            first_ms = clock_.elapsed();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer& clock_;
};

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: large_folder_bench FOLDER [COUNT SOURCE]\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    const fs::path root = folder.parent_path().parent_path();
    if (argc > 3) {
        tollbeck::bench::link_copies(argv[3], folder, 1, std::stoi(argv[2]), [](int i) {
            char name[64];
            std::snprintf(name, sizeof name, "Street_1-%05d-VE-OP196301.jpg", i);
            return std::string(name);
        });
    }

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<MediaWithDoc> rows = tollbeck::bench::folder_rows(folder, root, names, 1);

    QSplitter window(Qt::Vertical);
    auto* table = new MediaTablePane;
    auto* pane = new ThumbnailPane;
    window.addWidget(table);
    window.addWidget(pane);
    window.resize(1000, 1100);
    window.setSizes({300, 800});
    window.show();
    wait_ms(300);
    const double rss_before = status_mb("VmRSS");

    QElapsedTimer clock;
    PaintWatch table_paint(table->viewport(), clock);
    PaintWatch pane_paint(pane->widget(), clock);
    bool in_sight = false;
    qint64 in_sight_ms = -1;
    QObject::connect(pane, &ThumbnailPane::pictures_loaded, [&] {
        if (!in_sight) in_sight_ms = clock.elapsed();
        in_sight = true;
    });

    clock.start();
    table->load_media(rows);
    const qint64 table_call_ms = clock.elapsed();
    pane->load_media(rows, root);
    const qint64 load_call_ms = clock.elapsed();
    while (!in_sight || pane_paint.first_ms < 0 || table_paint.first_ms < 0) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (clock.elapsed() > 120'000) break;
    }
    wait_ms(200);
    const double rss_loaded = status_mb("VmRSS");

    // The fling: ten wheel notches every 16 ms, top to bottom; each step is timed from the wheel
    // event to the end of the repaint it causes, and a 5 ms ticker finds the longest the event
    // loop went without a turn meanwhile.
    QScrollBar* bar = pane->verticalScrollBar();
    QWidget* viewport = pane->viewport();
    std::vector<double> steps;
    std::vector<double> step_cpu;
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    since_tick.start();
    ticker.start();
    QElapsedTimer fling;
    fling.start();
    double rss_peak_scroll = 0;
    while (bar->value() < bar->maximum()) {
        QElapsedTimer step;
        step.start();
        const double cpu_before = thread_cpu_ms();
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -1200), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        viewport->repaint();
        steps.push_back(static_cast<double>(step.nsecsElapsed()) / 1e6);
        step_cpu.push_back(thread_cpu_ms() - cpu_before);
        wait_ms(16);
        if (steps.size() % 100 == 0) {
            rss_peak_scroll = std::max(rss_peak_scroll, status_mb("VmRSS"));
        }
    }
    const qint64 fling_ms = fling.elapsed();
    ticker.stop();
    // A jump with the scroll bar from the bottom to the top and back.
    QElapsedTimer jump;
    jump.start();
    bar->setValue(0);
    viewport->repaint();
    const double jump_up_ms = static_cast<double>(jump.nsecsElapsed()) / 1e6;
    jump.restart();
    bar->setValue(bar->maximum() / 2);
    viewport->repaint();
    const double jump_middle_ms = static_cast<double>(jump.nsecsElapsed()) / 1e6;
    wait_ms(2000);

    std::printf("files: %zu\n", rows.size());
    std::printf("table_load_call_ms: %lld\n", static_cast<long long>(table_call_ms));
    std::printf("load_calls_ms: %lld\n", static_cast<long long>(load_call_ms));
    std::printf("table_first_paint_ms: %lld\n", static_cast<long long>(table_paint.first_ms));
    std::printf("grid_first_paint_ms: %lld\n", static_cast<long long>(pane_paint.first_ms));
    std::printf("pictures_in_sight_ms: %lld\n", static_cast<long long>(in_sight_ms));
    std::printf("scroll_steps: %zu over %lld ms\n", steps.size(), static_cast<long long>(fling_ms));
    std::printf("scroll_step_median_ms: %.1f\n", percentile(steps, 0.5));
    std::printf("scroll_step_p99_ms: %.1f\n", percentile(steps, 0.99));
    std::printf("scroll_step_worst_ms: %.1f\n", percentile(steps, 1.0));
    std::printf("scroll_step_cpu_median_ms: %.1f\n", percentile(step_cpu, 0.5));
    std::printf("scroll_step_cpu_p99_ms: %.1f\n", percentile(step_cpu, 0.99));
    std::printf("scroll_step_cpu_worst_ms: %.1f\n", percentile(step_cpu, 1.0));
    std::printf("longest_stall_while_scrolling_ms: %lld\n", static_cast<long long>(longest_gap));
    std::printf("jump_to_top_ms: %.1f\n", jump_up_ms);
    std::printf("jump_to_middle_ms: %.1f\n", jump_middle_ms);
    std::printf("cells_built: %zu\n", pane->cells().size());
    std::printf("cached_pictures: %d (%d KB)\n", pane->cached_pictures(), pane->cached_kilobytes());
    std::printf("rss_before_mb: %.0f\n", rss_before);
    std::printf("rss_loaded_mb: %.0f\n", rss_loaded);
    std::printf("rss_while_scrolling_max_mb: %.0f\n", rss_peak_scroll);
    std::printf("rss_end_mb: %.0f\n", status_mb("VmRSS"));
    std::printf("peak_rss_mb: %.0f\n", status_mb("VmHWM"));
    return 0;
}
