/*
 * Tests the folder, place and file cache tables through BatchDB's upsert, get and set methods,
 * reading rows back as RowMap values by column name. Raw SQL through RawDb backdates fetched_date
 * or writes NULLs, so the tests can tell whether a call touched a column. The tests pin several
 * behaviours: the column order of the folder cache row; that a place-cache upsert overwrites every
 * property, writing NULL for missing ones; how issue lists are joined into text; the size-and-time
 * condition for storing a SHA-256; and how a rename moves a file-cache row.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db_test_util.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;

// A fetched_date far from now in the stored format, so a refreshed stamp is sure to differ from
// it.
const std::string OLD_STAMP = "2000-01-01T00:00:00";

TEST_F(DbTest, FolderCacheUpsertReplacesAndSetIndexChangesOnlyTheIndex) {
    EXPECT_EQ(db.get_folder_cache(300), std::nullopt);
    db.upsert_folder_cache(300, "Elm", 1);
    auto row = db.get_folder_cache(300);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("status"), "valid");
    // fetched_date is stored as an ISO 8601 date and time to the second, with a T separator and no
    // fraction or zone.
    EXPECT_TRUE(std::regex_match(row->get_text("fetched_date").value_or(""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

    RawDb raw(path);
    // Backdated so that the next upsert can be seen to refresh the stamp.
    raw.exec("UPDATE quarn_folder_cache SET fetched_date = '" + OLD_STAMP + "'");
    db.upsert_folder_cache(300, "Elm Street", 4, "stale");
    row = db.get_folder_cache(300);
    EXPECT_EQ(row->get_text("quarn_folder_name"), "Elm Street");
    EXPECT_EQ(row->get_int("folder_index"), 4);
    EXPECT_EQ(row->get_text("status"), "stale");
    EXPECT_NE(row->get_text("fetched_date"), OLD_STAMP);

    // Backdated again: set_folder_cache_index must change the index and leave the stamp at
    // OLD_STAMP.
    raw.exec("UPDATE quarn_folder_cache SET fetched_date = '" + OLD_STAMP + "'");
    db.set_folder_cache_index(300, 6);
    db.set_folder_cache_index(301, 2);  // not cached: nothing happens
    row = db.get_folder_cache(300);
    EXPECT_EQ(row->get_int("folder_index"), 6);
    EXPECT_EQ(row->get_text("quarn_folder_name"), "Elm Street");
    EXPECT_EQ(row->get_text("fetched_date"), OLD_STAMP);
    EXPECT_EQ(db.get_folder_cache(301), std::nullopt);

    // entries() keeps the table's column order.
    const std::vector<std::string> columns{"item_set_id", "quarn_folder_name", "folder_index",
                                           "status", "fetched_date"};
    std::vector<std::string> names;
    for (const auto& [name, value] : row->entries()) names.push_back(name);
    EXPECT_EQ(names, columns);
}

TEST_F(DbTest, MaxFolderCacheIndexIgnoresNulls) {
    EXPECT_EQ(db.max_folder_cache_index(), 0);
    db.upsert_folder_cache(300, "a", 2);
    db.upsert_folder_cache(301, "b", 7);
    db.upsert_folder_cache(302, "c", 0);
    RawDb(path).exec("UPDATE quarn_folder_cache SET folder_index = NULL WHERE item_set_id = 302");
    EXPECT_EQ(db.max_folder_cache_index(), 7);
    // With every index NULL, the maximum falls back to 0, the same as for an empty table.
    RawDb(path).exec("UPDATE quarn_folder_cache SET folder_index = NULL");
    EXPECT_EQ(db.max_folder_cache_index(), 0);
}

TEST_F(DbTest, PlaceCacheStoresNullForMissingPropertiesOverStoredValues) {
    PlaceProps props;
    props.place_item = "12 Elm St";
    props.lat = 44.5;
    props.lon = -72.5;
    db.upsert_place_cache(196223, props);
    auto row = db.get_place_cache(196223);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_real("lat"), 44.5);
    EXPECT_EQ(row->get_text("status"), "valid");
    // The row holds all 14 columns, including those for properties that were never set.
    ASSERT_EQ(row->size(), 14u);

    // Upserting without lat must store NULL over the earlier 44.5 rather than keep it. The column
    // is still in the row and holds std::monostate.
    props.lat.reset();
    db.upsert_place_cache(196223, props);
    row = db.get_place_cache(196223);
    ASSERT_NE(row->find("lat"), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*row->find("lat")));
    EXPECT_EQ(row->get_real("lon"), -72.5);
    EXPECT_EQ(row->get_text("place_name"), std::nullopt);
}

TEST_F(DbTest, FileCacheEncodesIssueListsAndReadsAcceptedAsBool) {
    // With default ScreenProps, both issue lists are stored as empty text, not NULL, while
    // pdf_pages is stored as NULL.
    db.upsert_file_cache("media/F1/a.tif", 1234, 1'700'000'000'123'456'789, true, {});
    auto row = db.get_file_cache("media/F1/a.tif");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("format_issues"), "");
    EXPECT_EQ(row->get_text("repair_issues"), "");
    ASSERT_NE(row->find("accepted"), nullptr);
    EXPECT_EQ(row->get_bool("accepted"), true);
    // The nanosecond mtime is kept as a full 64-bit integer.
    EXPECT_EQ(row->get_int("mtime_ns"), 1'700'000'000'123'456'789);
    EXPECT_EQ(row->get_int("pdf_pages"), std::nullopt);

    const ScreenProps props{.file_size_mb = 1.5,
                            .pixel_width = 10,
                            .pixel_height = 20,
                            .format = "TIFF",
                            .capture_date = "2024-05-02",
                            .date_source = "EXIF",
                            .format_issues = {"a", "b"},
                            .repair_issues = {"Flatten", "Check MBs"},
                            .pdf_pages = 3};
    db.upsert_file_cache("media/F1/a.tif", 99, 5, false, props);
    row = db.get_file_cache("media/F1/a.tif");
    // Issue lists are joined differently: format_issues with "|" and repair_issues with ", ", so
    // {"a", "b"} becomes "a|b".
    EXPECT_EQ(row->get_text("format_issues"), "a|b");
    EXPECT_EQ(row->get_text("repair_issues"), "Flatten, Check MBs");
    EXPECT_EQ(row->get_bool("accepted"), false);
    EXPECT_EQ(row->get_int("file_size_bytes"), 99);
    EXPECT_EQ(row->get_real("file_size_mb"), 1.5);
    EXPECT_EQ(row->get_text("date_source"), "EXIF");
    EXPECT_EQ(row->get_int("pdf_pages"), 3);
    EXPECT_FALSE(row->get_text("sha256").has_value()) << "no hash given: none stored";
    // The file cache row has one column more than the place cache row: 15.
    EXPECT_EQ(row->size(), 15u);

    // The hash is added only to a row still describing a file of that size and time.
    const std::string sha(64, 'e');
    // The size 99 matches, but mtime 6 differs from the stored 5, so no hash is written.
    db.set_file_cache_sha256("media/F1/a.tif", 99, 6, sha);
    EXPECT_FALSE(db.get_file_cache("media/F1/a.tif")->get_text("sha256").has_value());
    db.set_file_cache_sha256("media/F1/a.tif", 99, 5, sha);
    EXPECT_EQ(db.get_file_cache("media/F1/a.tif")->get_text("sha256"), sha);
}

TEST_F(DbTest, FileCachePathFollowsARename) {
    struct Case {
        const char* name;
        bool old_row;
        bool new_row;
        const char* old_path;
        const char* new_path;
        std::optional<std::int64_t> size_at_new;  // empty: no row at the new path
        bool row_at_old;
    };
    // When both paths have rows, the old row (size 1) replaces the new one (size 2). When only the
    // new path has a row, that stale row is dropped and no row is left. Renaming a path to itself
    // keeps its row.
    const std::vector<Case> cases{
        {"both paths cached", true, true, "a.tif", "b.tif", 1, false},
        {"old path cached", true, false, "a.tif", "b.tif", 1, false},
        {"only the stale new path cached", false, true, "a.tif", "b.tif", std::nullopt, false},
        {"a path renamed to itself", true, false, "a.tif", "a.tif", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from empty caches.
        db.clear_caches();
        if (c.old_row) db.upsert_file_cache(c.old_path, 1, 1, true, {});
        if (c.new_row) db.upsert_file_cache(c.new_path, 2, 2, false, {});
        db.update_file_cache_path(c.old_path, c.new_path);
        const auto at_new = db.get_file_cache(c.new_path);
        EXPECT_EQ(at_new ? at_new->get_int("file_size_bytes") : std::nullopt, c.size_at_new);
        EXPECT_EQ(db.get_file_cache(c.old_path).has_value(), c.row_at_old);
    }
}

}  // namespace
}  // namespace tollbeck
