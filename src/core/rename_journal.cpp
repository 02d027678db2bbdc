/*
 * Keeps a CSV journal of renames in a catalog folder and answers from it which renames to undo and
 * what names a file had. append_rename_record adds one row per rename; a plan file with the same
 * columns is written whole, read and removed. read_records turns either file into RenameRecord
 * rows, which renames_to_undo, rename_history and trace_history then walk, following folder
 * renames down to a file through path_after and path_before.
 */
#include "core/rename_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "core/clock.h"
#include "core/csv.h"
#include "core/fs_util.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

const CsvRecord& journal_header() {
    // Column order of every row written, and the header read_records skips.
    static const CsvRecord header{"time", "old_path", "new_path", "operation", "sha256"};
    return header;
}

std::string last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path a file at `path` has after `record`, or empty when the record did not touch it.
std::optional<std::string> path_after(const RenameRecord& record, const std::string& path) {
    // A path inside a renamed folder keeps its tail: record media/A -> media/B maps media/A/x.pdf
    // to media/B/x.pdf, and the added slash leaves media/AB/x.pdf untouched.
    if (path == record.old_path) return record.new_path;
    if (path.starts_with(record.old_path + "/")) {
        return record.new_path + path.substr(record.old_path.size());
    }
    return std::nullopt;
}

// The path a file at `path` had before `record`, or empty when the record did not touch it.
std::optional<std::string> path_before(const RenameRecord& record, const std::string& path) {
    if (path == record.new_path) return record.old_path;
    if (path.starts_with(record.new_path + "/")) {
        return record.old_path + path.substr(record.new_path.size());
    }
    return std::nullopt;
}

std::vector<RenameRecord> read_records(const fs::path& journal);

// Oldest step first; a chain with a rename made by hand has no known delivered name.
FileHistory finish(FileHistory history) {
    std::reverse(history.steps.begin(), history.steps.end());
    const bool outside = std::any_of(history.steps.begin(), history.steps.end(),
                                     [](const HistoryStep& step) { return step.outside; });
    if (outside && history.gap.empty()) {
        history.gap = "renamed outside the program, so its earlier names are not all recorded";
    }
    return history;
}

// A name without a slash matches any path ending in it, so "y.pdf" matches media/B/y.pdf; a name
// with a slash must be the whole path.
bool names(std::string_view given, const std::string& path) {
    return given == path ||
           (given.find('/') == std::string_view::npos && last_component(path) == given);
}

}  // namespace

