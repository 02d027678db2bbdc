// The one way to a batch's database: owns the connection and one repository of each kind and
// forwards their operations under the same names. The connection itself is never handed out;
// a query a caller needs becomes a repository operation.
//
// Every write commits before it returns; an operation of several statements runs as one
// transaction and is undone as a whole when one of them fails. Errors are thrown as DbError
// and not caught here. One thread at a time (see database.h). After close() every operation
// throws DbError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/db/batch_repo.h"
#include "core/db/cache_repo.h"
#include "core/db/database.h"
#include "core/db/doc_repo.h"
#include "core/db/export_repo.h"
#include "core/db/folder_repo.h"
#include "core/db/media_repo.h"
#include "core/db/place_repo.h"
#include "core/models.h"

namespace tollbeck {

// The repositories are initialised from db_ in declaration order, after db_ itself, so each one
// holds a reference to an already open connection; they must stay declared after db_.
class BatchDB {
public:
    // Opens (or creates) the database file; see Database::Database for what is thrown.
    explicit BatchDB(std::filesystem::path db_path, DbLocking locking = DbLocking::shared);
    // A copy in memory of the database file, which is never written (see Database).
    BatchDB(std::filesystem::path db_path, Database::InMemoryCopy);
    // Copying is disabled because a member-wise copy would give the copy repositories that still
    // refer to the original's db_.
    BatchDB(const BatchDB&) = delete;
    BatchDB& operator=(const BatchDB&) = delete;

    // The path as given to the constructor, still readable after close().
    [[nodiscard]] const std::filesystem::path& db_path() const noexcept { return db_path_; }

    // Database
    void create_all_tables() { db_.create_all_tables(); }
    void clear_working_tables() { db_.clear_working_tables(); }
    std::int64_t clear_caches() { return db_.clear_caches(); }
    // Marked noexcept, so it can be called while an exception is unwinding; db_path() still
    // answers afterwards.
    void close() noexcept { db_.close(); }
    [[nodiscard]] bool file_is_unchanged() const noexcept { return db_.file_is_unchanged(); }

    // BatchRepo
    void upsert_batch(std::string_view batch_id, std::string_view name,
                      std::string_view batch_folder_path, std::string_view initialized_date,
                      bool ready = false, std::string_view note = "") {
        // Runs an update, then an insert only if no row has this batch_id, in one transaction;
        // ready defaults to false, so a new batch starts not ready.
        batches_.upsert_batch(batch_id, name, batch_folder_path, initialized_date, ready, note);
    }
    // Empty when the batch table has no row yet, for example before the first upsert_batch; with
    // several rows, only the lowest id is read.
    [[nodiscard]] std::optional<Batch> get_batch() { return batches_.get_batch(); }
    // Touches every batch row, not only the one get_batch returns.
    void set_batch_ready(bool ready, std::string_view note = "") {
        batches_.set_batch_ready(ready, note);
    }
    // Live row counts queried now, unlike the stored counts that update_batch_counts writes.
    [[nodiscard]] BatchStats count_batch_stats() { return batches_.count_batch_stats(); }
    void update_batch_counts(const BatchCounts& counts) { batches_.update_batch_counts(counts); }
    // Returns the readiness it wrote. Zero folder rows give not ready rather than a vacuous ready,
    // and 3 folders with 2 fully ready also give not ready.
    bool recalculate_batch_ready() { return batches_.recalculate_batch_ready(); }

