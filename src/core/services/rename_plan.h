// A folder's renames made as one plan: written whole to catalog/rename-plan.csv before the first
// rename, each rename journalled as it is made, the plan removed once all are made. A program
// stopped anywhere in between (killed, a crash, a full disk) leaves the plan, and the next scan
// finishes it before it reads any name, so that what the interrupted walk decided (a capture
// run's document, a document's page order) is what the files end up named.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/rename_journal.h"

namespace tollbeck {

class Session;

// One rename of a plan and what became of it.
struct RenameStep {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string from_key;  // paths relative to the batch folder, as the file cache keys them
    std::string to_key;
    std::string sha256{};
    bool done = false;
    std::error_code error{};
};

// Writes the plan, makes every rename of `steps` and marks the plan done. A rename into a name
// that another step frees waits for that step; a name taken by any other file is never replaced
// (the step fails with its error). Each rename is logged "{indent}{old} -> {new}" or
// "{indent}Rename failed: ...", journalled under `operation`, and moves the file's cached
// screening to its new name. Throws when the plan cannot be written: nothing is renamed then.
void run_rename_plan(Session& session, std::vector<RenameStep>& steps, std::string_view operation,
                     std::string_view indent);

// Finishes the plan an interrupted program left, if any: every planned rename whose file still
// has its old name is made (or reported when it cannot be), a rename made but not journalled is
// journalled, then the plan is removed.
void finish_unfinished_rename_plan(Session& session);

// The relative paths of a plan as they go to the plan file and the journal.
[[nodiscard]] std::string journal_path(std::string_view key);

}  // namespace tollbeck
