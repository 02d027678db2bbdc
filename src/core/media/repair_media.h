// The operations that change one media file on disk, and their log.
//
// repair_file applies the repairs screening recorded for a file (flatten its pixel mode,
// recompress a TIFF with LZW, bring a TIFF under the size limit); rotate_file turns a JPEG by its
// EXIF orientation tag or a TIFF by its pixels. Both return a success flag and a message, never
// throw, and leave a row in the repair and reject log for every outcome when given the batch's
// catalog folder. A file is rewritten only after every check has passed and a copy of it sits in
// the `repaired` sub-folder of its folder; the new content goes to a temporary file in the same
// folder, flushed to disk and renamed over the original, so the file's name always holds either
// the old or the new content in full.
//
// The log, `catalog/repair_reject.csv`, holds one row for every repair attempt, repair refusal,
// rotation and reject move on a media file of a batch. It only ever grows; its one rewrite brings
// an older header up to the current columns.
//
// Everything here runs on the background worker thread; the log has no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/media/prescreener.h"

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
// untouched. The new content goes to `repair_reject.csv.tmp` beside the log (never through a link
// of that name), is flushed to disk and then renamed over the log in one step, so the log is
// either the old or the new file. Throws std::filesystem::filesystem_error on failure; the
// temporary file is removed then and the log is unchanged.
void migrate_repair_reject_header(const std::filesystem::path& csv_path);

// Counts the log's rows as the pair (rejected rows, repaired rows): rows whose Repair_Action is
// exactly "Rejected", and rows whose Repair_Action begins with "Repaired: ". The column is found
// by name; a row without a value in it counts as neither. A record that breaks the dialect (cut
// short inside a quoted field, say) counts as neither, reading resumes on the line after the one
// it started on, and that line's number goes to `broken_lines` when given. A missing file counts
// (0, 0). Throws std::filesystem::filesystem_error when the file exists but cannot be read.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> count_repair_reject_actions(
    const std::filesystem::path& csv_path, std::vector<std::size_t>* broken_lines = nullptr);

// One row of the log that moved a file out of the batch or repaired it, its columns by name.
struct RepairRejectRow {
    std::string media_folder;
    std::string filename;
    std::string repair_issues;
    std::string action;
    std::string format_issues;
    bool operator==(const RepairRejectRow&) const = default;
};

// The rows of the log that count in count_repair_reject_actions ("Rejected" and "Repaired: ..."),
// in the log's order; damaged records are skipped as there. A missing file gives none. Throws
// std::filesystem::filesystem_error when the file exists but cannot be read.
[[nodiscard]] std::vector<RepairRejectRow> read_repair_reject_moves(
    const std::filesystem::path& csv_path);

inline constexpr std::string_view REPAIRED_FOLDER_NAME = "repaired";

// The EXIF orientation after a quarter turn, indexed by the current value 1 to 8 (index 0 is
// unused).
inline constexpr std::array<int, 9> ORIENTATION_ROTATE_CW{0, 6, 7, 8, 5, 2, 3, 4, 1};
inline constexpr std::array<int, 9> ORIENTATION_ROTATE_CCW{0, 8, 5, 6, 7, 4, 1, 2, 3};

// The message of a repair that found the file already as the rules want it.
inline constexpr std::string_view REPAIR_UNCHANGED_MESSAGE =
    "Unchanged: the file already meets the rules";

struct RepairOutcome {
    bool success = false;
    std::string message;
    // False when the file was left as it was because nothing needed doing: not a repair.
    bool changed = true;
    // The file's stored screening no longer describes it (it was rewritten, or it holds
    // something the engine refuses that its codes did not say): screen it afresh.
    bool rescreen = false;
    // Set when the repair failed for a reason no repair can remove (the pixels cannot be
    // decoded, the file stays over the size limit): the file is to be flagged Reject with this
    // reason as its format issue, so that the Reject action applies to it.
    std::string reject_reason{};
    // The outcome's row could not be written to the log: whatever was done is not on record.
    bool unrecorded = false;
    bool operator==(const RepairOutcome&) const = default;
};

// Repair codes in normal form: each code trimmed, lower-cased, hyphens read as spaces and runs
// of white space joined by "_"; empty codes and repeats dropped, first-seen order kept. The
// stored text is split at every ","; the list form takes each item as one code, so "a, b" given
// as one item stays one code.
[[nodiscard]] std::vector<std::string> parse_repair_issues(std::optional<std::string_view> stored);
[[nodiscard]] std::vector<std::string> parse_repair_issues(const std::vector<std::string>& codes);

// Applies the repairs the codes ask for (stored or normal form). Without codes nothing happens
// and no row is written; a file flagged for rejection is refused untouched. `catalog_path` is the
// batch's catalog folder, or empty to write no log row; `format_issues` goes into the row as is.
[[nodiscard]] RepairOutcome repair_file(
    const std::filesystem::path& filepath, const std::vector<std::string>& issues,
    const std::optional<std::filesystem::path>& catalog_path = {},
    std::optional<std::string_view> format_issues = {});

// Turns the file by a quarter turn, clockwise for "cw" and counter-clockwise for any other
// direction. A JPEG only gets a new EXIF orientation value (through ExifTool; pixels untouched,
// no backup); a TIFF is turned pixel by pixel and re-saved as a repair, together with any repair
// its codes still ask for. Files flagged for rejection, PDFs and other types are refused.
[[nodiscard]] RepairOutcome rotate_file(
    const std::filesystem::path& filepath, std::string_view direction,
    const std::vector<std::string>& issues = {},
    const std::optional<std::filesystem::path>& catalog_path = {},
    std::optional<std::string_view> format_issues = {});

// Completes what a kill left of repairs in `folder`: a repair whose new content was put in place
// but whose log row was never written gets its row now; one that never reached its rename is
// only forgotten (the file is as it was, and its backup a copy of it). Returns one line per
// interrupted repair for the scan's log; nothing without a catalog folder.
[[nodiscard]] std::vector<std::string> recover_interrupted_repairs(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& catalog_path);

// The orientation ExifTool reads from the file ("EXIF:Orientation", else "Orientation"), or
// empty when it reads none.
[[nodiscard]] std::optional<int> get_exif_orientation(const std::filesystem::path& filepath);

// Knobs of the shared repair pipeline that tests turn; the defaults are the program's.
struct RepairPipelineOptions {
    double max_file_mb = MAX_FILE_MB;  // the screening limit for JPEG and TIFF
    // Writes the new content to the temporary file beside the original. Replaceable so that tests
    // can make the write fail; it must throw std::filesystem::filesystem_error on failure.
    std::function<void(const std::filesystem::path& temp_path, std::string_view bytes)> write_temp;
    // Called once the new content is in place and before its log row is written; tests end the
    // process there to stand for a kill.
    std::function<void()> after_put_in_place;
};

// The pipeline shared by repair and TIFF rotation: load, flatten, turn, encode (and check the
// size), back up, write, and log. `issues` are in normal form and hold no rejection code;
// `rotate_degrees` is -90 (clockwise), 90 (counter-clockwise) or empty. Internal to this module
// and its tests.
[[nodiscard]] RepairOutcome apply_pixel_repairs_and_commit(
    const std::filesystem::path& filepath, const std::vector<std::string>& issues,
    const std::optional<std::filesystem::path>& catalog_path, std::optional<int> rotate_degrees,
    std::optional<std::string_view> format_issues, const RepairPipelineOptions& options = {});

}  // namespace tollbeck
