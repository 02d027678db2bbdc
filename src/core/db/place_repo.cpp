/*
 * Stores and reads catalog places in the quarn_place table, one row per place item id.
 * upsert_place writes every column in one statement, so a repeated id replaces the whole row's
 * values rather than merging them, and get_place maps the stored row back to a Place.
 */
#include "core/db/place_repo.h"

#include "core/db/database.h"

namespace tollbeck {

namespace {

// An upsert rather than INSERT OR REPLACE: a replace deletes the row first, which documents
// referring to the place would not allow.
constexpr std::string_view UPSERT_PLACE = R"(
    INSERT INTO quarn_place (place_item_id, place_item, place_name, place_type, house_num,
                             street_name, street_sort, neighborhood, vmt_dist, item_set_ids,
                             lat, lon, ready, notes)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
    ON CONFLICT (place_item_id) DO UPDATE SET
        place_item = excluded.place_item, place_name = excluded.place_name,
        place_type = excluded.place_type, house_num = excluded.house_num,
        street_name = excluded.street_name, street_sort = excluded.street_sort,
        neighborhood = excluded.neighborhood, vmt_dist = excluded.vmt_dist,
        item_set_ids = excluded.item_set_ids, lat = excluded.lat, lon = excluded.lon,
        ready = excluded.ready, notes = excluded.notes)";
constexpr std::string_view GET_PLACE = "SELECT * FROM quarn_place WHERE place_item_id = ?1";

}  // namespace

void PlaceRepo::upsert_place(std::int64_t place_item_id, const PlaceProps& props, bool ready,
                             std::string_view notes) {
    // The fourteen arguments fill ?1 to ?14 in the order of the column list, so a column added to
    // the statement needs its value at the same position here.
    db_.query(UPSERT_PLACE)
        ->bind_all(place_item_id, props.place_item, props.place_name, props.place_type,
                   props.house_num, props.street_name, props.street_sort, props.neighborhood,
                   props.vmt_dist, props.item_set_ids, props.lat, props.lon, ready, notes)
        .run();
}

std::optional<Place> PlaceRepo::get_place(std::int64_t place_item_id) {
    auto q = db_.query(GET_PLACE);
    q->bind(1, place_item_id);
    // No row for the id gives nullopt; since place_item_id is the conflict key, at most one row
    // can match.
    if (!q->step()) return std::nullopt;
    const RowMap row = q->row();
    return from_row<Place>(&row);
}

}  // namespace tollbeck
