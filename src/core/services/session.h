// The per-batch context every service shares: the batch folder and its derived paths, the open
// database, the log sink and the catalog client. Services read `db()` and `log` afresh on every
// use and keep no copies, so a sink swapped in for a background job reaches all of them at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/batch_lock.h"
#include "core/log_sink.h"
#include "core/models.h"
#include "core/progress.h"

namespace tollbeck {

class BatchDB;
class QUARNValidator;

class Session {
public:
    Session(std::filesystem::path batch_path, LogSink log);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] const std::filesystem::path& batch_path() const { return batch_path_; }
    [[nodiscard]] std::filesystem::path catalog_path() const { return batch_path_ / "catalog"; }
    [[nodiscard]] std::filesystem::path media_path() const { return batch_path_ / "media"; }
    [[nodiscard]] std::filesystem::path rejects_path() const { return batch_path_ / "rejects"; }
    [[nodiscard]] std::filesystem::path db_path() const {
        return catalog_path() / "batch_db.sqlite";
    }

    // The sink; setting an empty one installs the discarding sink instead.
    [[nodiscard]] const LogSink& log_sink() const { return log_; }
    void set_log_sink(LogSink sink);
    // Every message of the services passes here and leaves as one line of text: control
    // characters, line feeds included, are escaped (escape_control_characters).
    void log(std::string_view message, std::string_view level = "info") const;
    // A report of several lines of the program's own (the batch summary): its line feeds pass,
    // other control characters are escaped. Values inserted into it must be escaped already.
    void log_report(std::string_view report, std::string_view level = "info") const;

    // Where the operations that walk files report how far they have come; empty: nowhere. Read
    // afresh by each operation, like the log sink.
    [[nodiscard]] const ProgressSink& progress_sink() const { return progress_; }
    void set_progress_sink(ProgressSink sink) { progress_ = std::move(sink); }

    // The open database, or nullptr while no batch is open.
    [[nodiscard]] BatchDB* db() const { return db_.get(); }
    void set_db(std::unique_ptr<BatchDB> db);
    // Closes the database, if one is open; it is gone afterwards. Gives up the batch lock.
    void close_db();

    // Takes the batch's lock (catalog/batch.lock, which the catalog folder must hold room for)
    // for `program`; the holder when another opener has the batch. Held until close_db() or
    // the end of the session.
    [[nodiscard]] std::optional<BatchLockHolder> lock_batch(const std::string& program);

    // Renames and record writes that failed since the last reset: a scan that ran to its end
    // with one of them did not do all it was asked.
    void count_write_failure() const { ++write_failures_; }
    [[nodiscard]] int write_failures() const { return write_failures_; }
    void reset_write_failures() const { write_failures_ = 0; }

    // The catalog client, or nullptr when there is none.
    [[nodiscard]] QUARNValidator* validator() const { return validator_.get(); }
    void set_validator(std::unique_ptr<QUARNValidator> validator);

    // Batch counts. The two log counts come from the repair and reject log, their only source.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> read_repair_reject_csv_counts() const;
    [[nodiscard]] BatchCounts compute_counts() const;
    void store_counts(const BatchCounts& counts) const;
    BatchCounts collect_and_store_counts() const;
    [[nodiscard]] static std::string counts_summary(const BatchCounts& counts);

private:
    [[nodiscard]] BatchDB& require_db() const;

    std::filesystem::path batch_path_;
    LogSink log_;
    ProgressSink progress_;
    // Declared before the database so that it is released only after the database has closed.
    BatchLock lock_;
    std::unique_ptr<BatchDB> db_;
    std::unique_ptr<QUARNValidator> validator_;
    mutable int write_failures_ = 0;
};

}  // namespace tollbeck
