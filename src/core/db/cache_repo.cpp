/*
 * Reads and writes three caches: folders by item set, places by place item id and files by path,
 * each through one statement keyed on that column. Writes use INSERT with ON CONFLICT DO UPDATE,
 * so one statement adds or replaces a row and stamps fetched_date with the database's local time.
 * File rows also carry size and mtime, which set_file_cache_sha256 uses to ignore a hash for a
 * changed file. The sha256 lookup joins file rows to media rows to find other paths holding the
 * same content.
 */
#include "core/db/cache_repo.h"

#include "core/db/database.h"
#include "core/naming.h"

namespace tollbeck {

namespace {

// Spliced into the statements by literal concatenation and undefined after them. SQLite evaluates
// it when each statement runs, giving a local timestamp without a zone.
#define LOCAL_NOW "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime')"

constexpr std::string_view GET_FOLDER_CACHE =
    "SELECT * FROM quarn_folder_cache WHERE item_set_id = ?1";
// The ON CONFLICT target needs item_set_id to be unique. Name, index and status are all replaced,
// and fetched_date moves to the time of this write.
constexpr std::string_view UPSERT_FOLDER_CACHE =
    "INSERT INTO quarn_folder_cache (item_set_id, quarn_folder_name, folder_index, status,"
    " fetched_date) VALUES (?1, ?2, ?3, ?4, " LOCAL_NOW
    ")"
    " ON CONFLICT (item_set_id) DO UPDATE SET quarn_folder_name = excluded.quarn_folder_name,"
    " folder_index = excluded.folder_index, status = excluded.status,"
    " fetched_date = excluded.fetched_date";
constexpr std::string_view SET_FOLDER_CACHE_INDEX =
    "UPDATE quarn_folder_cache SET folder_index = ?2 WHERE item_set_id = ?1";
// coalesce gives 0 instead of NULL when the cache is empty.
constexpr std::string_view MAX_FOLDER_CACHE_INDEX =
    "SELECT coalesce(max(folder_index), 0) FROM quarn_folder_cache";

constexpr std::string_view GET_PLACE_CACHE =
    "SELECT * FROM quarn_place_cache WHERE place_item_id = ?1";
constexpr std::string_view UPSERT_PLACE_CACHE =
    "INSERT INTO quarn_place_cache (place_item_id, place_item, place_name, place_type,"
    " house_num, street_name, street_sort, neighborhood, vmt_dist, item_set_ids, lat, lon,"
    " status, fetched_date)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, " LOCAL_NOW
    ")"
    " ON CONFLICT (place_item_id) DO UPDATE SET place_item = excluded.place_item,"
    " place_name = excluded.place_name, place_type = excluded.place_type,"
    " house_num = excluded.house_num, street_name = excluded.street_name,"
    " street_sort = excluded.street_sort, neighborhood = excluded.neighborhood,"
    " vmt_dist = excluded.vmt_dist, item_set_ids = excluded.item_set_ids, lat = excluded.lat,"
    " lon = excluded.lon, status = excluded.status, fetched_date = excluded.fetched_date";

constexpr std::string_view GET_FILE_CACHE = "SELECT * FROM quarn_file_cache WHERE filepath = ?1";
constexpr std::string_view UPSERT_FILE_CACHE =
    "INSERT INTO quarn_file_cache (filepath, file_size_bytes, mtime_ns, accepted, file_size_mb,"
    " pixel_width, pixel_height, format, capture_date, date_source, format_issues,"
    " repair_issues, pdf_pages, sha256, fetched_date)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, " LOCAL_NOW
    ")"
    " ON CONFLICT (filepath) DO UPDATE SET file_size_bytes = excluded.file_size_bytes,"
    " mtime_ns = excluded.mtime_ns, accepted = excluded.accepted,"
    " file_size_mb = excluded.file_size_mb, pixel_width = excluded.pixel_width,"
    " pixel_height = excluded.pixel_height, format = excluded.format,"
    " capture_date = excluded.capture_date, date_source = excluded.date_source,"
    " format_issues = excluded.format_issues, repair_issues = excluded.repair_issues,"
    " pdf_pages = excluded.pdf_pages, sha256 = excluded.sha256,"
    " fetched_date = excluded.fetched_date";
// Size and mtime in the WHERE clause make the write a no-op unless the row still holds the values
// the hash was computed for.
constexpr std::string_view SET_FILE_CACHE_SHA256 =
    "UPDATE quarn_file_cache SET sha256 = ?4"
    " WHERE filepath = ?1 AND file_size_bytes = ?2 AND mtime_ns = ?3";
// The earliest media row of the batch holding the content, among rows that are not themselves
// flagged as holding another row's content.
constexpr std::string_view FIRST_MEDIA_WITH_SHA256 =
    "SELECT m.filepath FROM quarn_file_cache c JOIN quarn_media m ON m.filepath = c.filepath"
    " WHERE c.sha256 = ?1 AND m.filepath IS NOT ?2"
    " AND instr(coalesce(m.format_issues, ''), ?3) = 0"
    " ORDER BY m.media_id";
constexpr std::string_view DELETE_FILE_CACHE = "DELETE FROM quarn_file_cache WHERE filepath = ?1";
constexpr std::string_view MOVE_FILE_CACHE =
    "UPDATE quarn_file_cache SET filepath = ?2 WHERE filepath = ?1";

#undef LOCAL_NOW

// Returns the first row only. The keyed columns are unique, as their ON CONFLICT clauses require,
// so at most one row matches.
std::optional<RowMap> first_row(Query& q) {
    if (!q->step()) return std::nullopt;
    return q->row();
}

}  // namespace

std::optional<RowMap> CacheRepo::get_folder_cache(std::int64_t item_set_id) {
    auto q = db_.query(GET_FOLDER_CACHE);
    q->bind(1, item_set_id);
    return first_row(q);
}

void CacheRepo::upsert_folder_cache(std::int64_t item_set_id, std::string_view quarn_folder_name,
                                    std::int64_t folder_index, std::string_view status) {
    db_.query(UPSERT_FOLDER_CACHE)
        ->bind_all(item_set_id, quarn_folder_name, folder_index, status)
        .run();
}

void CacheRepo::set_folder_cache_index(std::int64_t item_set_id, std::int64_t folder_index) {
    db_.query(SET_FOLDER_CACHE_INDEX)->bind_all(item_set_id, folder_index).run();
}

std::int64_t CacheRepo::max_folder_cache_index() {
    auto q = db_.query(MAX_FOLDER_CACHE_INDEX);
    q->step();
    return q->column_int64(0);
}

std::optional<RowMap> CacheRepo::get_place_cache(std::int64_t place_item_id) {
    auto q = db_.query(GET_PLACE_CACHE);
    q->bind(1, place_item_id);
    return first_row(q);
}

void CacheRepo::upsert_place_cache(std::int64_t place_item_id, const PlaceProps& props,
                                   std::string_view status) {
    // The place fields bind as ?2 to ?12 in PLACE_PROP_KEYS order, with status as ?13, so this
    // list and the statement must change together.
    db_.query(UPSERT_PLACE_CACHE)
        ->bind_all(place_item_id, props.place_item, props.place_name, props.place_type,
                   props.house_num, props.street_name, props.street_sort, props.neighborhood,
                   props.vmt_dist, props.item_set_ids, props.lat, props.lon, status)
        .run();
}

std::optional<RowMap> CacheRepo::get_file_cache(std::string_view filepath) {
    auto q = db_.query(GET_FILE_CACHE);
    q->bind(1, filepath);
    return first_row(q);
}

void CacheRepo::upsert_file_cache(std::string_view filepath, std::int64_t file_size_bytes,
                                  std::int64_t mtime_ns, bool accepted, const ScreenProps& props,
                                  std::string_view sha256) {
    // The issue lists are joined into one text each by naming.h's helpers. An empty hash is bound
    // as std::nullopt, and because the conflict branch replaces sha256 too, rescreening without a
    // hash clears an earlier one.
    db_.query(UPSERT_FILE_CACHE)
        ->bind_all(filepath, file_size_bytes, mtime_ns, accepted, props.file_size_mb,
                   props.pixel_width, props.pixel_height, props.format, props.capture_date,
                   props.date_source, join_format_issues(props.format_issues),
                   join_repair_issues(props.repair_issues), props.pdf_pages,
                   sha256.empty() ? std::nullopt : std::optional<std::string>(sha256))
        .run();
}

void CacheRepo::set_file_cache_sha256(std::string_view filepath, std::int64_t file_size_bytes,
                                      std::int64_t mtime_ns, std::string_view sha256) {
    db_.query(SET_FILE_CACHE_SHA256)->bind_all(filepath, file_size_bytes, mtime_ns, sha256).run();
}

std::vector<std::string> CacheRepo::media_paths_with_sha256(std::string_view sha256,
                                                            std::string_view except_path,
                                                            std::string_view flag_prefix) {
    // Despite the statement's name, every matching row is read, in media_id order, so the first
    // path is the earliest media row.
    auto q = db_.query(FIRST_MEDIA_WITH_SHA256);
    // instr excludes a row whose issues contain flag_prefix anywhere; coalesce lets NULL issues
    // count as unflagged. Example: issues a|b with flag b give instr 3, so that row is left out.
    q->bind_all(sha256, except_path, flag_prefix);
    std::vector<std::string> paths;
    while (q->step()) paths.push_back(q->row().get_text("filepath").value_or(""));
    return paths;
}

void CacheRepo::update_file_cache_path(std::string_view old_path, std::string_view new_path) {
    // Deleting "the stale row at the new path" would otherwise delete the file's own row.
    if (old_path == new_path) return;
    // The delete frees new_path so the move cannot collide with the unique filepath key. Both
    // statements share one transaction, so a failure leaves both rows as they were.
    Transaction tx(db_);
    db_.query(DELETE_FILE_CACHE)->bind(1, new_path).run();
    db_.query(MOVE_FILE_CACHE)->bind_all(old_path, new_path).run();
    tx.commit();
}

void CacheRepo::delete_file_cache(std::string_view filepath) {
    // Deleting a path that has no row changes nothing.
    db_.query(DELETE_FILE_CACHE)->bind(1, filepath).run();
}

}  // namespace tollbeck
