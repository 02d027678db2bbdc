// How long the window is held when a folder of many scans is shown in the thumbnail pane, how
// long until every picture is in, the longest the event loop went without a turn meanwhile, and
// the peak memory of the process; and what decoding a large JPEG reduced while it decodes saves
// over decoding it whole and then reducing it smoothly.
//
// Input: one photographic JPEG of 2400 x 1800 or of 6000 x 4000 pixels (24 MP), hard-linked under
// many names so that every cell decodes its own file (from the page cache: the benchmark times
// decoding, not the disk). Run on the offscreen platform unless told otherwise. The peak memory
// (ru_maxrss) is the whole process's, so run the 24 MP benchmarks on their own to read theirs:
//     thumbnail_pane_bench --benchmark_filter=LargeScan
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/imaging/image.h"
#include "fixtures/pictures.h"
#include "gui/thumbnail_decoder.h"
#include "gui/thumbnail_pane.h"
#include "support/linked_folder.h"

namespace {

namespace fs = std::filesystem;
using tollbeck::MediaWithDoc;
using tollbeck::gui::ThumbnailPane;

// CPU time of this thread, or of the whole process with its decoding threads: on a busy machine
// the wall clock also counts other programs.
double cpu_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID); }

constexpr int SCAN_W = 2400;
constexpr int SCAN_H = 1800;
constexpr int LARGE_W = 6000;
constexpr int LARGE_H = 4000;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

enum class Scan { Drawn2400, Photo6000 };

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

// A 24 MP photograph-like JPEG at quality 90, written row by row so that making it does not raise
// the process's peak memory: broad soft shading, a finer texture and film grain in each channel.
void write_large_photo(const fs::path& path) {
    std::vector<double> across(LARGE_W * 3);
    std::vector<double> texture(LARGE_W);
    for (int x = 0; x < LARGE_W; ++x) {
        for (int c = 0; c < 3; ++c) across[3 * x + c] = 55.0 * std::sin(x / (610.0 + 90 * c) + c);
        texture[x] = std::sin(x / 7.3);
    }
    std::mt19937 grain(11);
    const auto fill = [&](std::vector<unsigned char>& row, std::uint32_t y) {
        const double fine = 14.0 * std::cos(y / 9.1);
        for (int c = 0; c < 3; ++c) {
            const double down = 50.0 * std::cos(y / (480.0 + 70 * c) - c);
            for (int x = 0; x < LARGE_W; ++x) {
                const double v = 125.0 + across[3 * x + c] + down + fine * texture[x] +
                                 static_cast<double>(grain() % 33) - 16.0;
                row[3 * x + c] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
            }
        }
    };
    tollbeck::testing::write_rgb_jpeg(path, {LARGE_W, LARGE_H, fill});
}

const Folder& folder_of(int count, Scan scan) {
    static std::map<std::pair<int, Scan>, Folder> folders;
    auto found = folders.find({count, scan});
    if (found != folders.end()) return found->second;

    Folder folder;
    folder.root = fs::temp_directory_path() / ("tollbeck-thumb-bench-" + std::to_string(count) +
                                               (scan == Scan::Photo6000 ? "-24mp" : ""));
    fs::remove_all(folder.root);
    fs::create_directories(folder.root);
    const fs::path media = folder.root / "media" / "F1-bench-OF1";
    const fs::path original = folder.root / "scan.jpg";
    if (scan == Scan::Photo6000) {
        write_large_photo(original);
    } else {
        scan_like_picture().save(QString::fromStdString(original.string()), "JPEG", 90);
    }
    const std::vector<std::string> names = tollbeck::bench::link_copies(
        original, media, 0, count,
        [](int i) { return "QRB250101-bench_196223_VE_" + std::to_string(i) + ".jpg"; });
    folder.rows = tollbeck::bench::folder_rows(media, folder.root, names, 0);
    return folders.emplace(std::pair{count, scan}, std::move(folder)).first->second;
}

