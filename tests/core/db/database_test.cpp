/*
 * Tests the Database and BatchDB layers over SQLite. The areas covered are: schema creation and
 * its repeat; migration of an older schema by appending columns; refusal of files that are not
 * databases, cannot be opened or cannot be written; noticing that the database path no longer
 * names the opened file; decoding rows into RowMap and typed structs; transactions; parameter
 * binding; clearing tables; and error messages. Checks use RawDb, a second connection that runs
 * plain SQL. They also use snapshot, which renders each table's columns and rows plus
 * sqlite_sequence into one string, so comparing two snapshots shows any change. Permission checks
 * drop root privileges around the part that must meet them.
 */
#include "core/db/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/db/batch_db.h"
#include "db_test_util.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using testing::DbTest;
using testing::RawDb;
using testing::TempDir;

// The eight tables in creation order; snapshot visits them in this order.
const std::vector<std::string> TABLES{
    "quarn_batch", "quarn_folder",       "quarn_place",       "quarn_doc",
    "quarn_media", "quarn_folder_cache", "quarn_place_cache", "quarn_file_cache",
};

// Every table's columns and rows, and the key sequences, to see whether anything changed.
std::string snapshot(RawDb& raw) {
    std::string out;
    for (const std::string& table : TABLES) {
        // row_text starts as the empty literal and gains || ',' || quote(column) for each column,
        // giving one SQL expression per row. For columns a and b, a row (1, NULL) renders as
        // ",1,NULL". quote() keeps NULL apart from the text 'NULL' and text apart from numbers.
        std::string row_text = "''";
        for (const std::string& column : raw.columns(table)) {
            out += column + ",";
            row_text += " || ',' || quote(" + column + ")";
        }
        out += "\n" +
               raw.text("SELECT group_concat(" + row_text + ", ';') FROM " + table).value_or("") +
               "\n";
    }
    // sqlite_sequence holds the last AUTOINCREMENT key of each table, so a re-create that reset
    // keys would show here.
    out += raw.text("SELECT group_concat(name || seq) FROM sqlite_sequence").value_or("");
    return out;
}

TEST_F(DbTest, NewDatabaseHasEightTablesInOrderAndASecondCreateChangesNothing) {
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                       "WHERE type = 'table' AND name LIKE 'quarn%' ORDER BY rowid)"),
              "quarn_batch quarn_folder quarn_place quarn_doc quarn_media quarn_folder_cache "
              "quarn_place_cache quarn_file_cache");
    EXPECT_EQ(raw.columns("quarn_media"),
              (std::vector<std::string>{"media_id", "doc_item_id", "item_set_id", "filename",
                                        "batch_media_id", "filepath", "page_num", "capture_date",
                                        "file_size_mb", "pixel_width", "pixel_height", "format",
                                        "format_issues", "repair_issues", "ready",
                                        "filename_issues", "name_ready", "pdf_pages"}));
    EXPECT_EQ(raw.columns("quarn_batch").back(), "repaired_count");
    EXPECT_EQ(raw.columns("quarn_place")[1], "place_item");
    // A second connection sees WAL, so the mode is stored in the file, not only set for one
    // connection.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

    db.upsert_batch("QRB260430", "Elm", "/b", "2026-04-30");
    add_folder(300);
    const std::string before = snapshot(raw);
    // A second create on a populated database must leave columns, rows and key sequences exactly
    // as they were.
    db.create_all_tables();
    EXPECT_EQ(snapshot(raw), before);
}

