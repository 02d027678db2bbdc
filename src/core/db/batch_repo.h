// The batch row: identity, readiness and the stored batch counts.
#pragma once

#include <optional>
#include <string_view>

#include "core/models.h"

namespace tollbeck {

class Database;

class BatchRepo {
public:
    explicit BatchRepo(Database& db) : db_(db) {}

    // Updates the row with this batch_id (its id and six counts stay) or inserts one.
    void upsert_batch(std::string_view batch_id, std::string_view name,
                      std::string_view batch_folder_path, std::string_view initialized_date,
                      bool ready = false, std::string_view note = "");
    // The first batch row in key order.
    [[nodiscard]] std::optional<Batch> get_batch();
    // Writes ready and note into every batch row.
    void set_batch_ready(bool ready, std::string_view note = "");
    // Row counts of the four working tables; every row counts.
    [[nodiscard]] BatchStats count_batch_stats();
    // Writes the six counts into every batch row.
    void update_batch_counts(const BatchCounts& counts);
    // Ready when there is at least one folder row and every folder row is name- and
    // media-ready; written into every batch row (note untouched) and returned.
    bool recalculate_batch_ready();

private:
    Database& db_;
};

}  // namespace tollbeck
