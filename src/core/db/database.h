// The batch database connection: schema, migrations, prepared statements and transactions.
//
// Threading: one Database is shared by the window's thread and the background worker, which
// never use it at the same time (the window disables every database-reading control while the
// worker runs). The connection is therefore opened in SQLite's multi-thread mode, without a
// mutex of its own, and nothing here locks.
//
// Errors: every SQLite failure is thrown as DbError where it is found, naming the file and,
// for a statement, its SQL. Nothing in this layer catches them, apart from the migration steps,
// whose failure is expected on an up-to-date database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/models.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tollbeck {

class DbError : public std::runtime_error {
public:
    DbError(int code, int extended_code, const std::string& message);

    // The primary result code (SQLITE_CONSTRAINT, SQLITE_READONLY, ...).
    [[nodiscard]] int code() const noexcept { return code_; }
    // The extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, ...).
    [[nodiscard]] int extended_code() const noexcept { return extended_code_; }

private:
    int code_;
    int extended_code_;
};

// One prepared statement. Binding indices start at 1. Text is copied by SQLite when bound, so
// the caller's strings need not outlive the call.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, int value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value);  // stored as 0 or 1
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value);
    // Without this overload a string literal would convert to bool.
    Statement& bind(int index, const char* value);
    Statement& bind(int index, const Value& value);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds the arguments to the parameters 1, 2, 3, ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    bool step();
    // Steps until done, for statements that return no rows.
    void run();

    // The current row through the row conversion: boolean columns (ready, accepted,
    // name_ready, media_ready) become bool unless NULL; a later column replaces an earlier
    // one of the same name.
    [[nodiscard]] RowMap row() const;
    [[nodiscard]] bool column_is_null(int column) const;
    [[nodiscard]] std::int64_t column_int64(int column) const;

    // Makes the statement ready to run again with fresh bindings; releases any read snapshot.
    void reset() noexcept;
    [[nodiscard]] std::string_view sql() const noexcept { return sql_; }

private:
    void check_bind(int rc);
    [[noreturn]] void fail(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

class Database;

// A statement borrowed from the connection's cache for one use; it is reset when the borrow
// ends, so an unfinished read never keeps a snapshot open.
class Query {
public:
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query(Query&&) = delete;
    Query& operator=(Query&&) = delete;

    Statement* operator->() noexcept { return stmt_; }
    Statement& operator*() noexcept { return *stmt_; }

private:
    friend class Database;
    Query(Statement* cached, bool* in_use) noexcept;  // borrows a cached statement
    Query(sqlite3* db, std::string_view sql);         // owns a one-off statement

    std::optional<Statement> owned_;
    Statement* stmt_;
    bool* in_use_ = nullptr;
};

// How a connection shares the file. `exclusive` keeps its locks until it is closed, so that no
// other connection can read or write the file meanwhile, and keeps the WAL index on the heap
// rather than in a mapped `-shm` file: on a nearly full disk that file cannot be backed, and a
// write to its mapping ends the program (SIGBUS) instead of failing.
enum class DbLocking { shared, exclusive };

class Database {
public:
    // Opens (creating it when missing; the folder must exist) the database file and sets WAL
    // journaling, foreign-key enforcement, synchronous=NORMAL and a busy timeout. Throws
    // DbError naming the file when it cannot be opened or is not a SQLite database; the file's
    // contents are then left as they were.
    explicit Database(const std::filesystem::path& path, DbLocking locking = DbLocking::shared);
    // A copy in memory of the database file as it stands (empty when there is none), for work
    // that must leave the file and its folder exactly as they are: nothing is ever written to
    // the file, and no journal or lock file is made beside it. Throws DbError when the file
    // cannot be read or a write-ahead log beside it holds changes not yet in the file (the copy
    // would miss them).
    struct InMemoryCopy {};
    Database(const std::filesystem::path& path, InMemoryCopy);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) = delete;
    Database& operator=(Database&&) = delete;

    // Creates the eight tables when missing (one transaction), then adds the columns that
    // databases of earlier versions lack, each step on its own; a failing step is skipped.
    void create_all_tables();
    // Empties the working tables, referencing tables first; the batch row and caches stay.
    void clear_working_tables();
    // Empties the three caches; the result is the number of rows removed.
    std::int64_t clear_caches();
    // Finalizes every statement and closes the connection; no Query may be alive. Later calls
    // throw DbError.
    void close() noexcept;
    [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // Whether path() still names the file this connection opened. Once the file has been deleted
    // or replaced (by another program, a restored copy), every write goes into a file no one will
    // read again; the caller stops before the next operation rather than lose that work.
    [[nodiscard]] bool file_is_unchanged() const noexcept;

    // For repositories: the statement for this SQL, prepared on first use and then reused.
    // Throws DbError when the connection is closed.
    [[nodiscard]] Query query(std::string_view sql);
    // Runs a statement without parameters or results.
    void exec(std::string_view sql);
    // The same without throwing: the SQLite result code (SQLITE_MISUSE when closed).
    [[nodiscard]] int try_exec(std::string_view sql) noexcept;
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const;

private:
    struct Cached {
        Statement statement;
        bool in_use = false;
    };
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const noexcept {
            return std::hash<std::string_view>{}(sql);
        }
    };

    void configure(DbLocking locking);
    [[nodiscard]] sqlite3* handle() const;

    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::optional<FileIdentity> identity_;  // of the file at open; empty when it could not be read
    std::unordered_map<std::string, std::unique_ptr<Cached>, SqlHash, std::equal_to<>> cache_;
};

// Runs the statements of one write operation as a single transaction: begun (IMMEDIATE, so the
// write lock is taken up front) by the constructor, rolled back by the destructor unless
// commit() ran. When a later statement fails, the earlier ones are undone with it.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace tollbeck