// Loads the folder into a fresh pane (no cache) or the same pane again (all cached).
void run_load(benchmark::State& state, Scan scan, bool reuse_pane) {
    const Folder& folder = folder_of(static_cast<int>(state.range(0)), scan);
    const double peak_before_mb = peak_rss_mb();
    double call_ms = 0;
    double call_cpu_ms = 0;
    double all_cpu_ms = 0;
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
        const double process_cpu_before = process_cpu_ms();
        pane.load_media(folder.rows, folder.root);
        const qint64 call = clock.nsecsElapsed();
        call_cpu_ms += thread_cpu_ms() - cpu_before;
        longest_gap = std::max(longest_gap, since_tick.elapsed());
        if (pane.pending_pictures() > 0) loop.exec();
        const qint64 all = clock.nsecsElapsed();
        all_cpu_ms += process_cpu_ms() - process_cpu_before;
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
    state.counters["all_pictures_cpu_ms"] = all_cpu_ms / n;
    state.counters["longest_stall_ms"] = stall_ms;
    state.counters["peak_rss_before_mb"] = peak_before_mb;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_ShowFolderFirstTime(benchmark::State& state) { run_load(state, Scan::Drawn2400, false); }
void BM_ShowFolderAgain(benchmark::State& state) { run_load(state, Scan::Drawn2400, true); }
void BM_ShowLargeScansFirstTime(benchmark::State& state) {
    run_load(state, Scan::Photo6000, false);
}

// One 24 MP file made into a thumbnail two ways: as the pane does it (decoded at an eighth of its
// size by the JPEG decoder's DCT scaling, then area-averaged to 200 pixels), and decoded whole to
// 8-bit RGB by libjpeg, then reduced smoothly to 200 pixels by Qt.
void BM_ThumbnailOfLargeScan(benchmark::State& state) {
    const Folder& folder = folder_of(200, Scan::Photo6000);
    const fs::path file = folder.root / folder.rows.front().filepath.value();
    double scaled_ms = 0;
    double scaled_cpu_ms = 0;
    double whole_ms = 0;
    double whole_cpu_ms = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        double cpu_before = process_cpu_ms();
        const QImage scaled = tollbeck::gui::decode_image(file, tollbeck::gui::THUMB);
        scaled_ms += static_cast<double>(clock.nsecsElapsed()) / 1e6;
        scaled_cpu_ms += process_cpu_ms() - cpu_before;

        clock.restart();
        cpu_before = process_cpu_ms();
        const tollbeck::ImageLoad whole = tollbeck::load_image(file);
        if (!whole.image) {
            state.SkipWithError(whole.error.c_str());
            return;
        }
        const tollbeck::Image& rgb = *whole.image;
        const QImage view(rgb.pixels.data(), static_cast<int>(rgb.width),
                          static_cast<int>(rgb.height), static_cast<qsizetype>(rgb.width) * 3,
                          QImage::Format_RGB888);
        const QImage reduced = view.scaled(tollbeck::gui::THUMB, tollbeck::gui::THUMB,
                                           Qt::KeepAspectRatio, Qt::SmoothTransformation);
        whole_ms += static_cast<double>(clock.nsecsElapsed()) / 1e6;
        whole_cpu_ms += process_cpu_ms() - cpu_before;
        if (scaled.size() != reduced.size()) {
            state.SkipWithError("the two thumbnails differ in size");
            return;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["dct_scaled_ms"] = scaled_ms / n;
    state.counters["dct_scaled_cpu_ms"] = scaled_cpu_ms / n;
    state.counters["whole_then_smooth_ms"] = whole_ms / n;
    state.counters["whole_then_smooth_cpu_ms"] = whole_cpu_ms / n;
    state.counters["speedup"] = whole_ms / scaled_ms;
    state.counters["speedup_cpu"] = whole_cpu_ms / scaled_cpu_ms;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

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
// Before the decode comparison, whose whole decodes raise the peak memory.
BENCHMARK(BM_ShowLargeScansFirstTime)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ThumbnailOfLargeScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
