#include "core/db/export_repo.h"

#include "core/db/database.h"

namespace tollbeck {

namespace {

constexpr std::string_view FOLDERS = "SELECT * FROM quarn_folder ORDER BY folder_number";
// With min() in a grouped query, SQLite takes the other plain folder column from the row that
// holds the minimum, so both folder columns describe the same folder and the choice is stable.
constexpr std::string_view PLACES = R"(
    SELECT p.*, f.quarn_folder_name, min(f.item_set_id) AS folder_item_set_id
    FROM quarn_place AS p
    LEFT JOIN quarn_doc AS d ON d.place_item_id = p.place_item_id
    LEFT JOIN quarn_folder AS f ON f.item_set_id = d.item_set_id
    GROUP BY p.place_item_id
    ORDER BY p.place_item_id)";
constexpr std::string_view DOCS = R"(
    SELECT d.*, p.street_sort, p.neighborhood, p.vmt_dist, p.lat AS place_lat,
           p.lon AS place_lon, f.quarn_folder_name, f.item_set_id AS folder_item_set_id
    FROM quarn_doc AS d
    LEFT JOIN quarn_place AS p ON p.place_item_id = d.place_item_id
    LEFT JOIN quarn_folder AS f ON f.item_set_id = d.item_set_id
    ORDER BY f.folder_number, d.folder_doc_sequence, d.doc_item_id)";
constexpr std::string_view MEDIA = R"(
    SELECT m.*, d.doc_type_code, d.batch_doc_id, d.num_pages AS doc_pages
    FROM quarn_media AS m
    LEFT JOIN quarn_doc AS d ON d.doc_item_id = m.doc_item_id
    ORDER BY m.item_set_id, m.filename, m.media_id)";

}  // namespace

std::vector<RowMap> ExportRepo::all_rows(std::string_view sql) {
    std::vector<RowMap> rows;
    auto q = db_.query(sql);
    while (q->step()) rows.push_back(q->row());
    return rows;
}

std::vector<RowMap> ExportRepo::folders_for_export() { return all_rows(FOLDERS); }
std::vector<RowMap> ExportRepo::places_for_export() { return all_rows(PLACES); }
std::vector<RowMap> ExportRepo::docs_for_export() { return all_rows(DOCS); }
std::vector<RowMap> ExportRepo::media_for_export() { return all_rows(MEDIA); }

}  // namespace tollbeck
