// Persistent caches of catalog answers and screening results, which survive every scan and
// are emptied only by the purge. Reads return row mappings with every column of the table;
// in a file cache row `accepted` arrives as a boolean. The upserts stamp fetched_date with the
// local time (YYYY-MM-DDTHH:MM:SS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // `sha256` is the hash of the screened bytes; empty stores an empty text, read as unknown.
    void upsert_file_cache(std::string_view filepath, std::int64_t file_size_bytes,
                           std::int64_t mtime_ns, bool accepted, const ScreenProps& props,
                           std::string_view sha256 = {});
    // Adds the hash to a row screened before files were hashed, only while the row still
    // describes a file of that size and time.
    void set_file_cache_sha256(std::string_view filepath, std::int64_t file_size_bytes,
                               std::int64_t mtime_ns, std::string_view sha256);
    // The paths of the batch's media rows whose file has the hash `sha256` in the cache, in the
    // order the rows were written (scan order), leaving out `except_path` and rows whose format
    // issues hold `flag_prefix` (those already marked as copies).
    [[nodiscard]] std::vector<std::string> media_paths_with_sha256(std::string_view sha256,
                                                                   std::string_view except_path,
                                                                   std::string_view flag_prefix);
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
