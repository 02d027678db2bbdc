// Shared set-up for the batch database tests: a fresh database file in a temporary folder and a
// second, raw connection for states the repositories never write and for looking at the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/batch_db.h"
#include "support/temp_dir.h"

namespace tollbeck::testing {

// Opens its own sqlite3 connection to the same file that BatchDB uses, so a test can write rows
// the repositories never produce and read the file back. Copying is deleted because the destructor
// closes the handle, and two copies would close it twice.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("raw open failed: " + path.string());
        }
        // Waits up to 5000 ms for a lock held by the BatchDB connection instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // sqlite3_exec may leave error null, so "?" is used then. The message is copied into a
            // std::string before sqlite3_free releases the buffer it points to.
            const std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("raw exec failed: " + message + " in: " + sql);
        }
    }

    // The first column of the first row as text; empty for NULL or no row.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("raw prepare failed: ") + sqlite3_errmsg(db_));
        }
        std::optional<std::string> out;
        // Steps only once and then finalizes, so any later rows are ignored. A numeric column
        // comes back as SQLite's text form of it.
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // NULL and no row both become -1. Text that is not a number makes std::stoll throw
    // std::invalid_argument.
    std::int64_t integer(const std::string& sql) { return std::stoll(text(sql).value_or("-1")); }

    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid";
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        return names;
    }

private:
    sqlite3* db_ = nullptr;
};

// A new batch database with its schema, and helpers that write the rows other rows refer to.
class DbTest : public ::testing::Test {
protected:
    // Builds the schema before each test body runs, so every test starts from empty tables in a
    // new file.
    DbTest() { db.create_all_tables(); }

    void add_folder(std::int64_t item_set_id) {
        // For item set 300 this writes the name "Folder 300" and the os name "OF300".
        db.upsert_folder(item_set_id, "Folder " + std::to_string(item_set_id),
                         "OF" + std::to_string(item_set_id));
    }
    std::int64_t add_doc(std::int64_t item_set_id, std::int64_t sequence,
                         std::optional<std::int64_t> place = std::nullopt) {
        // batch_doc_id is "D" plus the sequence, so sequence 2 gives "D2". The export tests
        // compare against exactly these ids.
        return db.insert_doc({.place_item_id = place,
                              .folder_doc_sequence = sequence,
                              .item_set_id = item_set_id,
                              .doc_title = "Doc",
                              .batch_doc_id = "D" + std::to_string(sequence)});
    }
    std::int64_t add_media(std::int64_t item_set_id, const std::string& filename,
                           std::optional<std::int64_t> doc = std::nullopt) {
        // Stores every file under "media/x/", with the filename as the last part of the path.
        return db.insert_media({.doc_item_id = doc,
                                .item_set_id = item_set_id,
                                .filename = filename,
                                .filepath = "media/x/" + filename});
    }

    // Members are initialized in declaration order: the folder exists first, then the path inside
    // it, then BatchDB opens that path. Reordering these fields would open the database before its
    // folder exists.
    TempDir dir;
    std::filesystem::path path = dir / "batch_db.sqlite";
    BatchDB db{path};
};

}  // namespace tollbeck::testing