// A database written before the batch counts, name_ready, place_item and pdf_pages existed.
TEST(DatabaseMigration, OldDatabaseGainsMissingColumnsAtTheEndWithDefaultsInOldRows) {
    TempDir dir;
    const auto path = dir / "batch_db.sqlite";
    {
        RawDb raw(path);
        raw.exec(R"(
            CREATE TABLE quarn_batch (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_id TEXT,
                name TEXT, batch_folder_path TEXT, initialized_date TEXT,
                rejected_count INTEGER DEFAULT 0, ready INTEGER DEFAULT 0, note TEXT);
            CREATE TABLE quarn_folder (folder_number INTEGER PRIMARY KEY AUTOINCREMENT,
                batch_folder_id TEXT, quarn_folder_name TEXT, item_set_id INTEGER UNIQUE,
                os_folder_name TEXT, name_ready INTEGER DEFAULT 0, media_ready INTEGER DEFAULT 0,
                notes TEXT);
            CREATE TABLE quarn_place (place_item_id INTEGER PRIMARY KEY, place_name TEXT,
                place_type TEXT, house_num TEXT, street_name TEXT, street_sort TEXT,
                neighborhood TEXT, vmt_dist TEXT, item_set_ids TEXT, lat REAL, lon REAL,
                ready INTEGER DEFAULT 0, notes TEXT);
            CREATE TABLE quarn_media (media_id INTEGER PRIMARY KEY AUTOINCREMENT,
                doc_item_id INTEGER, item_set_id INTEGER, filename TEXT, batch_media_id TEXT,
                filepath TEXT, page_num INTEGER, capture_date TEXT, file_size_mb REAL,
                pixel_width INTEGER, pixel_height INTEGER, format TEXT, format_issues TEXT,
                repair_issues TEXT, ready INTEGER DEFAULT 0, filename_issues TEXT);
            INSERT INTO quarn_batch (batch_id, name, rejected_count, ready)
                VALUES ('QRB250101', 'Old', 4, 1);
            INSERT INTO quarn_folder (item_set_id, quarn_folder_name) VALUES (300, 'Elm');
            INSERT INTO quarn_place (place_item_id, place_name) VALUES (7, 'Old Mill');
            INSERT INTO quarn_media (item_set_id, filename, ready) VALUES (300, 'a.tif', 1);
        )");
    }
    // Opening the old file and creating the tables is what migrates it.
    BatchDB db(path);
    db.create_all_tables();

    RawDb raw(path);
    const auto media_columns = raw.columns("quarn_media");
    // The 16 old columns plus name_ready and pdf_pages appended at the end.
    ASSERT_EQ(media_columns.size(), 18u);
    EXPECT_EQ(media_columns[16], "name_ready");
    EXPECT_EQ(media_columns[17], "pdf_pages");
    EXPECT_EQ(raw.columns("quarn_place").back(), "place_item");
    // quarn_batch grows from its 8 old columns to 13.
    EXPECT_EQ(raw.columns("quarn_batch").size(), 13u);

    const auto batch = db.get_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->rejected_count, 4);
    EXPECT_EQ(batch->ready, true);
    // The old row reads 0 for the added count columns; likewise the added name_ready reads false,
    // and pdf_pages and place_item read NULL.
    EXPECT_EQ(batch->folders_count, 0);
    EXPECT_EQ(batch->repaired_count, 0);

    const auto media = db.get_media_for_folder(300);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].name_ready, false);
    EXPECT_EQ(media[0].pdf_pages, std::nullopt);
    EXPECT_EQ(media[0].ready, true);

    const auto place = db.get_place(7);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->place_name, "Old Mill");
    EXPECT_EQ(place->place_item, std::nullopt);

    // The new tables were created, and the old folder row is still usable.
    db.upsert_file_cache("media/x/a.tif", 1, 2, true, {});
    EXPECT_TRUE(db.get_file_cache("media/x/a.tif"));
    EXPECT_EQ(db.get_folder_by_item_set(300)->quarn_folder_name, "Elm");
}

TEST(DatabaseOpen, FileThatIsNotADatabaseIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const auto path = dir / "batch_db.sqlite";
    const std::string bytes =
        "Field notes, not a database.\n" + std::string(4096, 'x') + "\nend of notes\n";
    testing::write_file(path, bytes);

    try {
        BatchDB db(path);
        db.create_all_tables();
        FAIL() << "a text file was accepted as a database";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_NOTADB);
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    }
    // The failed open and create did not write to the file.
    EXPECT_EQ(testing::read_file(path), bytes);
}

