// One walk through one media folder, in three steps. Every regular file in natural name order
// (but the hidden temporary files that interrupted repairs leave, which are logged and left
// alone) is screened. Then the folder's whole plan is made from the names alone: each name read
// as an indexed or a capture name, its place validated, grouped into a document and given its
// page (an indexed name's own page number orders its document's pages, so that a document
// whose files carry two spellings of its place keeps its delivered order) and its canonical
// name when its place is valid. The renames are then made as one written plan (rename_plan.h),
// and last every file is registered as one media row. The folder's documents and media rows
// must have been deleted before the walk.
//
// The scanner's maps live for one walk only, so documents never span folders or scans: what
// persists is carried by the file names. Runs on the background worker. Database errors end the
// walk with an exception; a folder that cannot be listed is logged and left without files, and a
// file's own problems (screening, name, place, rename) become its notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

class Session;
class ProgressMeter;
class ValidationService;
class ScreeningService;
struct ScreenResult;

// The folder's note while a temporary file of an interrupted repair lies in it, before the
// names.
inline constexpr std::string_view LEFTOVER_TEMP_NOTE_PREFIX =
    "Leftover temporary file of an interrupted repair (remove it or restore the original from "
    "repaired/): ";
// Filename notes written by the scanner besides those of the vocabulary and of validation.
inline constexpr std::string_view NAME_NOT_READY_NOTE = "Name not in ready format";
inline constexpr std::string_view NO_PLACE_ID_NOTE = "No place ID in filename";
// The format issue of a file whose content an earlier file of the batch has, followed by that
// file's path relative to the batch folder.
inline constexpr std::string_view SAME_CONTENT_PREFIX = "Same content as ";
inline constexpr std::string_view NOT_RENAMED_NOTE =
    "Not renamed since its name was restored \u2014 scan to rename";
inline constexpr std::string_view LINKED_FILE_NOTE =
    "Symbolic link, not renamed \u2014 replace it with the file itself";

// The regular files directly in `folder` (sub-folders are not entered), in the natural order of
// their names; names that tie in that order keep their byte order, so a walk is repeatable.
[[nodiscard]] std::vector<std::filesystem::path> list_media_files(
    const std::filesystem::path& folder);

// What a walk decides for one file, from the names of the folder alone.
struct PlannedFile {
    enum class Kind { not_ready, skipped, page };
    std::filesystem::path file{};  // as listed
    Kind kind = Kind::not_ready;
    std::vector<std::string> notes{};  // the name's notes; a failed rename adds its own
    std::string message{};             // why a skipped file is skipped
    std::int64_t doc_index = 0;        // of a page
    std::int64_t page = 0;
    std::string target{};  // the canonical name a page is to be given; empty when it keeps its own
    std::int64_t page_in_name = 0;  // an indexed name's page number; 0 for a capture name
    std::optional<std::int64_t> place_id{};
    bool place_valid = false;
};

struct PlannedDoc {
    std::string place_slug{};  // from the name of the document's first file in the walk
    std::string identifier_slug{};
    std::string title_place{};
    std::optional<std::string> doc_type{};
    std::optional<std::int64_t> place_id{};        // empty unless the first file's place was valid
    std::optional<std::int64_t> named_place_id{};  // the first file's place, valid or not
    bool has_pdf = false;
    std::size_t first_file = 0;
    std::vector<std::size_t> pages{};  // indexes into FolderPlan::files, in page order
};

struct FolderPlan {
    std::vector<PlannedFile> files{};  // in walk order
    std::map<std::int64_t, PlannedDoc> docs{};
};

class FolderScanner {
public:
    FolderScanner(Session& session, ValidationService& validation, ScreeningService& screening,
                  std::filesystem::path folder_path, std::int64_t item_set_id,
                  std::string batch_folder_id, std::string operation = "scan");

    // Advances `progress`, when given, by one for every file the listing holds. False when the
    // operator asked to stop during screening: nothing of the folder was renamed or registered
    // then, and the folder is left not ready.
    bool run(ProgressMeter* progress = nullptr);

    // Off: no file is renamed, and a file that the plan would rename is registered not ready
    // under the name it has.
    void set_renaming(bool on) { renaming_ = on; }

    // The plan a walk would make and apply, made without writing anything but the validation
    // caches: nothing is screened, renamed or registered.
    [[nodiscard]] FolderPlan preview();

private:
    // The files of the walk: the listing without the temporary files of interrupted repairs
    // and without links, which go to `linked`. `listed` is the listing's size.
    std::vector<std::filesystem::path> walk_files(std::vector<std::filesystem::path>& linked,
                                                  std::int64_t& listed,
                                                  std::vector<std::string>& leftover_temps);
    // Takes the temporary files of interrupted repairs out of the walk, logging each; returns
    // their names.
    std::vector<std::string> skip_interrupted_rewrites(std::vector<std::filesystem::path>& files);
    // Takes links out of the walk into `linked`, logging each: each is registered not ready,
    // so the folder cannot be exported while it is there, and is never renamed.
    void skip_linked_files(std::vector<std::filesystem::path>& files,
                           std::vector<std::filesystem::path>& linked);
    [[nodiscard]] FolderPlan plan(const std::vector<std::filesystem::path>& files);
    void plan_file(FolderPlan& plan, std::size_t index);
    // Gives the pages of each document their numbers and canonical names.
    void number_pages(FolderPlan& plan) const;
    // Makes the plan's renames; a failed one becomes a note of its file.
    void apply(FolderPlan& plan, const std::vector<ScreenResult>& screened);
    // Registers one file of the applied plan; on the walk's own thread, in walk order.
    void register_file(const FolderPlan& plan, std::size_t index, ScreenResult screened,
                       std::map<std::int64_t, std::int64_t>& doc_ids);
    void register_unready(const std::filesystem::path& file, const ScreenResult& screened,
                          const std::vector<std::string>& notes);
    void register_skipped(const std::filesystem::path& file, const ScreenResult& screened,
                          const std::string& message);
    // Flags `screened` as a copy when an earlier media row of the batch (in scan order) holds a
    // file of the same content: a format issue naming that file and Reject as the only action.
    void flag_copy(const std::filesystem::path& file, ScreenResult& screened) const;
    // The file's path relative to the batch folder, as the file cache keys it.
    [[nodiscard]] std::string relative_path(const std::filesystem::path& file) const;

    Session& session_;
    ValidationService& validation_;
    ScreeningService& screening_;
    std::filesystem::path folder_path_;
    std::int64_t item_set_id_;
    std::string batch_folder_id_;
    std::string operation_;  // what the rename journal calls this walk: "scan" or "rescan"
    bool renaming_ = true;

    // The next document index for a document that a capture name opens: above every index
    // the folder's documents and its indexed names already carry.
    [[nodiscard]] std::int64_t next_free_doc_index(const FolderPlan& plan) const;

    // The highest document index written in an indexed name of the folder, 0 for none. A new
    // capture that sorts before an indexed name would otherwise take that name's index and merge
    // the two documents, and a walk stopped between two renames could not be finished.
    std::int64_t highest_named_index_ = 0;
    std::map<std::string, std::int64_t> place_by_slug_;  // last valid place of a slug
    std::map<std::string, std::int64_t> capture_runs_;   // slug -> document index
};

}  // namespace tollbeck
