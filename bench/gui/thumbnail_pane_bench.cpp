// How long the window is held when a folder of many scans is shown in the thumbnail pane, how
// long until every picture is in, and the longest the event loop went without a turn meanwhile.
//
// Input: one photographic JPEG of 2400 x 1800 pixels, hard-linked under many names so that every
// cell decodes its own file. Run on the offscreen platform unless told otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "gui/thumbnail_pane.h"

namespace {

namespace fs = std::filesystem;
using tollbeck::MediaWithDoc;
using tollbeck::gui::ThumbnailPane;

// CPU time of this thread: on a busy machine the wall clock also counts other programs.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr int SCAN_W = 2400;
constexpr int SCAN_H = 1800;

struct Folder {
    fs::path root;
    std::vector<MediaWithDoc> rows;
};

QImage scan_like_picture() {
    QImage picture(SCAN_W, SCAN_H, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, SCAN_W, SCAN_H);
    gradient.setColorAt(0, QColor(0xe8, 0xdc, 0xc0));
    gradient.setColorAt(1, QColor(0x40, 0x38, 0x30));
    painter.fillRect(picture.rect(), gradient);
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        painter.setPen(QColor::fromRgb(static_cast<QRgb>(random())));
        painter.drawLine(static_cast<int>(random() % SCAN_W), static_cast<int>(random() % SCAN_H),
                         static_cast<int>(random() % SCAN_W), static_cast<int>(random() % SCAN_H));
    }
    return picture;
}

const Folder& folder_of(int count) {
    static std::map<int, Folder> folders;
    auto found = folders.find(count);
    if (found != folders.end()) return found->second;

    Folder folder;
    folder.root = fs::temp_directory_path() / ("tollbeck-thumb-bench-" + std::to_string(count));
    fs::remove_all(folder.root);
    const fs::path media = folder.root / "media" / "F1-bench-OF1";
    fs::create_directories(media);
    const fs::path original = folder.root / "scan.jpg";
    scan_like_picture().save(QString::fromStdString(original.string()), "JPEG", 90);
    for (int i = 0; i < count; ++i) {
        const std::string name = "QRB250101-bench_196223_VE_" + std::to_string(i) + ".jpg";
        fs::create_hard_link(original, media / name);
        MediaWithDoc row;
        row.media_id = i;
        row.filename = name;
        row.filepath = (fs::path("media") / "F1-bench-OF1" / name).string();
        row.ready = (i % 3) != 0;
        row.page_num = 1;
        row.num_pages = 1;
        folder.rows.push_back(std::move(row));
    }
    return folders.emplace(count, std::move(folder)).first->second;
}

// Loads the folder into a fresh pane (no cache) or the same pane again (all cached).
void run_load(benchmark::State& state, bool reuse_pane) {
    const Folder& folder = folder_of(static_cast<int>(state.range(0)));
    double call_ms = 0;
    double call_cpu_ms = 0;
    double all_ms = 0;
    double stall_ms = 0;
    ThumbnailPane warm;
    if (reuse_pane) {
        QEventLoop loop;
        QObject::connect(&warm, &ThumbnailPane::pictures_loaded, &loop, &QEventLoop::quit);
        warm.load_media(folder.rows, folder.root);
        if (warm.pending_pictures() > 0) loop.exec();
    }
    for (auto _ : state) {
        ThumbnailPane fresh;
        ThumbnailPane& pane = reuse_pane ? warm : fresh;
        pane.resize(1000, 800);
        pane.show();

        // A 5 ms ticker: the largest gap between ticks is the longest the window stood still.
        QElapsedTimer since_tick;
        qint64 longest_gap = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout,
                         [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });

        QEventLoop loop;
        QObject::connect(&pane, &ThumbnailPane::pictures_loaded, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        since_tick.start();
        ticker.start();
        const double cpu_before = thread_cpu_ms();
        pane.load_media(folder.rows, folder.root);
        const qint64 call = clock.nsecsElapsed();
        call_cpu_ms += thread_cpu_ms() - cpu_before;
        longest_gap = std::max(longest_gap, since_tick.elapsed());
        if (pane.pending_pictures() > 0) loop.exec();
        const qint64 all = clock.nsecsElapsed();
        ticker.stop();

        call_ms += static_cast<double>(call) / 1e6;
        all_ms += static_cast<double>(all) / 1e6;
        stall_ms = std::max(stall_ms, static_cast<double>(longest_gap));
        state.SetIterationTime(static_cast<double>(all) / 1e9);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["load_call_ms"] = call_ms / n;
    state.counters["load_call_cpu_ms"] = call_cpu_ms / n;
    state.counters["all_pictures_ms"] = all_ms / n;
    state.counters["longest_stall_ms"] = stall_ms;
}

void BM_ShowFolderFirstTime(benchmark::State& state) { run_load(state, false); }
void BM_ShowFolderAgain(benchmark::State& state) { run_load(state, true); }

BENCHMARK(BM_ShowFolderFirstTime)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ShowFolderAgain)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
