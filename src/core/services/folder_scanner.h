// One walk through one media folder: every regular file in natural name order (but the hidden
// temporary files that interrupted repairs leave, which are logged and left alone) is screened,
// its name read as an indexed or a capture name, its place validated, grouped into a document,
// given its page, renamed to its canonical name when its place is valid, and registered as one
// media row. The folder's documents and media rows must have been deleted before the walk.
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
inline constexpr std::string_view LINKED_FILE_NOTE =
    "Symbolic link, not renamed \u2014 replace it with the file itself";

// The regular files directly in `folder` (sub-folders are not entered), in the natural order of
// their names; names that tie in that order keep their byte order, so a walk is repeatable.
[[nodiscard]] std::vector<std::filesystem::path> list_media_files(
    const std::filesystem::path& folder);

class FolderScanner {
public:
    FolderScanner(Session& session, ValidationService& validation, ScreeningService& screening,
                  std::filesystem::path folder_path, std::int64_t item_set_id,
                  std::string batch_folder_id, std::string operation = "scan");

    // Advances `progress`, when given, by one for every file the listing holds.
    void run(ProgressMeter* progress = nullptr);

private:
    struct TrackedDoc {
        std::int64_t doc_item_id = 0;
        std::string place_slug{};  // from the name of the document's first file
        std::string identifier_slug{};
        std::optional<std::string> doc_type{};
        std::optional<std::int64_t> place_id{};  // empty unless the first file's place was valid
        std::int64_t pages = 0;
        bool has_pdf = false;
    };

    // Takes the temporary files of interrupted repairs out of the walk, logging each; returns
    // their names.
    std::vector<std::string> skip_interrupted_rewrites(std::vector<std::filesystem::path>& files);
    // Takes links out of the walk: each is registered not ready, so the folder cannot be
    // exported while it is there, and is never renamed.
    void skip_linked_files(std::vector<std::filesystem::path>& files);
    // Everything the walk does with one file once it is screened; on the walk's own thread.
    void process_file(const std::filesystem::path& file, ScreenResult screened);
    void register_unready(const std::filesystem::path& file, const ScreenResult& screened,
                          const std::vector<std::string>& notes);
    void register_skipped(const std::filesystem::path& file, const ScreenResult& screened,
                          const std::string& message);
    // Flags `screened` as a copy when an earlier media row of the batch (in scan order) holds a
    // file of the same content: a format issue naming that file and Reject as the only action.
    void flag_copy(const std::filesystem::path& file, ScreenResult& screened) const;
    // Records a rename done by this walk in the batch's rename journal; a journal that cannot be
    // written is a warning, the rename stands.
    void journal_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::string& sha256);
    // The file's path relative to the batch folder, as the file cache keys it.
    [[nodiscard]] std::string relative_path(const std::filesystem::path& file) const;

    Session& session_;
    ValidationService& validation_;
    ScreeningService& screening_;
    std::filesystem::path folder_path_;
    std::int64_t item_set_id_;
    std::string batch_folder_id_;
    std::string operation_;  // what the rename journal calls this walk: "scan" or "rescan"

    // The next document index for a document that a capture name opens: above every index
    // the folder's rows and its indexed names already carry.
    [[nodiscard]] std::int64_t next_free_doc_index() const;

    std::map<std::int64_t, TrackedDoc> docs_;  // by document index
    // The highest document index written in an indexed name of the folder, 0 for none. A new
    // capture that sorts before an indexed name would otherwise take that name's index and merge
    // the two documents, and a walk stopped between two renames could not be finished.
    std::int64_t highest_named_index_ = 0;
    std::map<std::string, std::int64_t> place_by_slug_;  // last valid place of a slug
    std::map<std::string, std::int64_t> capture_runs_;   // slug -> document index
};

}  // namespace tollbeck
