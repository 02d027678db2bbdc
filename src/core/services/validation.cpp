/*
 * Validates folder item sets and places for scans: the batch database's valid cache rows are read
 * first, and the catalog client is asked only on a miss. Only successful answers are written back,
 * to the cache and, for places, to the working place row. Between begin_scan() and end_scan() the
 * service shares per-scan state across lookups: time spent in catalog calls, checked against a
 * budget, and the hosts found unreachable. Each call is checked by known_outage() before it is
 * made and reported to note_outage() after it, so later lookups can be answered without the
 * network.
 */
#include "core/services/validation.h"

#include <fmt/format.h>

#include "core/catalog/validator.h"
#include "core/db/batch_db.h"
#include "core/services/session.h"

namespace tollbeck {
namespace {

// Given for a place found in the working table or a valid cache row, so a cached answer is not
// read as a fresh catalog reply.
constexpr std::string_view CACHED_PLACE_STATUS = "Valid QUARN place (cached)";
// A missing client is reported with the same "ERROR" prefix as an outage, so failure notes treat
// it as unverified.
constexpr std::string_view NO_CLIENT = "ERROR: API unreachable \u2014 no catalog client is set up";
// A lookup held back after the outage never waited for anything: it must not read as a time-out
// of its own.
constexpr std::string_view NOT_ASKED =
    "ERROR: API unreachable \u2014 not asked: the catalog did not answer earlier in this scan";
// The same set that std::isspace accepts in the C locale.
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// A cache row with any other status is a miss: the catalog is asked again.
bool is_valid_cache_row(const RowMap& row) {
    return row.get_text("status") == std::string(CACHE_STATUS_VALID);
}

// An all-whitespace or empty text gives an empty view; for "  12, 34 " it gives "12, 34".
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

// Copies every cached column into the props that upsert_place writes, so a cache hit fills the
// working row as the catalog would.
PlaceProps props_from_cache_row(const RowMap& row) {
    PlaceProps props;
    props.place_item = row.get_text("place_item");
    props.place_name = row.get_text("place_name");
    props.place_type = row.get_text("place_type");
    props.house_num = row.get_text("house_num");
    props.street_name = row.get_text("street_name");
    props.street_sort = row.get_text("street_sort");
    props.neighborhood = row.get_text("neighborhood");
    props.vmt_dist = row.get_text("vmt_dist");
    props.item_set_ids = row.get_text("item_set_ids");
    props.lat = row.get_real("lat");
    props.lon = row.get_real("lon");
    return props;
}

}  // namespace

std::string place_failure_note(std::int64_t place_id, std::string_view status) {
    // Checked in this order; any other status, including the outage texts in this file, falls
    // through to the unverified note.
    if (status.starts_with("Not found")) {
        return fmt::format("Place ID {} does not exist in Omeka.", place_id);
    }
    if (status.starts_with(NO_PROPERTIES_STATUS_PREFIX)) {
        return fmt::format("Place ID {} has no properties in Omeka.", place_id);
    }
    return fmt::format("Place ID {} {}", place_id, UNVERIFIED_NOTE_SUFFIX);
}

bool is_unverified_note(std::string_view note) { return note.ends_with(UNVERIFIED_NOTE_SUFFIX); }

std::string folder_failure_note(std::int64_t item_set_id, std::string_view status) {
    // A folder has no properties case: anything other than "Not found" is unverified.
    if (status.starts_with("Not found")) {
        return fmt::format("Item set {} does not exist in Omeka.", item_set_id);
    }
    return fmt::format("Item set {} {}", item_set_id, UNVERIFIED_NOTE_SUFFIX);
}

std::string no_properties_status(std::int64_t place_id) {
    return fmt::format("{}: place ID {} has no properties in the catalog",
                       NO_PROPERTIES_STATUS_PREFIX, place_id);
}

// Must be called before a scan's lookups; spent time, known dead hosts and the once-only budget
// warning all restart from nothing.
void ValidationService::begin_scan() {
    in_scan_ = true;
    unreachable_hosts_.clear();
    catalog_time_ = {};
    budget_noted_ = false;
}

void ValidationService::count_time(std::chrono::steady_clock::time_point started) {
    // Calls made outside a scan are not counted, so they never use up a later scan's budget.
    if (in_scan_) catalog_time_ += std::chrono::steady_clock::now() - started;
}

void ValidationService::end_scan() {
    in_scan_ = false;
    // catalog_time_ is left as it is here; only begin_scan() resets it, and it is ignored while
    // in_scan_ is false.
    unreachable_hosts_.clear();
}

std::optional<std::string> ValidationService::known_outage() {
    const QUARNValidator* client = session_.validator();
    if (!in_scan_ || client == nullptr) return std::nullopt;
    // The budget is checked before each call, so the call that crosses it still completes and only
    // later ones are refused. It is checked ahead of the host check, so once it is spent every
    // lookup gets this status.
    if (catalog_time_ >= catalog_budget_) {
        // Converted for the messages only; the default budget of 25000 ms prints as 25.
        const double seconds = std::chrono::duration<double>(catalog_budget_).count();
        // The warning is logged once per scan, but every refused lookup still gets the status.
        if (!budget_noted_) {
            budget_noted_ = true;
            session_.log(fmt::format("The catalog took {} s or more to answer this scan's "
                                     "lookups \u2014 the remaining lookups are not asked; scan "
                                     "again to ask them.",
                                     seconds),
                         "warning");
        }
        return fmt::format(
            "ERROR: API unreachable \u2014 not asked: this scan's {} s for "
            "catalog lookups are spent",
            seconds);
    }
    // Outages are remembered per host, so a client pointed at another host during the scan is
    // asked normally.
    if (!unreachable_hosts_.contains(catalog_host(client->base_url()))) return std::nullopt;
    return std::string(NOT_ASKED);
}

void ValidationService::note_outage(const std::string& status) {
    const QUARNValidator* client = session_.validator();
    // Only a call the client marks as unreachable counts; a "Not found" or another error answer
    // does not stop later lookups.
    if (!in_scan_ || client == nullptr || !client->last_call_unreachable()) return;
    const std::string host = catalog_host(client->base_url());
    // emplace keeps the first failure's status, so the warning is logged once per host per scan.
    if (!unreachable_hosts_.emplace(host, status).second) return;
    session_.log(fmt::format("Catalog {} did not answer ({}) \u2014 the remaining lookups of this "
                             "scan are not sent to it and are reported as unreachable.",
                             host, status),
                 "warning");
}

std::pair<std::string, PlaceProps> ValidationService::ask_catalog_for_place(std::int64_t place_id) {
    QUARNValidator* client = session_.validator();
    // Without a client nothing is timed or remembered as an outage.
    if (client == nullptr) return {std::string(NO_CLIENT), PlaceProps{}};
    if (std::optional<std::string> outage = known_outage()) return {std::move(*outage), {}};
    const auto started = std::chrono::steady_clock::now();
    auto answer = client->validate_place(place_id);
    // Time is counted whether the call succeeded or failed, so slow failures use up the budget
    // too.
    count_time(started);
    note_outage(answer.first);
    return answer;
}

std::pair<std::string, std::string> ValidationService::ask_catalog_for_folder(
    std::int64_t item_set_id) {
    QUARNValidator* client = session_.validator();
    if (client == nullptr) return {std::string(NO_CLIENT), std::string()};
    if (std::optional<std::string> outage = known_outage()) return {std::move(*outage), {}};
    const auto started = std::chrono::steady_clock::now();
    auto answer = client->validate_folder(item_set_id);
    count_time(started);
    note_outage(answer.first);
    return answer;
}

std::pair<std::optional<std::string>, bool> ValidationService::resolve_folder_name(
    std::int64_t item_set_id, std::int64_t folder_index, std::string* failure_note) {
    BatchDB* db = session_.db();
    if (db != nullptr) {
        // Only a row with the valid status is a hit; any other cached status falls through to the
        // catalog.
        if (const std::optional<RowMap> row = db->get_folder_cache(item_set_id);
            row && is_valid_cache_row(*row)) {
            std::optional<std::string> title = row->get_text("quarn_folder_name");
            session_.log(fmt::format("  Validated folder (cached): {}", title.value_or("")),
                         "info");
            // A valid row with a null title still counts as resolved, with no title.
            return {std::move(title), true};
        }
    }

    auto [status, title] = ask_catalog_for_folder(item_set_id);
    if (!is_valid_catalog_status(status)) {
        session_.log(fmt::format("  Folder ID {}: {}", item_set_id, status), "warning");
        // Failures are never cached, so the next scan asks the catalog again.
        if (failure_note != nullptr) *failure_note = folder_failure_note(item_set_id, status);
        return {std::nullopt, false};
    }
    session_.log(fmt::format("  Validated folder: {}", title), "info");
    if (db != nullptr) {
        // folder_index is stored only here, with a fresh successful answer.
        db->upsert_folder_cache(item_set_id, title, folder_index, CACHE_STATUS_VALID);
    }
    return {std::move(title), true};
}

std::pair<std::string, std::string> ValidationService::ensure_place(std::int64_t place_id) {
    BatchDB* db = session_.db();
    if (db == nullptr) {
        // Without a database there is nothing to cache in or read from, and each call goes to the
        // catalog.
        auto [status, props] = ask_catalog_for_place(place_id);
        return {std::move(status), props.place_item.value_or("")};
    }

    // The working place row comes first: a place that already has one needs neither the cache nor
    // the catalog.
    if (const std::optional<Place> place = db->get_place(place_id)) {
        return {std::string(CACHED_PLACE_STATUS), place->place_item.value_or("")};
    }

    if (const std::optional<RowMap> row = db->get_place_cache(place_id);
        row && is_valid_cache_row(*row)) {
        const PlaceProps props = props_from_cache_row(*row);
        // A cache hit also writes the working row, so place_associated_with_folder can read it
        // afterwards.
        db->upsert_place(place_id, props);
        return {std::string(CACHED_PLACE_STATUS), props.place_item.value_or("")};
    }

    auto [status, props] = ask_catalog_for_place(place_id);
    // An invalid status returns before any write, so the place is looked up again next time.
    if (!is_valid_catalog_status(status)) return {std::move(status), std::string()};
    // A place found without any property (an item with no values, or a match counted over an
    // empty answer) has no row to write, and documents cannot refer to a place without one: it
    // fails like an unknown place, with its own note, and is asked again at the next scan.
    if (props == PlaceProps{}) {
        return {no_properties_status(place_id), std::string()};
    }
    // Cache first, then the working row, both with the same props.
    db->upsert_place_cache(place_id, props, CACHE_STATUS_VALID);
    db->upsert_place(place_id, props);
    return {std::move(status), props.place_item.value_or("")};
}

bool ValidationService::place_associated_with_folder(std::int64_t place_id,
                                                     std::int64_t item_set_id) const {
    BatchDB* db = session_.db();
    // Anything that cannot be checked (no database, no working row, no folder list) counts as
    // associated, so no mismatch is reported.
    if (db == nullptr) return true;
    const std::optional<Place> place = db->get_place(place_id);
    if (!place || !place->item_set_ids) return true;
    std::string_view ids = trim(*place->item_set_ids);
    // A place that lists no folders is never reported as a mismatch.
    if (ids.empty()) return true;

    // The ids are compared as text: for "12, 34" and item set 34, "12" fails, the prefix up to the
    // comma is dropped, and " 34" trims to "34", which matches. A listed "034" would not match.
    const std::string wanted = std::to_string(item_set_id);
    while (true) {
        const std::size_t comma = ids.find(',');
        if (trim(ids.substr(0, comma)) == wanted) return true;
        if (comma == std::string_view::npos) return false;
        ids.remove_prefix(comma + 1);
    }
}

}  // namespace tollbeck
