// The screening service against a real batch database in a temporary batch folder, with the real
// screening rules and ExifTool. ExifTool runs are counted through the service's reader seam: a
// fresh screening of an image that passes the size and pixel checks asks for tags once, a cache
// hit never.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/media/prescreener.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::test_data_dir;

// A JPEG with an EXIF date, a TIFF with a compression finding, a PDF that MuPDF repairs (several
// format issues), a refused PNG and a JPEG without EXIF (file-system date).
const std::vector<std::string> FIXTURES = {
    "jpeg-rgb-exif-datetimeoriginal.jpg",
    "tiff-bilevel-group4.tif",
    "pdfa-2b-broken-xref.pdf",
    "png-rgb.png",
    "jpeg-rgb-no-exif.jpg",
};

// What the service gives for a file of the batch it can examine: the screening, with the hash of
// the file's bytes.
ScreenResult screened_and_hashed(const fs::path& path) {
    ScreenResult result = screen_file(path);
    result.sha256 = sha256_file(path).value_or("");
    return result;
}

std::string key_of(const std::string& name) {
    return (fs::path("media") / "F1" / name).make_preferred().string();
}

class ScreeningServiceTest : public ::testing::Test {
protected:
    ScreeningServiceTest() {
        fs::create_directories(folder);
        fs::create_directories(session.catalog_path());
        auto db = std::make_unique<BatchDB>(session.db_path());
        db->create_all_tables();
        session.set_db(std::move(db));
        for (const auto& name : FIXTURES)
            fs::copy_file(test_data_dir() / "media" / name, folder / name);
    }

    ExifToolReaders counting_readers() {
        return {
            [this](const fs::path& p) {
                ++single_runs;
                return read_tags(p);
            },
            [this](const std::vector<fs::path>& paths) {
                ++batch_runs;
                return read_tags_many(paths);
            },
        };
    }

    [[nodiscard]] std::vector<fs::path> files() const {
        std::vector<fs::path> paths;
        for (const auto& name : FIXTURES) paths.push_back(folder / name);
        return paths;
    }
    BatchDB& db() { return *session.db(); }

    TempDir tmp;
    fs::path batch = tmp / "QRB260430-Test";
    fs::path folder = batch / "media" / "F1";
    Session session{batch, {}};
    int single_runs = 0;
    int batch_runs = 0;
    ScreeningService service{session, counting_readers()};
};

TEST_F(ScreeningServiceTest, MissWritesTheRowAndTheHitGivesBackTheFreshResult) {
    for (const auto& name : FIXTURES) {
        SCOPED_TRACE(name);
        const fs::path path = folder / name;
        const ScreenResult fresh = service.screen(path);
        EXPECT_EQ(fresh, screened_and_hashed(path));

        const auto row = db().get_file_cache(key_of(name));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->get_int("file_size_bytes"), static_cast<std::int64_t>(fs::file_size(path)));
        const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(path));
        EXPECT_EQ(
            row->get_int("mtime_ns"),
            std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count());

        const int runs_before = single_runs;
        EXPECT_EQ(service.screen(path), fresh);
        EXPECT_EQ(single_runs, runs_before) << "a hit must not start ExifTool";
    }
}

// A hit rebuilds the result from the row alone: whatever the row holds comes back.
TEST_F(ScreeningServiceTest, HitRebuildsEveryPropertyFromTheRow) {
    struct Case {
        const char* what;
        bool accepted;
        ScreenProps stored;
        ScreenProps expected;
    };
    const ScreenProps all_absent{};
    ScreenProps two_issues{.file_size_mb = 0.001224517822265625,
                           .pixel_width = 48,
                           .pixel_height = 32,
                           .format = "color-map 8-bit ",
                           .capture_date = "2024-05-02",
                           .date_source = "exif",
                           .format_issues = {"first finding", "second \u2014 finding"},
                           .repair_issues = {"Unsupported Compression", "cmyk"},
                           .pdf_pages = 3};
    ScreenProps with_bar = two_issues;
    with_bar.format_issues = {"left|right", "last"};
    ScreenProps split_bar = two_issues;
    split_bar.format_issues = {"left", "right", "last"};
    const std::vector<Case> cases = {
        {"every value absent", true, all_absent, all_absent},
        {"two issues in order", false, two_issues, two_issues},
        {"a bar inside an issue splits it", false, with_bar, split_bar},
    };

    const fs::path path = folder / "jpeg-rgb-no-exif.jpg";
    const std::string key = key_of("jpeg-rgb-no-exif.jpg");
    (void)service.screen(path);
    const auto row = db().get_file_cache(key);
    ASSERT_TRUE(row.has_value());
    const std::int64_t size = *row->get_int("file_size_bytes");
    const std::int64_t mtime = *row->get_int("mtime_ns");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db().upsert_file_cache(key, size, mtime, c.accepted, c.stored);
        const ScreenResult hit = service.screen(path);
        EXPECT_EQ(hit.accepted, c.accepted);
        EXPECT_EQ(hit.props, c.expected);
    }
}