TEST(DatabaseOpen, MissingFolderIsAnErrorNamingTheFile) {
    TempDir dir;
    const auto path = dir / "no-such-folder" / "batch_db.sqlite";
    try {
        BatchDB db(path);
        FAIL() << "opened a database in a missing folder";
    } catch (const DbError& e) {
        // The open fails at once with SQLITE_CANTOPEN, before any table is created.
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // Opening must not create the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// Root ignores file permissions; run the part that must meet them as an ordinary user.
class AsUnprivilegedUser {
public:
    // Only a root process switches its effective user. active_ records whether the switch worked,
    // so that the destructor restores root only in that case.
    AsUnprivilegedUser() {
        if (geteuid() == 0) active_ = seteuid(65534) == 0;
    }
    ~AsUnprivilegedUser() {
        // Failing to get root back would leave later tests running unprivileged, so the process
        // stops.
        if (active_ && seteuid(0) != 0) std::abort();
    }
    // Copying is deleted so that only one object ever restores the user.
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

private:
    bool active_ = false;
};

// A folder for files the unprivileged user must reach: the temporary folder, unless (as when a
// test runner puts TMPDIR inside a folder of mode 0700) that user cannot get to it.
std::filesystem::path folder_the_unprivileged_user_reaches() {
    const std::filesystem::path preferred = std::filesystem::temp_directory_path();
    // A process that is not root is already subject to permissions, so the preferred folder is
    // used unchecked.
    if (geteuid() != 0) return preferred;
    for (const std::filesystem::path& base :
         {preferred, std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp"),
          std::filesystem::path("/dev/shm")}) {
        bool reachable = false;
        {
            AsUnprivilegedUser user;
            // AT_EACCESS makes the check use the lowered effective user ID rather than the real
            // one, which is still root.
            reachable = ::faccessat(AT_FDCWD, base.c_str(), X_OK, AT_EACCESS) == 0;
        }
        if (reachable) return base;
    }
    // An empty path means no candidate was reachable; the caller turns this into a skip.
    return {};
}

TEST(DatabaseOpen, ReadOnlyFileCanBeReadButEveryWriteFailsAndTheFileStaysUnchanged) {
    const std::filesystem::path base = folder_the_unprivileged_user_reaches();
    if (base.empty()) GTEST_SKIP() << "no temporary folder that an unprivileged user can reach";
    TempDir dir(base);
    const auto path = dir / "batch_db.sqlite";
    {
        // Created and filled as the current user, before any permissions change.
        BatchDB db(path);
        db.create_all_tables();
        db.upsert_batch("QRB260430", "Elm", "/b", "2026-04-30");
    }
    const std::string bytes = testing::read_file(path);
    // The folder is opened to all users so the unprivileged user can reach it; only the database
    // file is made read-only.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    {
        AsUnprivilegedUser user;
        BatchDB db(path);
        ASSERT_TRUE(db.get_batch());
        EXPECT_EQ(db.get_batch()->batch_id, "QRB260430");
        try {
            // The write must fail with SQLITE_READONLY, and the message must name the file.
            db.upsert_batch("QRB260430", "Changed", "/c", "2026-05-01");
            ADD_FAILURE() << "wrote to a read-only database";
        } catch (const DbError& e) {
            EXPECT_EQ(e.code(), SQLITE_READONLY) << e.what();
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
        // Clearing the caches writes too, so it must also fail.
        EXPECT_THROW(db.clear_caches(), DbError);
        EXPECT_EQ(db.get_batch()->name, "Elm");
    }
    // Neither the failed writes nor the reads changed a byte of the file.
    EXPECT_EQ(testing::read_file(path), bytes);
}

// The file opened against the path as it is now: unchanged after writes, changed once the path
// names no file or another one.
TEST(DatabaseIdentity, ADeletedOrReplacedFileIsNoticed) {
    struct Case {
        const char* what;
        void (*change)(const std::filesystem::path& db);
        bool unchanged;
    };
    // Each change comes after the open. A write through the open connection follows, and then
    // file_is_unchanged compares the file that was opened with what the path names now.
    const Case cases[] = {
        {"written to", [](const std::filesystem::path&) {}, true},
        {"deleted", [](const std::filesystem::path& db) { std::filesystem::remove(db); }, false},
        {"replaced by a copy",
         [](const std::filesystem::path& db) {
             const auto copy = db.parent_path() / "copy.sqlite";
             std::filesystem::copy_file(db, copy);
             // The copy has the same bytes, yet the path now names another file, so the check must
             // go by which file is named, not by its content.
             std::filesystem::rename(copy, db);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "batch_db.sqlite";
        Database db(path);
        db.create_all_tables();
        EXPECT_TRUE(db.file_is_unchanged());
        c.change(path);
        // This write comes after the change, so the check must also hold once the connection has
        // written since the change.
        db.exec("CREATE TABLE IF NOT EXISTS extra (x INTEGER)");
        EXPECT_EQ(db.file_is_unchanged(), c.unchanged);
    }
}

TEST_F(DbTest, OperationsAfterCloseThrow) {
    db.close();
    EXPECT_THROW((void)db.get_batch(), DbError);
    EXPECT_THROW(db.upsert_folder(1, "a", "b"), DbError);
    db.close();  // a second close is harmless
}

TEST(DatabaseRows, ValuesKeepTheirStoredTypeLaterDuplicatesWinAndTruthIsReadOnRequest) {
    TempDir dir;
    Database db(dir / "batch_db.sqlite");
    auto q = db.query(
        "SELECT 1 AS ready, NULL AS accepted, 7 AS name_ready, 0 AS media_ready, 0.0 AS flag, "
        "'first' AS twice, 2.5 AS real, 'second' AS twice");
    ASSERT_TRUE(q->step());
    // The column twice appears twice. The later value "second" wins, but the entry keeps the place
    // of its first occurrence, ahead of real.
    const RowMap row = q->row();
    const std::vector<std::pair<std::string, Value>> expected{
        {"ready", std::int64_t{1}},
        {"accepted", std::monostate{}},
        {"name_ready", std::int64_t{7}},
        {"media_ready", std::int64_t{0}},
        {"flag", 0.0},
        {"twice", std::string("second")},
        {"real", 2.5},
    };
    EXPECT_EQ(row.entries(), expected);
    // A stored flag is any non-zero number; NULL and text are no answer.
    EXPECT_EQ(row.get_bool("ready"), true);
    EXPECT_EQ(row.get_bool("name_ready"), true);
    EXPECT_EQ(row.get_bool("media_ready"), false);
    EXPECT_EQ(row.get_bool("flag"), false);
    // 2.5 is non-zero, so it reads as true.
    EXPECT_EQ(row.get_bool("real"), true);
    EXPECT_EQ(row.get_bool("accepted"), std::nullopt);
    EXPECT_EQ(row.get_bool("twice"), std::nullopt);
}

TEST(DatabaseRows, FromRowOfNothingIsNothingAndMissingColumnsAreNull) {
    // A null row pointer gives no struct at all.
    EXPECT_EQ(from_row<Media>(nullptr), std::nullopt);
    RowMap row;
    row.set("media_id", std::int64_t{5});
    row.set("ready", std::monostate{});
    row.set("unrelated", std::string("x"));
    // Columns the struct lacks, such as unrelated, are ignored, and struct fields with no column
    // are left empty.
    const auto media = from_row<MediaWithDoc>(&row);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->media_id, 5);
    EXPECT_EQ(media->ready, std::nullopt);  // not the default false
    EXPECT_EQ(media->name_ready, std::nullopt);
    EXPECT_EQ(media->num_pages, std::nullopt);
}

TEST(DatabaseTransaction, RollsBackUnlessCommitted) {
    TempDir dir;
    Database db(dir / "batch_db.sqlite");
    db.create_all_tables();
    {
        // This transaction ends without commit, so its insert of "A" is rolled back and only "B"
        // remains.
        Transaction tx(db);
        db.query("INSERT INTO quarn_batch (batch_id) VALUES (?1)")->bind(1, "A").run();
    }
    {
        Transaction tx(db);
        db.query("INSERT INTO quarn_batch (batch_id) VALUES (?1)")->bind(1, "B").run();
        tx.commit();
    }
    auto q = db.query("SELECT group_concat(batch_id) AS ids FROM quarn_batch");
    ASSERT_TRUE(q->step());
    EXPECT_EQ(q->row().get_text("ids"), "B");
}

TEST(DatabaseStatement, ValuesAreBoundVerbatim) {
    TempDir dir;
    Database db(dir / "batch_db.sqlite");
    db.create_all_tables();
    // Quotes and a statement terminator inside a value must be stored as written, not run as SQL.
    const std::string hostile = "x'); DROP TABLE quarn_batch; --";
    db.query("INSERT INTO quarn_batch (batch_id, name, note) VALUES (?1, ?2, ?3)")
        ->bind_all(hostile, std::string_view{}, "")
        .run();
    auto q = db.query("SELECT batch_id, name, note, typeof(name) AS t FROM quarn_batch");
    ASSERT_TRUE(q->step());
    const RowMap row = q->row();
    EXPECT_EQ(row.get_text("batch_id"), hostile);
    // An empty text stays an empty text, not NULL.
    EXPECT_EQ(row.get_text("t"), "text");
    EXPECT_EQ(row.get_text("note"), "");
}

TEST_F(DbTest, ClearWorkingTablesKeepsBatchAndCachesAndKeysKeepRising) {
    db.upsert_batch("QRB260430", "Elm", "/b", "2026-04-30");
    add_folder(300);
    db.upsert_place(7);
    const auto doc = add_doc(300, 1, 7);
    const auto first = add_media(300, "a.tif", doc);
    const auto second = add_media(300, "b.tif", doc);
    db.upsert_folder_cache(300, "Elm", 1);

    // Folder, place, document and media rows go, while the batch row and the caches stay;
    // BatchStats{} is all zeros.
    db.clear_working_tables();
    EXPECT_EQ(db.count_batch_stats(), BatchStats{});
    EXPECT_TRUE(db.get_batch());
    EXPECT_TRUE(db.get_folder_cache(300));

    add_folder(300);
    // Keys handed out after the clear are above the earlier ones, so the AUTOINCREMENT sequences
    // are not reset.
    EXPECT_GT(add_media(300, "c.tif"), std::max(first, second));
    EXPECT_GT(add_doc(300, 1), doc);
}

TEST_F(DbTest, ClearCachesCountsRowsOfAllThreeAndLeavesTheRest) {
    EXPECT_EQ(db.clear_caches(), 0);

    db.upsert_batch("QRB260430", "Elm", "/b", "2026-04-30");
    add_folder(300);
    db.upsert_folder_cache(300, "Elm", 1);
    db.upsert_folder_cache(301, "Oak", 2);
    for (std::int64_t place = 1; place <= 3; ++place) db.upsert_place_cache(place, {});
    for (int file = 0; file < 10; ++file) {
        db.upsert_file_cache("media/x/" + std::to_string(file) + ".tif", 1, 1, true, {});
    }
    // 15 = 2 folder-cache + 3 place-cache + 10 file-cache rows. The batch and folder rows are
    // neither counted nor removed.
    EXPECT_EQ(db.clear_caches(), 15);
    EXPECT_EQ(db.get_folder_cache(300), std::nullopt);
    EXPECT_EQ(db.get_place_cache(1), std::nullopt);
    EXPECT_EQ(db.get_file_cache("media/x/0.tif"), std::nullopt);
    EXPECT_EQ(db.max_folder_cache_index(), 0);
    EXPECT_EQ(db.count_batch_stats().folders, 1);
    EXPECT_TRUE(db.get_batch());
}

TEST_F(DbTest, ConstraintErrorsCarryTheirCodesAndTheStatement) {
    try {
        add_doc(999, 1);  // no folder row for item set 999
        FAIL() << "a document without folder was stored";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
        const std::string message = e.what();
        // The message quotes the failing SQL, names the database file and stays on one line.
        EXPECT_NE(message.find("INSERT INTO quarn_doc (place_item_id, folder_doc_sequence"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // The failed insert left no document row behind.
    EXPECT_TRUE(db.get_docs_for_folder(999).empty());
}

}  // namespace
}  // namespace tollbeck
