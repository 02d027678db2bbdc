// The media rows: one per file found in a media folder, attached to at most one document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Database;

// The values of a new media row, in column order, with the defaults of a file that screening
// has not described. Every field has an initializer, so designated initializers may leave any
// of them out:
//   media.insert_media({.doc_item_id = doc, .item_set_id = 300, .filename = name,
//                       .filepath = rel, .page_num = 1, .ready = true});
struct NewMedia {
    std::optional<std::int64_t> doc_item_id{};  // empty when the file is in no document
    std::int64_t item_set_id = 0;
    std::string filename{};
    std::optional<std::string> batch_media_id{};
    std::string filepath{};  // relative to the batch folder
    std::int64_t page_num = 0;
    std::optional<std::string> capture_date{};
    std::optional<double> file_size_mb{};
    std::optional<std::int64_t> pixel_width{};
    std::optional<std::int64_t> pixel_height{};
    std::optional<std::string> format{};
    std::string format_issues{};
    std::string repair_issues{};
    bool ready = false;
    std::string filename_issues{};
    bool name_ready = false;
    std::optional<std::int64_t> pdf_pages{};
};

class MediaRepo {
public:
    explicit MediaRepo(Database& db) : db_(db) {}

    // Returns the new media_id. Throws DbError when the document or folder row is missing.
    std::int64_t insert_media(const NewMedia& media);
    // Deletes the folder's media rows, then its documents; the folder row stays.
    void delete_folder_records(std::int64_t item_set_id);
    [[nodiscard]] std::optional<Media> get_media(std::int64_t media_id);
    // The folder's files with their document's type and page count, by filename in byte order.
    [[nodiscard]] std::vector<MediaWithDoc> get_media_for_folder(std::int64_t item_set_id);
    // Every file of the batch, or of one folder, optionally only those not ready: by folder
    // number, then by filename as above.
    [[nodiscard]] std::vector<MediaWithDoc> list_media(std::optional<std::int64_t> item_set_id,
                                                       bool not_ready_only);
    void set_media_status(std::int64_t media_id, bool ready, std::string_view filename_issues = "");
    void update_media_filename(std::int64_t media_id, std::string_view filename,
                               std::string_view filepath);
    // Attaches the file to the document as the given page, marks its name complete and drops
    // the "Needs Doc Type" note; readiness and other notes stay. A missing row is left alone.
    void assign_media_to_doc(std::int64_t media_id, std::int64_t doc_item_id, std::int64_t page_num,
                             std::optional<std::string_view> batch_media_id = std::nullopt);
    // Media rows whose ready is 0; a NULL ready is not counted.
    [[nodiscard]] std::int64_t count_not_ready_media();

private:
    Database& db_;
};

}  // namespace tollbeck
