#include "core/db/database.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace tollbeck {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// Created in this order; the columns added by migrations are part of the definitions, so on a
// new database every migration step finds its column present.
constexpr std::array<std::string_view, 8> CREATE_TABLES{
    R"(CREATE TABLE IF NOT EXISTS quarn_batch (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        batch_id TEXT,
        name TEXT,
        batch_folder_path TEXT,
        initialized_date TEXT,
        rejected_count INTEGER DEFAULT 0,
        ready INTEGER DEFAULT 0,
        note TEXT,
        folders_count INTEGER DEFAULT 0,
        places_count INTEGER DEFAULT 0,
        documents_count INTEGER DEFAULT 0,
        media_count INTEGER DEFAULT 0,
        repaired_count INTEGER DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS quarn_folder (
        folder_number INTEGER PRIMARY KEY AUTOINCREMENT,
        batch_folder_id TEXT,
        quarn_folder_name TEXT,
        item_set_id INTEGER UNIQUE,
        os_folder_name TEXT,
        name_ready INTEGER DEFAULT 0,
        media_ready INTEGER DEFAULT 0,
        notes TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quarn_place (
        place_item_id INTEGER PRIMARY KEY,
        place_item TEXT,
        place_name TEXT,
        place_type TEXT,
        house_num TEXT,
        street_name TEXT,
        street_sort TEXT,
        neighborhood TEXT,
        vmt_dist TEXT,
        item_set_ids TEXT,
        lat REAL,
        lon REAL,
        ready INTEGER DEFAULT 0,
        notes TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quarn_doc (
        doc_item_id INTEGER PRIMARY KEY AUTOINCREMENT,
        place_item_id INTEGER REFERENCES quarn_place(place_item_id),
        folder_doc_sequence INTEGER,
        item_set_id INTEGER REFERENCES quarn_folder(item_set_id),
        doc_title TEXT,
        doc_type_code TEXT,
        doc_type_description TEXT,
        date_accepted TEXT,
        batch_doc_id TEXT,
        num_pages INTEGER DEFAULT 0,
        ready INTEGER DEFAULT 0,
        notes TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quarn_media (
        media_id INTEGER PRIMARY KEY AUTOINCREMENT,
        doc_item_id INTEGER REFERENCES quarn_doc(doc_item_id),
        item_set_id INTEGER REFERENCES quarn_folder(item_set_id),
        filename TEXT,
        batch_media_id TEXT,
        filepath TEXT,
        page_num INTEGER,
        capture_date TEXT,
        file_size_mb REAL,
        pixel_width INTEGER,
        pixel_height INTEGER,
        format TEXT,
        format_issues TEXT,
        repair_issues TEXT,
        ready INTEGER DEFAULT 0,
        filename_issues TEXT,
        name_ready INTEGER DEFAULT 0,
        pdf_pages INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS quarn_folder_cache (
        item_set_id INTEGER PRIMARY KEY,
        quarn_folder_name TEXT,
        folder_index INTEGER,
        status TEXT,
        fetched_date TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quarn_place_cache (
        place_item_id INTEGER PRIMARY KEY,
        place_item TEXT,
        place_name TEXT,
        place_type TEXT,
        house_num TEXT,
        street_name TEXT,
        street_sort TEXT,
        neighborhood TEXT,
        vmt_dist TEXT,
        item_set_ids TEXT,
        lat REAL,
        lon REAL,
        status TEXT,
        fetched_date TEXT))",
    R"(CREATE TABLE IF NOT EXISTS quarn_file_cache (
        filepath TEXT PRIMARY KEY,
        file_size_bytes INTEGER,
        mtime_ns INTEGER,
        accepted INTEGER,
        file_size_mb REAL,
        pixel_width INTEGER,
        pixel_height INTEGER,
        format TEXT,
        capture_date TEXT,
        date_source TEXT,
        format_issues TEXT,
        repair_issues TEXT,
        pdf_pages INTEGER,
        fetched_date TEXT,
        sha256 TEXT))",
};

// Columns that databases written by earlier versions lack, appended in this order.
constexpr std::array<std::string_view, 10> MIGRATIONS{
    "ALTER TABLE quarn_batch ADD COLUMN folders_count INTEGER DEFAULT 0",
    "ALTER TABLE quarn_batch ADD COLUMN places_count INTEGER DEFAULT 0",
    "ALTER TABLE quarn_batch ADD COLUMN documents_count INTEGER DEFAULT 0",
    "ALTER TABLE quarn_batch ADD COLUMN media_count INTEGER DEFAULT 0",
    "ALTER TABLE quarn_batch ADD COLUMN repaired_count INTEGER DEFAULT 0",
    "ALTER TABLE quarn_media ADD COLUMN name_ready INTEGER DEFAULT 0",
    "ALTER TABLE quarn_place ADD COLUMN place_item TEXT",
    "ALTER TABLE quarn_place_cache ADD COLUMN place_item TEXT",
    "ALTER TABLE quarn_media ADD COLUMN pdf_pages INTEGER",
    // Rows screened before files were hashed keep their verdict; the hash is added on the next
    // scan.
    "ALTER TABLE quarn_file_cache ADD COLUMN sha256 TEXT",
};

// After the migrations, as they index migrated columns. The scan looks for a file's content
// among the rows written before it, once per file.
constexpr std::array<std::string_view, 2> CREATE_INDEXES{
    "CREATE INDEX IF NOT EXISTS quarn_file_cache_sha256 ON quarn_file_cache (sha256)",
    "CREATE INDEX IF NOT EXISTS quarn_media_filepath ON quarn_media (filepath)",
};

// Referencing tables first, so that no delete leaves a dangling reference.
constexpr std::array<std::string_view, 4> CLEAR_WORKING{
    "DELETE FROM quarn_media",
    "DELETE FROM quarn_doc",
    "DELETE FROM quarn_place",
    "DELETE FROM quarn_folder",
};

constexpr std::array<std::string_view, 3> CLEAR_CACHES{
    "DELETE FROM quarn_folder_cache",
    "DELETE FROM quarn_place_cache",
    "DELETE FROM quarn_file_cache",
};

std::string error_text(sqlite3* db, int rc) {
    // sqlite3_errmsg describes the last failure on the connection; without a connection only
    // the code's generic text is known.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite's "database or disk is full" leaves the operator to guess which.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const bool no_space =
        (code & 0xff) == SQLITE_FULL || (db != nullptr && sqlite3_system_errno(db) == ENOSPC);
    if (no_space) text += ": No space left on device";
    return text;
}

// The statement on one line, for error messages shown in the console.
std::string one_line(std::string_view sql) {
    std::string out;
    bool space = false;
    for (const char c : sql) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = !out.empty();
        } else {
            if (space) out += ' ';
            space = false;
            out += c;
        }
    }
    return out;
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

DbError::DbError(int code, int extended_code, const std::string& message)
    : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
    const int rc =
        sqlite3_prepare_v2(db_, sql_.data(), static_cast<int>(sql_.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        fail(rc);
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

void Statement::fail(int rc) const {
    const int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    const char* file = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
    throw DbError(rc & 0xff, extended,
                  fmt::format("database {}: {} (SQLite code {}) in: {}",
                              file != nullptr && *file != '\0' ? file : "(in memory)",
                              error_text(db_, rc), extended, one_line(sql_)));
}

void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) fail(rc);
}

Statement& Statement::bind(int index, std::nullopt_t) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, int value) {
    check_bind(sqlite3_bind_int(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, bool value) {
    check_bind(sqlite3_bind_int(stmt_, index, value ? 1 : 0));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // An empty view may carry a null pointer, which SQLite would store as NULL, not as "".
    const char* data = value.data() != nullptr ? value.data() : "";
    check_bind(
        sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
}

Statement& Statement::bind(int index, const char* value) {
    return value != nullptr ? bind(index, std::string_view(value)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> Statement& {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return bind(index, std::nullopt);
            } else {
                return bind(index, v);
            }
        },
        value);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

RowMap Statement::row() const {
    RowMap row;
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        std::string name = sqlite3_column_name(stmt_, i);
        Value value;
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER:
                value = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
                break;
            case SQLITE_FLOAT:
                value = sqlite3_column_double(stmt_, i);
                break;
            default: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                const int bytes = sqlite3_column_bytes(stmt_, i);
                value = std::string(text != nullptr ? text : "", static_cast<std::size_t>(bytes));
                break;
            }
        }
        row.set(std::move(name), std::move(value));
    }
    return row;
}

