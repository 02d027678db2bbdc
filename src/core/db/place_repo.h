// The catalog places met during the scan or an assignment, keyed by the catalog's item id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models.h"

namespace tollbeck {

class Database;

class PlaceRepo {
public:
    explicit PlaceRepo(Database& db) : db_(db) {}

    // Inserts the place or overwrites all its columns; an empty property stores NULL over a
    // stored value.
    void upsert_place(std::int64_t place_item_id, const PlaceProps& props = {}, bool ready = true,
                      std::string_view notes = "");
    [[nodiscard]] std::optional<Place> get_place(std::int64_t place_item_id);

private:
    Database& db_;
};

}  // namespace tollbeck