    // FolderRepo
    void upsert_folder(std::optional<std::int64_t> item_set_id, std::string_view quarn_folder_name,
                       std::string_view os_folder_name, std::string_view batch_folder_id = "",
                       bool name_ready = false, bool media_ready = false,
                       std::string_view notes = "") {
        // With the defaults, a folder is neither name- nor media-ready, and its batch folder id
        // and notes are empty.
        folders_.upsert_folder(item_set_id, quarn_folder_name, os_folder_name, batch_folder_id,
                               name_ready, media_ready, notes);
    }
    [[nodiscard]] std::vector<Folder> get_folders() { return folders_.get_folders(); }
    [[nodiscard]] std::optional<Folder> get_folder_by_item_set(
        std::optional<std::int64_t> item_set_id) {
        return folders_.get_folder_by_item_set(item_set_id);
    }
    void assign_folder_index(std::int64_t item_set_id, std::int64_t index) {
        folders_.assign_folder_index(item_set_id, index);
    }
    // The batch flag is derived from the folder rows' name_ready and media_ready only by
    // recalculate_batch_ready. A caller needs the batch flag to match after folder changes, so it
    // makes that call as well.
    void recalculate_folder_status(std::int64_t item_set_id) {
        folders_.recalculate_folder_status(item_set_id);
    }
    void set_folder_media_not_ready(std::int64_t item_set_id, std::string_view note = "") {
        folders_.set_folder_media_not_ready(item_set_id, note);
    }

    // PlaceRepo
    void upsert_place(std::int64_t place_item_id, const PlaceProps& props = {}, bool ready = true,
                      std::string_view notes = "") {
        // With the defaults, a place is ready, with empty props and notes.
        places_.upsert_place(place_item_id, props, ready, notes);
    }
    [[nodiscard]] std::optional<Place> get_place(std::int64_t place_item_id) {
        return places_.get_place(place_item_id);
    }

    // DocRepo
    std::int64_t insert_doc(const NewDoc& doc) { return docs_.insert_doc(doc); }
    [[nodiscard]] std::int64_t next_doc_index(std::optional<std::int64_t> item_set_id) {
        return docs_.next_doc_index(item_set_id);
    }
    [[nodiscard]] std::optional<Doc> get_doc(std::int64_t doc_item_id) {
        return docs_.get_doc(doc_item_id);
    }
    [[nodiscard]] std::vector<Doc> get_docs_for_folder(std::int64_t item_set_id) {
        return docs_.get_docs_for_folder(item_set_id);
    }
    // With the defaults, one page is added and no capture date is passed.
    void increment_doc_pages(std::int64_t doc_item_id,
                             std::optional<std::string_view> capture_date = std::nullopt,
                             std::int64_t count = 1) {
        docs_.increment_doc_pages(doc_item_id, capture_date, count);
    }
    void renumber_doc_pages(std::int64_t doc_item_id) { docs_.renumber_doc_pages(doc_item_id); }

    // MediaRepo
    std::int64_t insert_media(const NewMedia& media) { return media_.insert_media(media); }
    void delete_folder_records(std::int64_t item_set_id) {
        media_.delete_folder_records(item_set_id);
    }
    [[nodiscard]] std::optional<Media> get_media(std::int64_t media_id) {
        return media_.get_media(media_id);
    }
    [[nodiscard]] std::vector<MediaWithDoc> get_media_for_folder(std::int64_t item_set_id) {
        return media_.get_media_for_folder(item_set_id);
    }
    [[nodiscard]] std::vector<MediaWithDoc> list_media(std::optional<std::int64_t> item_set_id,
                                                       bool not_ready_only) {
        return media_.list_media(item_set_id, not_ready_only);
    }
    void set_media_status(std::int64_t media_id, bool ready,
                          std::string_view filename_issues = "") {
        media_.set_media_status(media_id, ready, filename_issues);
    }
    void update_media_filename(std::int64_t media_id, std::string_view filename,
                               std::string_view filepath) {
        media_.update_media_filename(media_id, filename, filepath);
    }
    void assign_media_to_doc(std::int64_t media_id, std::int64_t doc_item_id, std::int64_t page_num,
                             std::optional<std::string_view> batch_media_id = std::nullopt) {
        media_.assign_media_to_doc(media_id, doc_item_id, page_num, batch_media_id);
    }
    [[nodiscard]] std::int64_t count_not_ready_media() { return media_.count_not_ready_media(); }

