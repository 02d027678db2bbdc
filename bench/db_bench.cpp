// Batch database throughput on a real file: the writes a folder scan makes for 10,000 files,
// each committed on its own, and reading the folder's media back for the media table.
//
//   build/bin/db_bench                      (counters: writes_per_s, rows_per_s)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "core/db/batch_db.h"

namespace {

using tollbeck::BatchDB;

// Number of media rows one scan writes; BM_ScanWrites fails the run unless get_media_for_folder
// returns exactly this many.
constexpr int FILES = 10'000;
// Pages per doc: page cycles 1 to 4 through i % FILES_PER_DOC + 1, so 10,000 files make 2,500
// docs.
constexpr int FILES_PER_DOC = 4;
constexpr std::int64_t ITEM_SET = 300;
constexpr std::int64_t PLACE = 196223;

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        // A random suffix gives each ScratchDir its own folder, so every iteration starts from a
        // new database file.
        path_ = std::filesystem::temp_directory_path() / ("tollbeck-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload reports failure in ec instead of throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are deleted because each copy's destructor would remove the same folder.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] std::filesystem::path db_path() const { return path_ / "batch_db.sqlite"; }

private:
    std::filesystem::path path_;
};

// What the folder scanner writes for one folder; returns the number of committed writes.
std::int64_t write_folder_scan(BatchDB& db) {
    // Counts one for each write call: 3 for the folder setup, then 3 per file plus 1 per doc, plus
    // 1 for the final status. For example, 3 + 10,000 × 3 + 2,500 + 1 = 32,504.
    std::int64_t writes = 0;
    db.upsert_folder(ITEM_SET, "Elm Street", "F1-elm-street-OF300", "QRB260430F1", true);
    db.assign_folder_index(ITEM_SET, 1);
    tollbeck::PlaceProps place;
    place.place_item = "12 Elm St";
    place.place_name = "Elm House";
    place.lat = 44.26;
    place.lon = -72.58;
    db.upsert_place(PLACE, place);
    writes += 3;

    tollbeck::ScreenProps screened;
    screened.file_size_mb = 48.2;
    screened.pixel_width = 6000;
    screened.pixel_height = 4000;
    screened.format = "TIFF";
    screened.capture_date = "2024-05-02";
    screened.date_source = "EXIF";

    std::int64_t doc = 0;
    std::int64_t doc_index = 0;
    for (int i = 0; i < FILES; ++i) {
        const int page = i % FILES_PER_DOC + 1;
        // A new doc index is drawn only on page 1, so all four pages of a doc share it in their
        // names.
        if (page == 1) doc_index = db.next_doc_index(ITEM_SET);
        const std::string filename =
            fmt::format("Elm_St-{:04}p{:04}-VE-OP{}.tif", doc_index, page, PLACE);
        const std::string filepath = "media/F1-elm-street-OF300/" + filename;
        // Size and timestamp are offset by i so that no two cache rows carry the same values.
        db.upsert_file_cache(filepath, 50'000'000 + i, 1'700'000'000'000'000'000 + i, true,
                             screened);
        ++writes;
        if (page == 1) {
            // doc keeps the id of the latest doc; pages 2 to 4 attach to it. Because i = 0 is page
            // 1, doc is set before any page uses it.
            doc = db.insert_doc(
                {.place_item_id = PLACE,
                 .folder_doc_sequence = doc_index,
                 .item_set_id = ITEM_SET,
                 .doc_title = "Elm House - Exterior View",
                 .doc_type_code = "VE",
                 .date_accepted = "2024-05-02",
                 .batch_doc_id = fmt::format("QRB260430F1-Elm_St-{:04}-VE", doc_index),
                 .ready = true});
            ++writes;
        }
        db.increment_doc_pages(doc, "2024-05-02", 1);
        db.insert_media(
            {.doc_item_id = doc,
             .item_set_id = ITEM_SET,
             .filename = filename,
             .batch_media_id = fmt::format("QRB260430F1-Elm_St-{:04}p{:04}-VE", doc_index, page),
             .filepath = filepath,
             .page_num = page,
             .capture_date = "2024-05-02",
             .file_size_mb = 48.2,
             .pixel_width = 6000,
             .pixel_height = 4000,
             .format = "TIFF",
             .ready = true,
             .name_ready = true});
        writes += 2;
    }
    db.recalculate_folder_status(ITEM_SET);
    // The extra one counts recalculate_folder_status.
    return writes + 1;
}

void BM_ScanWrites(benchmark::State& state) {
    std::int64_t writes = 0;
    for (auto _ : state) {
        // Creating the folder and the tables happens while timing is paused, so only the scan's
        // writes are measured.
        state.PauseTiming();
        ScratchDir dir;
        {
            // The inner scope destroys db while timing is still paused, before ScratchDir removes
            // its folder.
            BatchDB db(dir.db_path());
            db.create_all_tables();
            state.ResumeTiming();
            writes += write_folder_scan(db);
            state.PauseTiming();
            // The check runs while paused, so the read cost is not added to the write rate.
            if (db.get_media_for_folder(ITEM_SET).size() != FILES) {
                state.SkipWithError("media rows missing after the scan");
            }
        }
        state.ResumeTiming();
    }
    // kIsRate divides the writes summed over all iterations by the measured time.
    state.counters["writes_per_s"] =
        benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadMediaForFolder(benchmark::State& state) {
    ScratchDir dir;
    BatchDB db(dir.db_path());
    db.create_all_tables();
    // The database is filled once, outside the loop, so each iteration only reads the same 10,000
    // rows.
    write_folder_scan(db);
    std::int64_t rows = 0;
    for (auto _ : state) {
        const auto media = db.get_media_for_folder(ITEM_SET);
        rows += static_cast<std::int64_t>(media.size());
        // Passing the data pointer stops the compiler from dropping the read as unused.
        benchmark::DoNotOptimize(media.data());
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadMediaForFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
