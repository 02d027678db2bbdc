// Folder and place validation: the batch database's caches in front of the catalog client, so a
// batch validated once can be re-scanned without the network. Only successful answers are cached;
// a failed identifier is asked again at the next scan. Runs on the background worker only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tollbeck {

class Session;

inline constexpr std::string_view PLACE_FOLDER_MISMATCH_NOTE =
    "Place_ID is not associated with this folder in QUARN.";

// The short note for a place whose validation status does not contain "Valid": a wrong
// identifier ("Not found ...") or a catalog that could not be asked (every "ERROR ..." status).
[[nodiscard]] std::string place_failure_note(std::int64_t place_id, std::string_view status);

class ValidationService {
public:
    explicit ValidationService(Session& session) : session_(session) {}

    // (catalog title or empty, name-ready flag); folder_index is stored with the title.
    std::pair<std::optional<std::string>, bool> resolve_folder_name(std::int64_t item_set_id,
                                                                    std::int64_t folder_index);

    // (status text, place item text); the status contains "Valid" when the catalog knows the place.
    std::pair<std::string, std::string> ensure_place(std::int64_t place_id);

    // Call only after ensure_place succeeded for the place: it reads the working place row.
    [[nodiscard]] bool place_associated_with_folder(std::int64_t place_id,
                                                    std::int64_t item_set_id) const;

private:
    Session& session_;
};

}  // namespace tollbeck