std::string append_rename_record(const fs::path& catalog, std::string_view old_path,
                                 std::string_view new_path, std::string_view operation,
                                 std::string_view sha256) {
    const fs::path journal = catalog / RENAME_JOURNAL_NAME;
    try {
        // O_NOFOLLOW: a link in the journal's place would carry the records out of the batch.
        FileDescriptor fd(
            ::open(journal.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd.is_open()) {
            throw fs::filesystem_error("cannot open file for appending", journal,
                                       no_follow_open_error());
        }
        if (const std::error_code refused = refuse_hard_linked(fd.get())) {
            throw fs::filesystem_error("cannot append to", journal, refused);
        }
        struct stat before {};
        if (::fstat(fd.get(), &before) != 0) throw_errno("cannot read file status", journal);
        std::string bytes;
        if (before.st_size == 0) {
            append_csv_record(bytes, journal_header());
        } else {
            // A journal last saved by another program may lack its final line break.
            char last = 0;
            if (::pread(fd.get(), &last, 1, before.st_size - 1) != 1) {
                throw_errno("cannot read file", journal);
            }
            // Adds CRLF only when the last byte is neither LF nor CR, so the new record starts on
            // its own line.
            if (last != '\n' && last != '\r') bytes += "\r\n";
        }
        append_csv_record(bytes,
                          {local_timestamp_text(), std::string(old_path), std::string(new_path),
                           std::string(operation), std::string(sha256)});
        // One write; one cut short is cut back, so the journal never holds half a record.
        append_whole_record(fd, bytes, before.st_size, journal);
        fd.close(journal);
        return {};
    } catch (const std::exception& error) {
        // Any std::exception becomes the returned message; an empty string means the record was
        // appended.
        return error.what();
    }
}

std::vector<RenameRecord> read_rename_journal(const fs::path& catalog) {
    return read_records(catalog / RENAME_JOURNAL_NAME);
}

void write_rename_plan(const fs::path& catalog, const std::vector<RenameRecord>& records) {
    std::string bytes;
    append_csv_record(bytes, journal_header());
    for (const RenameRecord& r : records) {
        append_csv_record(bytes, {r.time, r.old_path, r.new_path, r.operation, r.sha256});
    }
    // The plan is rebuilt in full on each call, header included, and replaces the earlier file.
    replace_file_atomically(catalog / RENAME_PLAN_NAME, bytes);
}

std::vector<RenameRecord> read_rename_plan(const fs::path& catalog) {
    return read_records(catalog / RENAME_PLAN_NAME);
}

void remove_rename_plan(const fs::path& catalog) {
    const fs::path plan = catalog / RENAME_PLAN_NAME;
    std::error_code error;
    // fs::remove returns false with no error when there is no plan, which is not a failure here.
    if (!fs::remove(plan, error) && error) throw fs::filesystem_error("cannot remove", plan, error);
    if (const std::error_code synced = try_sync_folder(catalog)) {
        throw fs::filesystem_error("cannot flush folder to disk", catalog, synced);
    }
}

namespace {

std::vector<RenameRecord> read_records(const fs::path& journal) {
    std::error_code ec;
    // A missing file reads as no records; symlink_status sees a link in its place without
    // following it.
    if (!fs::exists(fs::symlink_status(journal, ec))) return {};
    std::vector<RenameRecord> records;
    bool header = true;
    for (CsvRecord& fields : read_csv_file(journal)) {
        if (std::exchange(header, false) && fields == journal_header()) continue;
        if (fields.size() < 4) continue;
        // Rows with fewer than four fields are dropped; padding to five leaves sha256 empty for a
        // four-field row and cuts off any extra fields.
        fields.resize(5);
        records.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                           std::move(fields[3]), std::move(fields[4])});
    }
    return records;
}

}  // namespace

std::vector<RenameRecord> renames_to_undo(const std::vector<RenameRecord>& journal,
                                          const std::optional<std::string>& folder) {
    const auto parent = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    std::vector<RenameRecord> selected;
    std::vector<std::pair<std::string, std::string>> taken_back;  // (old, new) of undone records
    std::set<std::string> folder_names;
    if (folder) folder_names.insert(*folder);
    for (std::size_t i = journal.size(); i-- > 0;) {
        const RenameRecord& record = journal[i];
        if (record.operation == UNDO_OPERATION) {
            // An undo record X -> Y took back an earlier rename Y -> X, so it is stored as that
            // rename's (old, new) pair for the match below.
            taken_back.emplace_back(record.new_path, record.old_path);
            continue;
        }
        const auto undone = std::find(taken_back.begin(), taken_back.end(),
                                      std::make_pair(record.old_path, record.new_path));
        if (undone != taken_back.end()) {
            // Erasing the match makes one undo cancel one rename: for A -> B, its undo, then A ->
            // B again, the newest A -> B is selected and the first is skipped.
            taken_back.erase(undone);
            continue;
        }
        if (folder) {
            // A folder's record: its path has no parent below media.
            const bool folder_record = parent(record.new_path) == "media";
            if (folder_record && folder_names.contains(record.new_path)) {
                folder_names.insert(record.old_path);
            } else if (folder_record || !folder_names.contains(parent(record.new_path))) {
                continue;
            }
        }
        selected.push_back(record);
    }
    return selected;
}

