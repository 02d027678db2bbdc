// What scripts and the report read of a batch: each file with the names it was delivered and
// stored under, its notes and the actions that make it ready; each folder with the causes that
// keep it from being ready; and the same as JSON for `list --json` and `status --json`. Reads
// the database and the batch's journals only; changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Session;

// One thing to do about a file or folder: a stable code for scripts ("reject", "repair",
// "assign", "scan-again", "replace"; for folders also "fix-item-set", "rename-folder",
// "remove-temporary", "replace-link", "see-notes") and the sentence for people.
struct Action {
    std::string code;
    std::string text;
    bool operator==(const Action&) const = default;
};

// What makes a file that is not ready ready; none for a ready file. A place the catalog could
// not be asked about asks for a scan once it answers, never for a new name.
[[nodiscard]] std::vector<Action> file_actions(const Media& media);

// A folder's notes, each with the action that fits it, the folder's own causes first.
struct FolderCause {
    std::string note;
    Action action;
    bool operator==(const FolderCause&) const = default;
};
[[nodiscard]] std::vector<FolderCause> folder_causes(const Folder& folder);

struct ListedFile {
    MediaWithDoc media;
    std::string folder;              // the folder's name on disk
    std::string delivered_name;      // from catalog/renames.csv; the name itself if never renamed
    std::vector<std::string> notes;  // name notes, then format issues
    std::vector<Action> actions;
};

struct ListFilter {
    std::optional<std::int64_t> item_set_id;
    bool not_ready_only = false;
};

class BatchListingService {
public:
    explicit BatchListingService(Session& session) : session_(session) {}

    // The files of the open batch by folder number, then name; none when no batch is open.
    [[nodiscard]] std::vector<ListedFile> list_files(const ListFilter& filter) const;
    // One line per file: media id, folder, name, "ready" or "not ready", notes, actions,
    // separated by tabs; control characters in names are escaped, so a line stays one line.
    [[nodiscard]] std::string list_text(const ListFilter& filter) const;
    // One JSON document (UTF-8, keys in a fixed order): the batch and the listed files.
    [[nodiscard]] std::string list_json(const ListFilter& filter) const;
    // One JSON document: the batch's readiness and counts and every folder with its state.
    [[nodiscard]] std::string status_json() const;

private:
    Session& session_;
};

}  // namespace tollbeck
