// The batch scan: rebuilds the database's picture of a batch folder from what is on disk. A full
// scan numbers and validates every media folder, gives it its canonical name and lets a folder
// scanner register its files; a rescan rebuilds the documents and files of one folder only.
// Runs on the background worker; database and file-system errors are not caught and end the scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "core/naming.h"

namespace tollbeck {

class Session;
class ProgressMeter;
class ValidationService;
class ScreeningService;

// Said of a folder whose item set another folder of the batch names as well.
inline constexpr std::string_view DUPLICATE_ITEM_SET_NOTE =
    "Another folder names the same item set";
inline constexpr std::string_view NOT_QUARN_FORMAT_NOTE = "Folder name not in QUARN format";
inline constexpr std::string_view LINKED_FOLDER_NOTE =
    "Symbolic link to a folder \u2014 replace it with the folder itself";
// The start of the note of a folder whose rename to its canonical name failed.
inline constexpr std::string_view FOLDER_RENAME_FAILED_PREFIX = "Rename failed: ";

// One media folder and the index the scan gives it.
struct NumberedFolder {
    std::string name{};                   // as on disk
    std::optional<FolderName> parsed{};   // empty: the name is not in the folder grammar
    std::optional<std::int64_t> index{};  // empty exactly when the name does not parse
    // Set when the index in the name was taken by an earlier folder and a new one was drawn.
    std::optional<std::string> duplicate_of{};
    bool operator==(const NumberedFolder&) const = default;
};

// The folder-name order of the scan: plain character order, ASCII letters compared without
// regard to case (so "F10-" comes before "F2-"); names equal but for case by their bytes.
[[nodiscard]] bool folder_name_less(const std::string& a, const std::string& b);

// Numbers the folders, given in scan order: the index in a folder's own name unless an earlier
// folder claimed it, then the folder cache's index of its item set unless claimed, then the next
// number above every index in the cache and in the names. `cached_index` answers the folder
// cache's index of an item set; `max_cached_index` is the largest index in the cache (0 if none).
[[nodiscard]] std::vector<NumberedFolder> assign_folder_indices(
    const std::vector<std::string>& sorted_names,
    const std::function<std::optional<std::int64_t>(std::int64_t item_set_id)>& cached_index,
    std::int64_t max_cached_index);

// A dry run's plan, line by line with each line's level, as the command line prints it and the
// window shows it.
struct ScanPreview {
    struct Line {
        std::string text;
        std::string level;  // "info" or "warning"
    };
    std::vector<Line> lines{};
    std::size_t renames = 0;  // of files and folders

    void add(std::string text, std::string_view level = "info");
};

class ScanService {
public:
    ScanService(Session& session, ValidationService& validation, ScreeningService& screening)
        : session_(session), validation_(validation), screening_(screening) {}

    // Full scan of the open batch; reports through the log sink. False when the batch is not
    // open or a rename or a record write failed; a scan that ran to its end leaving the batch
    // not ready is true.
    bool scan_batch();
    // Rebuilds the documents and files of the folder registered for the item set; the folder
    // row, its name and the batch counts stay. False, with the reason logged, when the batch is
    // not open, the folder is unknown or gone from disk, or a rename or record write failed.
    // Without `rename`, files keep the
    // names they have and a file that would be renamed is registered not ready.
    bool rescan_folder(std::int64_t item_set_id, bool rename = true);

    // What scan_batch and rescan_folder would rename and make of the folders, folder by folder
    // ("{old} -> {new}", the documents with their pages, the files that stay not ready),
    // without renaming, journalling, registering or logging anything; only the validation
    // caches are filled, as by a scan. Empty where rescan_folder would fail (the reason logged).
    [[nodiscard]] ScanPreview preview_batch();
    [[nodiscard]] std::optional<ScanPreview> preview_rescan(std::int64_t item_set_id);

private:
    // The canonical name of a parseable folder with its catalog title and whether its name may be
    // exported; asks the catalog.
    struct FolderNaming {
        std::string title;
        std::string canonical;
        bool name_ready = false;
        std::string lookup_failure;  // why the catalog could not be asked, when it could not
    };
    [[nodiscard]] FolderNaming name_folder(const NumberedFolder& folder);
    // The folder row of the item set when its folder is on disk; each failure is logged.
    [[nodiscard]] std::optional<Folder> folder_on_disk(std::int64_t item_set_id);
    // Adds the plan of one folder's files.
    void preview_files(ScanPreview& preview, const std::filesystem::path& folder,
                       std::int64_t item_set_id, const std::string& batch_folder_id);
    // Adds the renames that an interrupted walk left planned and the next scan makes first.
    void preview_unfinished_plan(ScanPreview& preview);

    // `shared_item_sets` are the item sets that several folders name; `item_set_folders` maps
    // each item set scanned so far to the folder that named it first.
    void scan_folder(const NumberedFolder& folder, const std::string& batch_id,
                     const std::set<std::int64_t>& shared_item_sets,
                     std::map<std::int64_t, std::string>& item_set_folders,
                     ProgressMeter& progress);

    Session& session_;
    ValidationService& validation_;
    ScreeningService& screening_;
};

}  // namespace tollbeck
