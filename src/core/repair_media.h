// The repair and reject log, `catalog/repair_reject.csv`: one row for every repair attempt,
// repair refusal, rotation and reject move on a media file of a batch. The log only ever grows;
// its one rewrite brings an older header up to the current columns.
//
// Everything here runs on the background worker thread; the log has no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollbeck {

inline constexpr std::string_view REPAIR_REJECT_CSV_NAME = "repair_reject.csv";
inline constexpr std::array<std::string_view, 5> REPAIR_REJECT_COLUMNS{
    "MediaFolder", "Filename", "Repair_Issues", "Repair_Action", "Format_Issues",
};
// The batch counts match these character for character.
inline constexpr std::string_view REPAIR_REJECT_ACTION_REJECTED = "Rejected";
inline constexpr std::string_view REPAIR_REJECT_ACTION_REPAIRED_PREFIX = "Repaired: ";
// Joins the repair codes of one row.
inline constexpr std::string_view REPAIR_REJECT_ISSUE_SEP = "|";

// Appends one row to `<catalog_path>/repair_reject.csv`, creating the file with its header when
// it does not exist and migrating an older header first. `issues` are repair codes already in
// normal form; only the parent folder's name and the file name of `filepath` are written; an
// absent `format_issues` is written as an empty field.
// Returns the empty text on success, and also when `catalog_path` is absent (nothing is written
// then). Any failure returns " [repair_reject.csv write failed: {error}]", ready to be appended to
// the caller's own message; no exception escapes.
[[nodiscard]] std::string append_repair_reject_csv(
    std::optional<std::filesystem::path> catalog_path, const std::filesystem::path& filepath,
    const std::vector<std::string>& issues, std::string_view action,
    std::optional<std::string_view> format_issues = {});

// Rewrites an existing log whose header differs from REPAIR_REJECT_COLUMNS under the current
// header, every value under its own column by name; columns the old header lacked come out empty
// and columns that are not current are dropped. A log whose header already matches is left
// untouched. The new content goes to `repair_reject.csv.tmp` beside the log, is flushed to disk
// and then renamed over the log in one step, so the log is either the old or the new file.
// Throws std::filesystem::filesystem_error on failure; the temporary file is removed then and the
// log is unchanged.
void migrate_repair_reject_header(const std::filesystem::path& csv_path);

// Counts the log's rows as the pair (rejected rows, repaired rows): rows whose Repair_Action is
// exactly "Rejected", and rows whose Repair_Action begins with "Repaired: ". The column is found
// by name; a row without a value in it counts as neither. A missing file counts (0, 0). Throws
// std::filesystem::filesystem_error when the file exists but cannot be read.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> count_repair_reject_actions(
    const std::filesystem::path& csv_path);

}  // namespace tollbeck