TEST_F(ScreeningServiceTest, ChangedModificationTimeMissesAndOverwritesTheRow) {
    const fs::path path = folder / "jpeg-rgb-exif-datetimeoriginal.jpg";
    const std::string key = key_of(path.filename().string());
    const ScreenResult fresh = service.screen(path);
    const auto row = db().get_file_cache(key);
    ASSERT_TRUE(row.has_value());
    db().upsert_file_cache(key, *row->get_int("file_size_bytes"), *row->get_int("mtime_ns"), false,
                           {.format = "stale"});

    // One nanosecond later, same size: a rewrite within the same second.
    const auto before = fs::last_write_time(path);
    fs::last_write_time(path, before + std::chrono::nanoseconds(1));
    ASSERT_NE(fs::last_write_time(path), before) << "the file system keeps no nanoseconds";

    const int runs_before = single_runs;
    EXPECT_EQ(service.screen(path), fresh);
    EXPECT_EQ(single_runs, runs_before + 1);
    const auto rewritten = db().get_file_cache(key);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->get_text("format"), fresh.props.format);
    EXPECT_EQ(rewritten->get_int("mtime_ns"), *row->get_int("mtime_ns") + 1);
}

TEST_F(ScreeningServiceTest, RenamedFileHitsUnderItsNewKey) {
    const fs::path old_path = folder / "jpeg-rgb-exif-datetimeoriginal.jpg";
    const fs::path new_path = folder / "QRB260430-F1-P1-D1-001.jpg";
    const ScreenResult fresh = service.screen(old_path);
    fs::rename(old_path, new_path);
    db().update_file_cache_path(key_of(old_path.filename().string()),
                                key_of(new_path.filename().string()));

    const int runs_before = single_runs;
    EXPECT_EQ(service.screen(new_path), fresh);
    EXPECT_EQ(single_runs, runs_before);
}

TEST_F(ScreeningServiceTest, AfterAPurgeEveryFileIsScreenedAgain) {
    for (const fs::path& path : files()) (void)service.screen(path);
    const int runs_first = single_runs;
    EXPECT_EQ(runs_first, 3) << "the two JPEGs and the TIFF ask ExifTool for their date";

    EXPECT_GT(db().clear_caches(), 0);
    for (const fs::path& path : files()) {
        EXPECT_EQ(service.screen(path), screened_and_hashed(path));
        EXPECT_TRUE(db().get_file_cache(key_of(path.filename().string())).has_value());
    }
    EXPECT_EQ(single_runs, 2 * runs_first);
}

TEST_F(ScreeningServiceTest, FilesThatCannotBeExaminedOrLieOutsideTheBatchAreNotCached) {
    const fs::path missing = folder / "gone.jpg";
    const ScreenResult result = service.screen(missing);
    EXPECT_EQ(result, screen_file(missing));
    EXPECT_THAT(result.props.repair_issues, ElementsAre("Reject"));
    EXPECT_FALSE(db().get_file_cache(key_of("gone.jpg")).has_value());

    const fs::path outside = tmp / "outside.pdf";
    fs::copy_file(test_data_dir() / "media" / "pdfa-1b-ghostscript.pdf", outside);
    EXPECT_EQ(service.screen(outside), screen_file(outside));
    EXPECT_FALSE(service.cache_key(outside).has_value());
    EXPECT_FALSE(db().get_file_cache("../outside.pdf").has_value());
}