bool Statement::column_is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

void Statement::reset() noexcept {
    // The result of reset repeats the last step's error, which step() has already thrown.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// --- Query -----------------------------------------------------------------------------------

Query::Query(Statement* cached, bool* in_use) noexcept : stmt_(cached), in_use_(in_use) {
    *in_use_ = true;
}

Query::Query(sqlite3* db, std::string_view sql) : owned_(std::in_place, db, sql) {
    stmt_ = &*owned_;
}

Query::~Query() {
    stmt_->reset();
    if (in_use_ != nullptr) *in_use_ = false;
}

// --- Database --------------------------------------------------------------------------------

namespace {

// A database file, or its log, with a second name (a hard link planted in its place) would be
// written where that name also shows.
void refuse_linked_file(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-journal"}) {
        std::filesystem::path file = path;
        file += suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            throw DbError(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                          fmt::format("cannot open database {}: {} has other names (hard "
                                      "links), so it is never written to",
                                      utf8_path(path), utf8_path(file)));
        }
    }
}

// A failed open still allocates a handle, which holds the reason; it is read, then released.
[[noreturn]] void close_and_throw_open_failure(sqlite3*& db, int rc, std::string_view verb,
                                               const std::string& name) {
    const std::string message = error_text(db, rc);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    db = nullptr;
    throw DbError(rc & 0xff, extended,
                  fmt::format("cannot {} database {}: {}", verb, name, message));
}

}  // namespace