std::vector<RenameRecord> rename_history(const std::vector<RenameRecord>& journal,
                                         std::string_view path) {
    // First the file's path after the last record, found from a name it has or had.
    std::optional<std::string> current;
    std::size_t from = journal.size();
    // The newest record whose new name matches path wins; only if none does is the oldest record
    // whose old name matches used, and `from` marks where the forward pass starts.
    for (std::size_t i = journal.size(); i-- > 0 && !current;) {
        if (names(path, journal[i].new_path)) {
            current = journal[i].new_path;
            from = i + 1;
        }
    }
    for (std::size_t i = 0; i < journal.size() && !current; ++i) {
        if (names(path, journal[i].old_path)) {
            current = journal[i].old_path;
            from = i;
        }
    }
    if (!current) return {};
    for (std::size_t i = from; i < journal.size(); ++i) {
        if (auto next = path_after(journal[i], *current)) current = std::move(next);
    }

    // Then back through every record that led to it.
    std::vector<RenameRecord> steps;
    for (std::size_t i = journal.size(); i-- > 0;) {
        // Each record that touched the current path becomes a step with the file's own old and new
        // paths, so a folder rename shows as the file moving.
        std::optional<std::string> before = path_before(journal[i], *current);
        if (!before) continue;
        RenameRecord step = journal[i];
        step.old_path = *before;
        step.new_path = *current;
        steps.push_back(std::move(step));
        current = std::move(before);
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

FileHistory trace_history(const std::vector<RenameRecord>& journal, const FileIdentity& file,
                          const std::vector<std::string>& content_changed) {
    const auto is_folder = [](const std::string& path) {
        // Exactly one level below media: media/B is a folder path, media/B/x.pdf is not; index 6
        // is just past "media/".
        return path.starts_with("media/") && path.find('/', 6) == std::string::npos;
    };
    FileHistory history{.path = file.path, .steps = {}, .gap = {}};
    std::string path = file.path;
    std::string sha = file.sha256;
    const auto was_changed = [&content_changed](const std::string& at) {
        return std::find(content_changed.begin(), content_changed.end(), at) !=
               content_changed.end();
    };
    // changed tells whether the content at the current path was rewritten; rewritten stays true
    // once any path on the chain was.
    bool changed = was_changed(path);
    bool rewritten = changed;
    std::size_t end = journal.size();
    // Each outer pass takes at most one step back, scanning from end downwards; end then moves to
    // the step's record, so the next pass looks only at older records.
    for (bool stepped = true; stepped;) {
        stepped = false;
        for (std::size_t i = end; i-- > 0 && !stepped;) {
            const RenameRecord& r = journal[i];
            if (is_folder(r.new_path)) {
                const std::optional<std::string> before = path_before(r, path);
                if (!before || *before == path) continue;
                // A rewrite by a repair gives the file a new creation time.
                if (!file.appeared.empty() && r.time < file.appeared && !rewritten) {
                    // Times are compared as text; a file that appeared after its folder's rename
                    // and was not rewritten was not in the folder then, so the trail stops there.
                    history.gap = "it appeared after its folder was renamed from " + r.old_path +
                                  " on " + r.time;
                    break;
                }
                history.steps.push_back({{r.time, *before, path, r.operation, r.sha256}, false});
                path = *before;
            } else if (r.new_path == path) {
                // A different hash under the same name, with no content change recorded at that
                // path, means another file held the name, so the trail stops rather than join two
                // files.
                if (!sha.empty() && !r.sha256.empty() && r.sha256 != sha && !changed) {
                    history.gap = "another file (sha256 " + r.sha256 + ") had the name " + path +
                                  " before, from " + r.time;
                    break;
                }
                history.steps.push_back({r, false});
                // The record's hash is taken up when none was known or the content changed at this
                // path, so older records are matched against the earlier content.
                if (sha.empty() || changed) sha = r.sha256;
                path = r.old_path;
            } else if (!sha.empty() && r.sha256 == sha) {
                // The journal left the content under another name: the file was renamed by hand
                // from there, and the record is taken up again as the next step back.
                history.steps.push_back({{"", r.new_path, path, "", ""}, true});
                path = r.new_path;
                // end = i + 1 keeps this record in the next pass, where its new name now equals
                // path. For media/B/x.pdf -> media/B/y.pdf with a file now at media/B/z.pdf of the
                // same hash: a hand step y -> z, then x -> y.
                end = i + 1;
                stepped = true;
                continue;
            } else {
                continue;
            }
            changed = was_changed(path);
            rewritten = rewritten || changed;
            // changed was recomputed at the earlier path, and the next pass starts below this
            // record.
            end = i;
            stepped = true;
        }
    }
    return finish(std::move(history));
}

}  // namespace tollbeck
