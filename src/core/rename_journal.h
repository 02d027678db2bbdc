// The journal of renames, catalog/renames.csv: one record for every rename of a media folder or
// file, so that the name a master was delivered under stays on record after the scan or an
// assignment has given it its canonical name. Columns: local time (YYYY-MM-DDTHH:MM:SS), old
// path and new path relative to the batch folder with forward slashes, the operation ("scan",
// "rescan", "assignment") and the file's SHA-256 where known. Records are only ever appended, each
// whole or not at all.
#pragma once

#include <filesystem>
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

// The records of the journal in `catalog`, oldest first; none when there is no journal. Records
// with too few fields are left out. Throws when the journal exists but cannot be read.
[[nodiscard]] std::vector<RenameRecord> read_rename_journal(const std::filesystem::path& catalog);

// The names a file has had, from its first known path to `path`, each step being the record that
// led to the next name: a rename of the file itself or of a folder it lay in. `path` is a
// path relative to the batch folder, or a bare file name matched against the last component of
// the journal's paths (the latest record that matches wins). Empty when the journal never
// renamed it.
[[nodiscard]] std::vector<RenameRecord> rename_history(const std::vector<RenameRecord>& journal,
                                                       std::string_view path);

}  // namespace tollbeck
