// Persistent caches of catalog answers and screening results, which survive every scan and
// are emptied only by the purge. Reads return row mappings with every column of the table;
// in a file cache row `accepted` arrives as a boolean. The upserts stamp fetched_date with the
// local time (YYYY-MM-DDTHH:MM:SS).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models.h"

namespace tollbeck {

class Database;

inline constexpr std::string_view CACHE_STATUS_VALID = "valid";

class CacheRepo {
public:
    explicit CacheRepo(Database& db) : db_(db) {}

    [[nodiscard]] std::optional<RowMap> get_folder_cache(std::int64_t item_set_id);
    void upsert_folder_cache(std::int64_t item_set_id, std::string_view quarn_folder_name,
                             std::int64_t folder_index,
                             std::string_view status = CACHE_STATUS_VALID);
    // Changes only folder_index; an uncached item set is left alone.
    void set_folder_cache_index(std::int64_t item_set_id, std::int64_t folder_index);
    // The largest cached folder index; 0 when there is none.
    [[nodiscard]] std::int64_t max_folder_cache_index();

    [[nodiscard]] std::optional<RowMap> get_place_cache(std::int64_t place_item_id);
    // An empty property stores NULL, also over a stored value.
    void upsert_place_cache(std::int64_t place_item_id, const PlaceProps& props,
                            std::string_view status = CACHE_STATUS_VALID);

    [[nodiscard]] std::optional<RowMap> get_file_cache(std::string_view filepath);
    // The issue lists are stored in their text encodings (format issues joined by "|",
    // repair issues by ", ").
    void upsert_file_cache(std::string_view filepath, std::int64_t file_size_bytes,
                           std::int64_t mtime_ns, bool accepted, const ScreenProps& props);
    // Moves the row of a renamed file to its new path, dropping a stale row already there.
    // Renaming a path to itself changes nothing.
    void update_file_cache_path(std::string_view old_path, std::string_view new_path);
    // Drops the row of a file rewritten in a way its size and time may not show, so that it is
    // screened afresh. A path without a row changes nothing.
    void delete_file_cache(std::string_view filepath);

private:
    Database& db_;
};

}  // namespace tollbeck