TEST_F(ScreeningServiceTest, CacheKeyIsRelativeToTheBatchFolderHoweverItWasWritten) {
    const std::string expected = key_of("a.tif");
    EXPECT_EQ(service.cache_key(folder / "a.tif"), expected);
    EXPECT_EQ(service.cache_key(batch / "media" / "." / "F1" / "x" / ".." / "a.tif"), expected);

    Session trailing{batch / "", {}};
    EXPECT_EQ(ScreeningService(trailing).cache_key(folder / "a.tif"), expected);
}

TEST_F(ScreeningServiceTest, PrefetchReadsTheMissesInOneRunAndChangesNoResult) {
    std::vector<ScreenResult> one_by_one;
    for (const fs::path& path : files()) one_by_one.push_back(service.screen(path));
    ASSERT_EQ(single_runs, 3);

    // Cached files need no tags.
    service.prefetch_tags(files());
    EXPECT_EQ(batch_runs, 0);

    db().clear_caches();
    single_runs = 0;
    service.prefetch_tags(files());
    EXPECT_EQ(batch_runs, 1);
    std::vector<ScreenResult> prefetched;
    for (const fs::path& path : files()) prefetched.push_back(service.screen(path));
    EXPECT_EQ(prefetched, one_by_one);
    EXPECT_EQ(single_runs, 0);
}

TEST_F(ScreeningServiceTest, PrefetchedTagsOfAFileChangedSinceAreNotUsed) {
    const fs::path path = folder / "jpeg-rgb-exif-datetimeoriginal.jpg";
    service.prefetch_tags({path});
    ASSERT_EQ(batch_runs, 1);
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));

    EXPECT_EQ(service.screen(path), screened_and_hashed(path));
    EXPECT_EQ(single_runs, 1);
}

TEST_F(ScreeningServiceTest, FailedPrefetchRunFallsBackToOneRunPerFile) {
    ScreeningService failing{session,
                             {[this](const fs::path& p) {
                                  ++single_runs;
                                  return read_tags(p);
                              },
                              [this](const std::vector<fs::path>&) {
                                  ++batch_runs;
                                  return std::map<fs::path, TagMap>{};
                              }}};
    failing.prefetch_tags(files());
    EXPECT_EQ(batch_runs, 1);
    for (const fs::path& path : files()) EXPECT_EQ(failing.screen(path), screened_and_hashed(path));
    EXPECT_EQ(single_runs, 3);
}

TEST(ScreeningServiceWithoutDatabase, RefusesToScreen) {
    TempDir tmp;
    Session session{tmp.path(), {}};
    ScreeningService service{session};
    EXPECT_THROW((void)service.screen(tmp / "a.jpg"), std::logic_error);
}

// A file that vanishes while it is screened (here: moved away when its tags are asked for)
// yields a refusal that says nothing about the file. Moved back, with its size and modification
// time unchanged, it must be screened afresh rather than found refused in the cache.
TEST_F(ScreeningServiceTest, AFileThatVanishedWhileScreenedIsNotRemembered) {
    const std::string name = "jpeg-rgb-exif-datetimeoriginal.jpg";
    const fs::path path = folder / name;
    const fs::path away = tmp / name;
    bool moved = false;
    ScreeningService vanishing{
        session,
        {[&](const fs::path& p) {
             if (!moved) {
                 fs::rename(p, away);
                 moved = true;
             }
             return read_tags(p);
         },
         [](const std::vector<fs::path>& paths) { return read_tags_many(paths); }}};

    const ScreenResult during = vanishing.screen(path);
    ASSERT_TRUE(moved);
    // Gone before its tags were read, the file has no date to give.
    EXPECT_FALSE(during.props.capture_date);
    EXPECT_FALSE(db().get_file_cache(key_of(name)).has_value());

    fs::rename(away, path);
    const ScreenResult after = vanishing.screen(path);
    EXPECT_TRUE(after.accepted);
    EXPECT_EQ(after, screened_and_hashed(path));
    EXPECT_TRUE(db().get_file_cache(key_of(name)).has_value()) << "a sound result is kept";
}

// What screening a file afresh gives, its hash included.
ScreenResult hashed_screening(const fs::path& path) {
    ScreenResult result = screen_file(path);
    result.sha256 = sha256_file(path).value_or("");
    return result;
}

