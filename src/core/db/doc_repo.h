// The documents into which a folder's files are grouped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Database;

// The values of a new document row, in column order; num_pages starts at 0 and the type
// description is looked up from the code. Every field has an initializer, so designated
// initializers may leave any of them out:
//   docs.insert_doc({.place_item_id = 196223, .folder_doc_sequence = 1, .item_set_id = 300,
//                    .doc_title = t, .doc_type_code = "VE", .batch_doc_id = id});
struct NewDoc {
    std::optional<std::int64_t> place_item_id{};  // empty while the place is not valid
    std::int64_t folder_doc_sequence = 0;
    std::int64_t item_set_id = 0;
    std::string doc_title{};
    std::optional<std::string> doc_type_code{};
    std::optional<std::string> date_accepted{};
    std::string batch_doc_id{};
    bool ready = false;
    std::string notes{};
};

class DocRepo {
public:
    explicit DocRepo(Database& db) : db_(db) {}

    // Returns the new doc_item_id. Throws DbError when the place or folder row is missing.
    std::int64_t insert_doc(const NewDoc& doc);
    // One more than the folder's largest document index; 1 for a folder without documents.
    [[nodiscard]] std::int64_t next_doc_index(std::optional<std::int64_t> item_set_id);
    [[nodiscard]] std::optional<Doc> get_doc(std::int64_t doc_item_id);
    // The folder's documents by document index.
    [[nodiscard]] std::vector<Doc> get_docs_for_folder(std::int64_t item_set_id);
    // Adds count pages; a non-empty capture_date earlier than date_accepted (or the first one)
    // becomes the new date_accepted. A missing document is left alone.
    void increment_doc_pages(std::int64_t doc_item_id,
                             std::optional<std::string_view> capture_date = std::nullopt,
                             std::int64_t count = 1);
    // Numbers the document's files 1, 2, ... by filename in byte order and sets num_pages to
    // their pages (a PDF's page count, 1 for any other file).
    void renumber_doc_pages(std::int64_t doc_item_id);

private:
    Database& db_;
};

}  // namespace tollbeck
