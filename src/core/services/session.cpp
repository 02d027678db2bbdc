/*
 * Implements the per-batch Session: it holds the batch path, the log sink, the database, the
 * catalog client and the batch lock. Log messages are escaped before they reach the sink. Batch
 * counts merge the database's statistics with the two counts from catalog/repair_reject.csv, and
 * may be written back to the database.
 */
#include "core/services/session.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "core/log_line.h"
#include "core/media/repair_media.h"

namespace tollbeck {

Session::Session(std::filesystem::path batch_path, LogSink log)
    : batch_path_(std::move(batch_path)), log_(log ? std::move(log) : discarding_sink()) {}

Session::~Session() = default;

void Session::log(std::string_view message, std::string_view level) const {
    log_(escape_control_characters(message), level);
}

void Session::log_report(std::string_view report, std::string_view level) const {
    log_(escape_control_characters(report, true), level);
}

void Session::set_log_sink(LogSink sink) { log_ = sink ? std::move(sink) : discarding_sink(); }

void Session::set_db(std::unique_ptr<BatchDB> db) { db_ = std::move(db); }

void Session::set_validator(std::unique_ptr<QUARNValidator> validator) {
    validator_ = std::move(validator);
}

void Session::close_db() {
    // The database is closed before the lock is released, so no other opener can take the batch
    // while this one still has it open.
    if (db_) {
        db_->close();
        db_.reset();
    }
    // The lock is released even when no database was open.
    lock_.release();
}

std::optional<BatchLockHolder> Session::lock_batch(const std::string& program) {
    return lock_.acquire(catalog_path(), program);
}

BatchDB& Session::require_db() const {
    if (!db_) throw std::logic_error("no batch database is open");
    return *db_;
}

std::pair<std::int64_t, std::int64_t> Session::read_repair_reject_csv_counts() const {
    // Collects the line numbers of damaged records; their count and the first one go into the
    // warning below.
    std::vector<std::size_t> broken_lines;
    const auto counts =
        count_repair_reject_actions(catalog_path() / "repair_reject.csv", &broken_lines);
    // Damaged records do not make the read fail: the counts from the rows that could be read are
    // still returned.
    if (!broken_lines.empty()) {
        log(fmt::format("repair_reject.csv: {} damaged record(s) (the first on line {}) left "
                        "out of the counts; the rows after them were read.",
                        broken_lines.size(), broken_lines.front()),
            "warning");
    }
    return counts;
}

BatchCounts Session::compute_counts() const {
    const BatchStats stats = require_db().count_batch_stats();
    const auto [rejects, repaired] = read_repair_reject_csv_counts();
    // The two log counts fill the last two fields; the first four come from the database.
    return {stats.folders, stats.places, stats.documents, stats.media, rejects, repaired};
}

void Session::store_counts(const BatchCounts& counts) const {
    require_db().update_batch_counts(counts);
}

BatchCounts Session::collect_and_store_counts() const {
    const BatchCounts counts = compute_counts();
    store_counts(counts);
    return counts;
}

std::string Session::counts_summary(const BatchCounts& counts) {
    return fmt::format(
        "\nBatch Summary\n"
        "  Folders:   {}\n"
        "  Places:    {}\n"
        "  Documents: {}\n"
        "  Media:     {}\n"
        "  Rejects:   {}\n"
        "  Repaired:  {}",
        counts.folders, counts.places, counts.documents, counts.media, counts.rejects,
        counts.repaired);
}

}  // namespace tollbeck
