// Folder and place validation: the batch database's caches in front of the catalog client, so a
// batch validated once can be re-scanned without the network. Only successful answers are cached;
// a failed identifier is asked again at the next scan. Runs on the background worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models.h"

namespace tollbeck {

class Session;

inline constexpr std::string_view PLACE_FOLDER_MISMATCH_NOTE =
    "Place_ID is not associated with this folder in QUARN.";

// The status of a place the catalog has but describes with no property at all (or a match
// counted over an empty answer): nothing to name its files or fill its place row with.
inline constexpr std::string_view NO_PROPERTIES_STATUS_PREFIX = "No properties";

// What a note of a place or folder that the catalog could not be asked about ends with; the
// action for it is to scan again once the catalog answers, never to change the name.
inline constexpr std::string_view UNVERIFIED_NOTE_SUFFIX =
    "could not be verified (Omeka unreachable).";

[[nodiscard]] bool is_unverified_note(std::string_view note);

// The folder's note for a failed item set lookup: the item set does not exist, or could not be
// verified (every "ERROR ..." status).
[[nodiscard]] std::string folder_failure_note(std::int64_t item_set_id, std::string_view status);

// The status a scan gives such a place.
[[nodiscard]] std::string no_properties_status(std::int64_t place_id);

// The short note for a place whose validation status is not a success: a wrong identifier
// ("Not found ..."), a place without properties, or a catalog that could not be asked (every
// "ERROR ..." status).
[[nodiscard]] std::string place_failure_note(std::int64_t place_id, std::string_view status);

// What one scan may spend waiting for the catalog, all lookups together. A catalog that answers
// every request slowly, each within its own deadline, would otherwise make a scan of many
// identifiers take minutes; past this the remaining lookups are not asked (and the next scan
// asks them, the answered ones being cached). With one request's deadline on top, a scan waits
// at most about a minute.
inline constexpr std::chrono::milliseconds SCAN_CATALOG_BUDGET = std::chrono::seconds(25);

class ValidationService {
public:
    explicit ValidationService(Session& session) : session_(session) {}

    // Between begin_scan() and end_scan() a catalog host that did not answer at all is not asked
    // again: every later lookup that would go to it answers at once with an unreachable status
    // that says it was not asked, and the log says so once. A silent server would otherwise cost
    // its time-out for every file that names a place. begin_scan() forgets what an earlier scan
    // learned; outside a scan every lookup asks.
    void begin_scan();
    void end_scan();
    // The scan's catalog budget; SCAN_CATALOG_BUDGET unless set.
    void set_catalog_budget(std::chrono::milliseconds budget) { catalog_budget_ = budget; }

    // (catalog title or empty, name-ready flag); folder_index is stored with the title. When the
    // lookup fails, `failure_note` (if given) gets the folder's note (see folder_failure_note).
    std::pair<std::optional<std::string>, bool> resolve_folder_name(
        std::int64_t item_set_id, std::int64_t folder_index, std::string* failure_note = nullptr);

    // (status text, place item text); the status is "Valid QUARN place ..." when the catalog knows
    // the place and describes it, and then the place has its working row.
    std::pair<std::string, std::string> ensure_place(std::int64_t place_id);

    // Call only after ensure_place succeeded for the place: it reads the working place row.
    [[nodiscard]] bool place_associated_with_folder(std::int64_t place_id,
                                                    std::int64_t item_set_id) const;

private:
    // The client's answer, or the remembered failure of its host; no client is an outage too.
    std::pair<std::string, PlaceProps> ask_catalog_for_place(std::int64_t place_id);
    std::pair<std::string, std::string> ask_catalog_for_folder(std::int64_t item_set_id);
    // The remembered failure of the client's host, if this scan found it unreachable.
    // Past the scan's catalog budget every lookup is answered as not asked.
    [[nodiscard]] std::optional<std::string> known_outage();
    // Remembers the failure when the client's last call got no answer, during a scan.
    void note_outage(const std::string& status);

    // Adds the time of one catalog call to what this scan has spent.
    void count_time(std::chrono::steady_clock::time_point started);

    Session& session_;
    bool in_scan_ = false;
    std::chrono::milliseconds catalog_budget_ = SCAN_CATALOG_BUDGET;
    std::chrono::steady_clock::duration catalog_time_{};
    bool budget_noted_ = false;
    std::map<std::string, std::string> unreachable_hosts_;  // host -> status of its failure
};

}  // namespace tollbeck