Database::Database(const std::filesystem::path& path, DbLocking locking) : path_(path) {
    // Multi-thread mode (NOMUTEX): the connection moves between the window's thread and the
    // worker, but is never used by both at once. Serialized mode would not make simultaneous
    // use safe anyway, because a bind-step-reset sequence on a cached statement spans several
    // calls; its mutex would only cost time on every call.
    // NOFOLLOW: a link in the database's place would carry every write out of the batch.
    constexpr int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    const std::string name = utf8_path(path_);
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) close_and_throw_open_failure(db_, rc, "open", name);
    try {
        refuse_linked_file(path_);
        configure(locking);
    } catch (...) {
        close();
        throw;
    }
    // Taken after the first read, so that it names the file SQLite has open.
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        identity_ = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
    }
}

Database::Database(const std::filesystem::path& path, InMemoryCopy) : path_(path) {
    const std::string name = utf8_path(path_);
    std::error_code error;
    const std::filesystem::path wal = std::filesystem::path(path_) += "-wal";
    if (std::filesystem::file_size(wal, error) > 0 && !error) {
        throw DbError(SQLITE_BUSY, SQLITE_BUSY,
                      fmt::format("{} holds changes not yet written to {}: another program has "
                                  "the batch open, or one was stopped; close it, or open the "
                                  "batch once with any other command, then try again",
                                  utf8_path(wal), name));
    }
    std::string bytes;
    if (std::filesystem::exists(path_, error)) {
        std::ifstream in(path_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            throw DbError(SQLITE_IOERR, SQLITE_IOERR, fmt::format("cannot read database {}", name));
        }
    }
    constexpr int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_MEMORY;
    int rc = sqlite3_open_v2(":memory:", &db_, flags, nullptr);
    if (rc == SQLITE_OK && !bytes.empty()) {
        // Bytes 18 and 19 of the header name the journal mode the file was last written in; a
        // database in memory cannot keep a write-ahead log, so the copy says rollback.
        constexpr std::size_t HEADER_SIZE = 100;
        if (bytes.size() >= HEADER_SIZE && bytes[18] == 2 && bytes[19] == 2) {
            bytes[18] = 1;
            bytes[19] = 1;
        }
        const auto size = static_cast<sqlite3_int64>(bytes.size());
        auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
        if (copy == nullptr) {
            rc = SQLITE_NOMEM;
        } else {
            std::memcpy(copy, bytes.data(), bytes.size());
            rc =
                sqlite3_deserialize(db_, "main", copy, size, size,
                                    SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
        }
    }
    if (rc != SQLITE_OK) close_and_throw_open_failure(db_, rc, "copy", name);
    try {
        configure(DbLocking::shared);
    } catch (...) {
        close();
        throw;
    }
}

bool Database::file_is_unchanged() const noexcept {
    if (!identity_) return true;  // nothing to compare with
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == identity_->device &&
           static_cast<std::uint64_t>(st.st_ino) == identity_->inode;
}

Database::~Database() { close(); }

void Database::configure(DbLocking locking) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    // Only before WAL mode is entered does exclusive locking keep the WAL index off the
    // mapped file.
    if (locking == DbLocking::exclusive) exec("PRAGMA locking_mode=EXCLUSIVE");
    // The first statement reads the file header, so a file that is not a SQLite database is
    // refused here, before anything is written to it.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA foreign_keys=ON");
    // In WAL mode a commit appends to the log without waiting for fsync; the log is synced
    // at each checkpoint. A crash of the program loses no committed transaction (its pages are
    // already in the operating system's cache); only a power cut or a crash of the system can
    // undo the last commits, and the database stays consistent either way.
    exec("PRAGMA synchronous=NORMAL");
    // A scan commits tens of thousands of small transactions. Checkpointing every 10,000 log
    // pages (about 40 MB) rather than every 1,000 syncs the database file a tenth as often and
    // writes each frequently changed page back once instead of many times.
    exec("PRAGMA wal_autocheckpoint=10000");
}

