// Read-only, export-shaped queries for the catalog CSV files. Rows carry columns of joined
// tables, so they come back as row mappings, not records. Every join is a left join: a row of
// the driving table is listed even when the row it refers to is missing, with the joined
// columns absent. Nothing here writes or opens a transaction.
#pragma once

#include <string_view>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Database;

class ExportRepo {
public:
    explicit ExportRepo(Database& db) : db_(db) {}

    // Every folder row, by folder_number.
    [[nodiscard]] std::vector<RowMap> folders_for_export();
    // One row per place, by place id, with quarn_folder_name and folder_item_set_id of a
    // folder holding one of its documents (the one with the lowest item set id when there
    // are several).
    [[nodiscard]] std::vector<RowMap> places_for_export();
    // One row per document with its place's street_sort, neighborhood, vmt_dist, place_lat,
    // place_lon and its folder's quarn_folder_name and folder_item_set_id; by the folder's
    // folder_number (documents without a folder row first), then document index.
    [[nodiscard]] std::vector<RowMap> docs_for_export();
    // One row per file with its document's doc_type_code, batch_doc_id and doc_pages; by
    // item_set_id, then filename in byte order.
    [[nodiscard]] std::vector<RowMap> media_for_export();

private:
    std::vector<RowMap> all_rows(std::string_view sql);

    Database& db_;
};

}  // namespace tollbeck
