// The memory of the window while it previews a 100-megapixel master: the preview decodes the file
// reduced to the screen's size, so the peak must stay near that of a screen-sized picture rather
// than grow with the file (a whole 100 MP RGB picture alone is 300 MB).
//
// Input: a 12000 x 8400 (100.8 MP) photograph-like JPEG at quality 90 and the same picture as an
// LZW TIFF, written row by row. Each benchmark reports the peak resident size of the process
// (VmHWM, reset before the preview opens) and the time until the picture is shown. Run each on
// its own to read its peak:
//     preview_bench --benchmark_filter=Jpeg
//     preview_bench --benchmark_filter=Tiff
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures/pictures.h"
#include "gui/preview_window.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t WIDTH = 12000;
constexpr std::uint32_t HEIGHT = 8400;

tollbeck::testing::RgbPicture photo() {
    auto across = std::make_shared<std::vector<double>>(WIDTH * 3);
    for (std::uint32_t x = 0; x < WIDTH; ++x) {
        for (int c = 0; c < 3; ++c)
            (*across)[3 * x + c] = 55.0 * std::sin(x / (610.0 + 90 * c) + c);
    }
    auto grain = std::make_shared<std::mt19937>(11);
    return {WIDTH, HEIGHT, [across, grain](std::vector<unsigned char>& row, std::uint32_t y) {
                for (int c = 0; c < 3; ++c) {
                    const double down = 50.0 * std::cos(y / (480.0 + 70 * c) - c);
                    for (std::uint32_t x = 0; x < WIDTH; ++x) {
                        const double v = 125.0 + (*across)[3 * x + c] + down +
                                         static_cast<double>((*grain)() % 33) - 16.0;
                        row[3 * x + c] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
                    }
                }
            }};
}

fs::path master(const std::string& name) {
    const fs::path root = fs::temp_directory_path() / "tollbeck-preview-bench";
    const fs::path file = root / "media" / "F1-bench-OF1" / name;
    if (!fs::exists(file)) {
        fs::create_directories(file.parent_path());
        if (name.ends_with(".jpg")) {
            tollbeck::testing::write_rgb_jpeg(file, photo());
        } else {
            tollbeck::testing::write_rgb_tiff_lzw(file, photo());
        }
    }
    return file;
}

void preview(benchmark::State& state, const std::string& name) {
    const fs::path file = master(name);
    const fs::path root = file.parent_path().parent_path().parent_path();
    tollbeck::MediaWithDoc row;
    row.media_id = 1;
    row.filename = name;
    row.filepath = (fs::path("media") / "F1-bench-OF1" / name).string();
    double peak_mb = 0;
    double before_mb = 0;
    int box = 0;
    for (auto _ : state) {
        before_mb = static_cast<double>(tollbeck::bench::status_kb("VmRSS")) / 1024.0;
        tollbeck::bench::reset_peak();
        QElapsedTimer clock;
        clock.start();
        {
            tollbeck::gui::PreviewWindow window({row}, 0, root);
            window.show();
            while (window.is_loading() && clock.elapsed() < 600000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                QThread::msleep(1);
            }
            state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
            box = window.decode_box();
            if (window.canvas().picture().isNull()) state.SkipWithError("no picture");
        }
        peak_mb =
            std::max(peak_mb, static_cast<double>(tollbeck::bench::status_kb("VmHWM")) / 1024.0);
    }
    state.counters["peak_MB"] = peak_mb;
    state.counters["before_MB"] = before_mb;
    state.counters["decode_box"] = box;
}

void BM_PreviewJpeg100MP(benchmark::State& state) { preview(state, "master.jpg"); }
void BM_PreviewTiff100MP(benchmark::State& state) { preview(state, "master.tif"); }

BENCHMARK(BM_PreviewJpeg100MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PreviewTiff100MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