// A folder screened on a pool gives, file for file, what screen() gives, reads the tags in runs
// over the folder, and keeps the same cache rows.
TEST_F(ScreeningServiceTest, FolderScreeningOnAPoolGivesTheSerialResultsInOrder) {
    std::vector<fs::path> paths = files();
    // The same files again: the second time round each is a hit.
    const std::vector<fs::path> once = paths;
    paths.insert(paths.end(), once.begin(), once.end());
    std::vector<ScreenResult> serial;
    for (const fs::path& path : once) serial.push_back(hashed_screening(path));
    const std::vector<ScreenResult> first_round = serial;
    serial.insert(serial.end(), first_round.begin(), first_round.end());

    for (const unsigned threads : {1U, 2U, 8U}) {
        db().clear_caches();
        single_runs = 0;
        batch_runs = 0;
        std::vector<ScreenResult> taken;
        {
            FolderScreening folder_screening(service, once, threads);
            for (std::size_t i = 0; i < once.size(); ++i) taken.push_back(folder_screening.next());
            EXPECT_THROW((void)folder_screening.next(), std::logic_error) << threads;
        }
        {
            FolderScreening again(service, once, threads);
            for (std::size_t i = 0; i < once.size(); ++i) taken.push_back(again.next());
        }
        EXPECT_EQ(taken, serial) << threads << " threads";
        EXPECT_EQ(single_runs, 0) << threads;
        EXPECT_EQ(batch_runs, 1) << "three images in one run, none for the hits; " << threads;
        for (const std::string& name : FIXTURES) {
            EXPECT_TRUE(db().get_file_cache(key_of(name)).has_value()) << name << " " << threads;
        }
    }
}

// A failed tag run leaves each image to read its own; a reader that throws on a pool thread is
// met by the caller when it takes that file, and the pool still winds down.
TEST_F(ScreeningServiceTest, FolderScreeningFallsBackFromAFailedRunAndPassesOnExceptions) {
    const auto failing_many = [this](const std::vector<fs::path>&) {
        ++batch_runs;
        return std::map<fs::path, TagMap>{};
    };
    ScreeningService fallback{session,
                              {[this](const fs::path& p) {
                                   ++single_runs;
                                   return read_tags(p);
                               },
                               failing_many}};
    {
        FolderScreening folder_screening(fallback, files(), 2);
        for (const fs::path& path : files()) {
            EXPECT_EQ(folder_screening.next(), hashed_screening(path));
        }
    }
    EXPECT_EQ(batch_runs, 1);
    EXPECT_EQ(single_runs, 3);

    db().clear_caches();
    ScreeningService throwing{
        session,
        {[](const fs::path&) -> TagMap { throw std::runtime_error("reader broke"); },
         failing_many}};
    FolderScreening folder_screening(throwing, files(), 2);
    EXPECT_THROW((void)folder_screening.next(), std::runtime_error)
        << "the first file is a JPEG that asks for tags";
    EXPECT_FALSE(db().get_file_cache(key_of(FIXTURES[0])).has_value());
}

TEST_F(ScreeningServiceTest, ARowScreenedBeforeHashingGainsItsHashWithoutBeingScreenedAgain) {
    const fs::path path = folder / "jpeg-rgb-exif-datetimeoriginal.jpg";
    const std::string key = key_of(path.filename().string());
    (void)service.screen(path);
    const RowMap row = *db().get_file_cache(key);
    const std::string sha = *sha256_file(path);
    EXPECT_EQ(row.get_text("sha256"), sha);

    // The row as an older version wrote it: no hash. A mark in it shows whether the next
    // screening reads it or screens the file again.
    ScreenResult old = screen_file(path);
    old.props.format = "marked row";
    db().upsert_file_cache(key, *row.get_int("file_size_bytes"), *row.get_int("mtime_ns"),
                           old.accepted, old.props);
    ASSERT_FALSE(db().get_file_cache(key)->get_text("sha256").has_value());
    const int runs_before = single_runs;

    const ScreenResult again = service.screen(path);
    EXPECT_EQ(again.props.format, "marked row") << "the verdict comes from the row";
    EXPECT_EQ(single_runs, runs_before) << "no ExifTool run: not screened again";
    EXPECT_EQ(again.sha256, sha);
    EXPECT_EQ(db().get_file_cache(key)->get_text("sha256"), sha);
    EXPECT_EQ(db().get_file_cache(key)->get_text("format"), "marked row");
}

}  // namespace
}  // namespace tollbeck