    // CacheRepo
    [[nodiscard]] std::optional<RowMap> get_folder_cache(std::int64_t item_set_id) {
        return caches_.get_folder_cache(item_set_id);
    }
    // status defaults to CACHE_STATUS_VALID, and the stored fetched_date is the database's local
    // time at the moment of writing.
    void upsert_folder_cache(std::int64_t item_set_id, std::string_view quarn_folder_name,
                             std::int64_t folder_index,
                             std::string_view status = CACHE_STATUS_VALID) {
        caches_.upsert_folder_cache(item_set_id, quarn_folder_name, folder_index, status);
    }
    // Changes only an existing cache row; with no row for the item set, nothing is written.
    void set_folder_cache_index(std::int64_t item_set_id, std::int64_t folder_index) {
        caches_.set_folder_cache_index(item_set_id, folder_index);
    }
    // 0 when the folder cache is empty, the same as for a cache whose highest index is 0.
    [[nodiscard]] std::int64_t max_folder_cache_index() { return caches_.max_folder_cache_index(); }
    [[nodiscard]] std::optional<RowMap> get_place_cache(std::int64_t place_item_id) {
        return caches_.get_place_cache(place_item_id);
    }
    void upsert_place_cache(std::int64_t place_item_id, const PlaceProps& props,
                            std::string_view status = CACHE_STATUS_VALID) {
        caches_.upsert_place_cache(place_item_id, props, status);
    }
    // Keyed by the exact path text, so a differently spelled path to the same file finds no row.
    [[nodiscard]] std::optional<RowMap> get_file_cache(std::string_view filepath) {
        return caches_.get_file_cache(filepath);
    }
    // An empty sha256 is stored as NULL rather than as empty text, and it replaces any hash
    // already cached for the path.
    void upsert_file_cache(std::string_view filepath, std::int64_t file_size_bytes,
                           std::int64_t mtime_ns, bool accepted, const ScreenProps& props,
                           std::string_view sha256 = {}) {
        caches_.upsert_file_cache(filepath, file_size_bytes, mtime_ns, accepted, props, sha256);
    }
    // Writes only while the row still holds this size and mtime, so a hash computed for an older
    // state of the file is dropped.
    void set_file_cache_sha256(std::string_view filepath, std::int64_t file_size_bytes,
                               std::int64_t mtime_ns, std::string_view sha256) {
        caches_.set_file_cache_sha256(filepath, file_size_bytes, mtime_ns, sha256);
    }
    // Returns the paths of batch media whose cached hash equals sha256, in media_id order. It
    // leaves out except_path and rows whose format_issues contain flag_prefix.
    [[nodiscard]] std::vector<std::string> media_paths_with_sha256(std::string_view sha256,
                                                                   std::string_view except_path,
                                                                   std::string_view flag_prefix) {
        return caches_.media_paths_with_sha256(sha256, except_path, flag_prefix);
    }
    // Replaces any row already at new_path, in one transaction; nothing happens when both paths
    // are equal.
    void update_file_cache_path(std::string_view old_path, std::string_view new_path) {
        caches_.update_file_cache_path(old_path, new_path);
    }
    void delete_file_cache(std::string_view filepath) { caches_.delete_file_cache(filepath); }

    // ExportRepo
    [[nodiscard]] std::vector<RowMap> folders_for_export() { return exports_.folders_for_export(); }
    [[nodiscard]] std::vector<RowMap> places_for_export() { return exports_.places_for_export(); }
    [[nodiscard]] std::vector<RowMap> docs_for_export() { return exports_.docs_for_export(); }
    [[nodiscard]] std::vector<RowMap> media_for_export() { return exports_.media_for_export(); }

private:
    // Declared before db_, so it is initialised first and db_ opens the stored path.
    std::filesystem::path db_path_;
    // Destroyed after the repositories, which are declared later and refer to it.
    Database db_;
    BatchRepo batches_{db_};
    FolderRepo folders_{db_};
    PlaceRepo places_{db_};
    DocRepo docs_{db_};
    MediaRepo media_{db_};
    CacheRepo caches_{db_};
    ExportRepo exports_{db_};
};

}  // namespace tollbeck
