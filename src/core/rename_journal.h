// The journal of renames, catalog/renames.csv: one record for every rename of a media folder or
// file, so that the name a master was delivered under stays on record after the scan or an
// assignment has given it its canonical name. Columns: local time (YYYY-MM-DDTHH:MM:SS), old
// path and new path relative to the batch folder with forward slashes, the operation ("scan",
// "rescan", "assignment") and the file's SHA-256 where known. Records are only ever appended, each
// whole or not at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

inline constexpr std::string_view RENAME_JOURNAL_NAME = "renames.csv";

struct RenameRecord {
    std::string time;
    std::string old_path;
    std::string new_path;
    std::string operation;
    std::string sha256;
    bool operator==(const RenameRecord&) const = default;
};

// Appends one record to the journal in `catalog` (created with its header when missing), stamped
// with the local time. Returns an empty text on success, otherwise the reason: a journal that
// cannot be written must not undo the rename, which has already happened.
[[nodiscard]] std::string append_rename_record(const std::filesystem::path& catalog,
                                               std::string_view old_path, std::string_view new_path,
                                               std::string_view operation,
                                               std::string_view sha256 = {});

// The plan of a folder's renames, catalog/rename-plan.csv, written whole before the first of them
// is made and removed once the last is made and journalled: a plan still there when a scan
// starts is one that an interrupted program did not finish. Same columns as the journal, time
// being the time of planning.
inline constexpr std::string_view RENAME_PLAN_NAME = "rename-plan.csv";

// Replaces the plan in `catalog` with `records` in one step (throws on failure; nothing of the
// plan may be applied then).
void write_rename_plan(const std::filesystem::path& catalog,
                       const std::vector<RenameRecord>& records);
// The unfinished plan in `catalog`, empty when there is none. Throws when it cannot be read.
[[nodiscard]] std::vector<RenameRecord> read_rename_plan(const std::filesystem::path& catalog);
// Marks the plan done by removing it; a plan that is not there is done already. Throws on failure.
void remove_rename_plan(const std::filesystem::path& catalog);

// The records of the journal in `catalog`, oldest first; none when there is no journal. Records
// with too few fields are left out. Throws when the journal exists but cannot be read.
[[nodiscard]] std::vector<RenameRecord> read_rename_journal(const std::filesystem::path& catalog);

// The operation of a record that takes an earlier rename back.
inline constexpr std::string_view UNDO_OPERATION = "undo";

// The records an undo takes back, newest first: those that no later "undo" record took back
// already, and, when `folder` ("media/<name as it is now>") is given, only the renames of that
// folder and of the files in it under each name it had. Undo records themselves are never taken
// back.
[[nodiscard]] std::vector<RenameRecord> renames_to_undo(const std::vector<RenameRecord>& journal,
                                                        const std::optional<std::string>& folder);

// The names a file has had, from its first known path to `path`, each step being the record that
// led to the next name: a rename of the file itself or of a folder it lay in. `path` is a
// path relative to the batch folder, or a bare file name matched against the last component of
// the journal's paths (the latest record that matches wins). Empty when the journal never
// renamed it.
[[nodiscard]] std::vector<RenameRecord> rename_history(const std::vector<RenameRecord>& journal,
                                                       std::string_view path);

// One step of a file's history: a journalled rename, or one the journal lacks.
struct HistoryStep {
    RenameRecord record;  // of a rename outside the program: no time, no checksum
    bool outside = false;
    bool operator==(const HistoryStep&) const = default;
};

// What is known of one file, found as it is now.
struct FileIdentity {
    std::string path;      // relative to the batch folder, forward slashes
    std::string sha256;    // of its content now; empty when unknown
    std::string appeared;  // local time text of the file's creation; empty when unknown
};

struct FileHistory {
    std::string path;                // the file's path now
    std::vector<HistoryStep> steps;  // oldest first
    // Why the oldest name is only the earliest recorded one; empty when it is the delivered name.
    std::string gap;
    bool operator==(const FileHistory&) const = default;
};

// The history of the file by its identity rather than its path: a record joins the chain only
// when it names the file's path at that point, is not older than the file (a folder's rename
// before the file appeared is not the file's), and carries the file's checksum where it has one
// (a record of another content under this name belongs to a file that had the name before).
// A rename made by hand shows as a step `outside` wherever the journal renamed the same content
// to another name; the chain then goes on from there. `content_changed` names paths whose
// content a repair or rotation changed, where a differing checksum is no other file's.
[[nodiscard]] FileHistory trace_history(const std::vector<RenameRecord>& journal,
                                        const FileIdentity& file,
                                        const std::vector<std::string>& content_changed = {});

}  // namespace tollbeck