sqlite3* Database::handle() const {
    if (db_ == nullptr) {
        throw DbError(SQLITE_MISUSE, SQLITE_MISUSE,
                      fmt::format("database {} is closed", utf8_path(path_)));
    }
    return db_;
}

Query Database::query(std::string_view sql) {
    sqlite3* db = handle();
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        it = cache_.emplace(std::string(sql), std::make_unique<Cached>(Cached{Statement(db, sql)}))
                 .first;
    }
    Cached& cached = *it->second;
    // A statement already borrowed further up the call stack is not shared.
    if (cached.in_use) return Query(db, sql);
    return Query(&cached.statement, &cached.in_use);
}

void Database::exec(std::string_view sql) { query(sql)->run(); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

std::int64_t Database::changes() const { return sqlite3_changes(handle()); }

int Database::try_exec(std::string_view sql) noexcept {
    if (db_ == nullptr) return SQLITE_MISUSE;
    const std::string text(sql);
    return sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
}

void Database::create_all_tables() {
    {
        Transaction tx(*this);
        for (const std::string_view sql : CREATE_TABLES) exec(sql);
        tx.commit();
    }
    // On a current database every step fails with "duplicate column"; any failure only means
    // the step does not apply, and later reads report a column that is really missing.
    (void)handle();
    for (const std::string_view sql : MIGRATIONS) (void)try_exec(sql);
    for (const std::string_view sql : CREATE_INDEXES) exec(sql);
}

void Database::clear_working_tables() {
    Transaction tx(*this);
    for (const std::string_view sql : CLEAR_WORKING) exec(sql);
    tx.commit();
}

std::int64_t Database::clear_caches() {
    Transaction tx(*this);
    std::int64_t removed = 0;
    for (const std::string_view sql : CLEAR_CACHES) {
        exec(sql);
        removed += changes();
    }
    tx.commit();
    return removed;
}

void Database::close() noexcept {
    cache_.clear();
    // close_v2 never fails for statements still open elsewhere: the connection then closes
    // when the last of them is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// --- Transaction -----------------------------------------------------------------------------

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // Fails only when SQLite has rolled back already, because the failing statement aborted
    // the whole transaction itself (a full disk, an I/O error): nothing is left to undo.
    if (!done_) (void)db_.try_exec("ROLLBACK");
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace tollbeck
