// A scan whose files are screened on several threads must come out exactly as a scan on one:
// the same log lines in the same order, the same rows, the same names on disk. Each case scans
// a fresh copy of the same batch (same path, same modification times) once per thread count,
// twice each time, so that the second scan answers from the file cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/db/database.h"
#include "core/facade/vorirero.h"
#include "support/batch_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tollbeck::Database;
using tollbeck::Vorirero;
using tollbeck::testing::copy_media_fixture;
using tollbeck::testing::folder_resource_json;
using tollbeck::testing::place_resource_json;
using tollbeck::testing::read_file;
using tollbeck::testing::test_data_dir;

namespace {

using Line = std::pair<std::string, std::string>;

std::string fmt_index(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", index);
    return text;
}

struct Outcome {
    std::vector<Line> lines;
    std::vector<std::string> rows;   // every table, row by row
    std::vector<std::string> files;  // relative path and size of every file in the batch
};

std::string text_of(const tollbeck::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "NULL";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return '"' + v + '"';
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return std::to_string(v);
            }
        },
        value);
}

std::vector<std::string> table_rows(const fs::path& db_path) {
    Database db(db_path);
    std::vector<std::string> tables;
    {
        auto names = db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (names->step()) tables.push_back(*names->row().get_text("name"));
    }
    std::vector<std::string> rows;
    for (const std::string& table : tables) {
        auto select = db.query("SELECT * FROM " + table + " ORDER BY rowid");
        while (select->step()) {
            std::string row = table + ":";
            const tollbeck::RowMap columns = select->row();
            for (const auto& [column, value] : columns.entries()) {
                // When a row was written, not what it says.
                if (column == "fetched_date" || column == "initialized_date") continue;
                row += " " + column + "=" + text_of(value);
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

class ParallelScan : public tollbeck::testing::ScannedBatchTest {
protected:
    // Keeps the batch as it now is; every scan_copy starts from it.
    void keep_pristine() {
        files_in_media_ = 0;
        for (const auto& entry : fs::recursive_directory_iterator(batch_ / "media")) {
            files_in_media_ += entry.is_regular_file() ? 1 : 0;
        }
        for (const auto& entry : fs::recursive_directory_iterator(batch_)) {
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), stamp_);
        }
        fs::copy(batch_, pristine_, fs::copy_options::recursive);
    }

    Outcome scan_copy(unsigned threads) {
        fs::remove_all(batch_);
        fs::copy(pristine_, batch_, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(batch_)) {
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), stamp_);
        }
        Outcome outcome;
        {
            Vorirero v(batch_, [&](std::string_view message, std::string_view level) {
                outcome.lines.emplace_back(std::string(message), std::string(level));
            });
            v.set_screening_threads(threads);
            v.load_or_initialize();
            v.scan_batch();
            v.scan_batch();
            v.close();
        }
        outcome.rows = table_rows(batch_ / "catalog" / "batch_db.sqlite");
        for (const auto& entry : fs::recursive_directory_iterator(batch_ / "media")) {
            if (!entry.is_regular_file()) continue;
            outcome.files.push_back(fs::relative(entry.path(), batch_).string() + " " +
                                    std::to_string(entry.file_size()));
        }
        std::sort(outcome.files.begin(), outcome.files.end());
        return outcome;
    }

    void expect_same_on_one_and_many_threads() {
        keep_pristine();
        const Outcome serial = scan_copy(1);
        ASSERT_FALSE(serial.rows.empty());
        // The first scan screened every file afresh and the second took them from the cache.
        const auto cached =
            std::count_if(serial.rows.begin(), serial.rows.end(),
                          [](const auto& r) { return r.starts_with("quarn_file_cache:"); });
        EXPECT_EQ(static_cast<std::size_t>(cached), files_in_media_) << "every file screened once";
        for (const unsigned threads : {2U, 5U}) {
            const Outcome parallel = scan_copy(threads);
            EXPECT_EQ(parallel.lines, serial.lines) << threads << " threads";
            EXPECT_EQ(parallel.rows, serial.rows) << threads << " threads";
            EXPECT_EQ(parallel.files, serial.files) << threads << " threads";
        }
    }

    fs::path pristine_ = tmp_ / "pristine";
    std::size_t files_in_media_ = 0;
    fs::file_time_type stamp_ = fs::file_time_type::clock::now() - std::chrono::hours(30);
};

TEST_F(ParallelScan, TheFixtureCorpusScansAlikeOnOneThreadAndOnMany) {
    serve(folder_resource_json(300, "Corpus"));
    const fs::path folder = media("F1-Corpus-OF300");
    for (const auto& entry : fs::directory_iterator(test_data_dir() / "media")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".md") || name.ends_with(".tsv") || name.ends_with(".py")) continue;
        copy_media_fixture(name, folder / name);
    }
    expect_same_on_one_and_many_threads();
}

// Capture names that open and extend documents and are renamed, indexed names, a name clash,
// names that are not ready, a place the catalog does not know, and files that fail screening,
// spread over three folders, one of which has no index yet.
TEST_F(ParallelScan, AGeneratedBatchScansAlikeOnOneThreadAndOnMany) {
    serve(folder_resource_json(300, "Smith House"));
    serve(folder_resource_json(301, "Jones Farm"));
    serve(folder_resource_json(302, "Mill"));
    serve(place_resource_json(196223, "12 Main Street", {300, 301}));
    serve(place_resource_json(196224, "Elm Street 5", {302}));
    const std::vector<const char*> fixtures{
        "jpeg-rgb-no-exif.jpg",       "jpeg-rgb-exif-datetimeoriginal.jpg",
        "tiff-rgb-lzw.tif",           "jpeg-rgb-truncated.jpg",
        "pdfa-2b-ghostscript.pdf",    "tiff-grey-packbits.tif",
        "jpeg-cmyk-adobe.jpg",        "tiff-rgb-two-pages-lzw.tif",
        "jpeg-rgb-orientation-6.jpg", "tiff-rgb-lzw-truncated.tif",
        "pdfa-2b-broken-xref.pdf",    "png-rgb.png",
    };
    const std::vector<std::string> folders{"F1-Smith-OF300", "F2-Jones-OF301", "Mill-OF302"};
    const std::vector<std::string> places{"OP196223", "OP196223", "OP196224"};
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (int i = 0; i < 24; ++i) {
            const char* fixture = fixtures[(static_cast<std::size_t>(i) * 5 + f) % fixtures.size()];
            const std::string suffix = fs::path(fixture).extension().string();
            std::string name;
            switch (i % 6) {
                case 0:
                case 1:
                    name = "Oak-" + std::to_string(i) + "-VE-" + places[f];
                    break;
                case 2:
                    name = "Oak-" + std::to_string(i);
                    break;
                case 3:
                    name = "Ash-" + fmt_index(i) + "p0001-VI-" + places[f];
                    break;
                case 4:
                    name = "IMG_" + std::to_string(1000 + i);
                    break;
                default:
                    name = "Elm-" + fmt_index(i / 2) + "p0001-VE-OP999999";
                    break;
            }
            copy_media_fixture(fixture, media(folders[f]) / (name + suffix));
        }
    }
    expect_same_on_one_and_many_threads();
    // The walk did rename files and group them, so the order of its steps was at stake.
    const Outcome outcome = scan_copy(2);
    EXPECT_TRUE(std::any_of(outcome.lines.begin(), outcome.lines.end(), [](const Line& line) {
        return line.first.find(" -> ") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(outcome.rows.begin(), outcome.rows.end(),
                            [](const std::string& r) { return r.starts_with("quarn_doc:"); }));
}

}  // namespace
