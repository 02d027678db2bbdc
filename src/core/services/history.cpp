/*
 * Builds the history of each file a given name points at. A bare name is looked for in every
 * folder of media/ and rejects/ and matched against the last component of each journal path, while
 * a name with a slash is taken as one batch path. Each journal path is followed through its
 * renames to where it lies now. The repair log adds masters moved to rejects/ and files rewritten
 * in place. Each path's current hash and creation time then seed trace_history.
 */
#include "core/services/history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/csv.h"
#include "core/file_hash.h"
#include "core/fs_util.h"
#include "core/repair_media.h"
#include "core/session.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// Everything after the last '/', or the whole string when it has none: "media/a/b.tif" gives
// "b.tif".
std::string last_component(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The creation time of the file as the journal writes times; empty where the file system does
// not keep it.
std::string creation_time(const fs::path& file) {
    // AT_SYMLINK_NOFOLLOW reads a link itself, not its target; an unset STATX_BTIME bit in the
    // returned mask means no birth time was given.
    struct statx status {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
        (status.stx_mask & STATX_BTIME) == 0) {
        return {};
    }
    const std::time_t seconds = static_cast<std::time_t>(status.stx_btime.tv_sec);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    char text[32];
    // strftime returns 0 when the text does not fit; this format needs 19 characters of the 32.
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
    return text;
}

struct RepairLog {
    std::vector<std::string> changed;  // media/<folder>/<file> rewritten by a repair or rotation
    std::set<std::string> rejected;    // media/<folder>/<file> moved to rejects/
};

// A missing, unparsable or empty log, or one without any of the three columns, gives an empty log,
// and histories then follow the journal alone. Columns are found by their header names, so their
// order in the file does not matter.
RepairLog read_repair_log(const fs::path& catalog) {
    RepairLog log;
    const fs::path csv = catalog / REPAIR_REJECT_CSV_NAME;
    std::error_code error;
    if (!fs::is_regular_file(csv, error)) return log;
    std::vector<CsvRecord> rows;
    try {
        rows = read_csv_file(csv);
    } catch (const std::exception&) {
        return log;
    }
    if (rows.empty()) return log;
    const auto column = [&rows](std::string_view name) -> std::optional<std::size_t> {
        const auto at = std::find(rows[0].begin(), rows[0].end(), name);
        if (at == rows[0].end()) return std::nullopt;
        return static_cast<std::size_t>(at - rows[0].begin());
    };
    const auto folder = column(REPAIR_REJECT_COLUMNS[0]);
    const auto file = column(REPAIR_REJECT_COLUMNS[1]);
    const auto action = column(REPAIR_REJECT_COLUMNS[3]);
    if (!folder || !file || !action) return log;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const CsvRecord& row = rows[i];
        // A row too short to hold all three columns is skipped.
        if (row.size() <= std::max({*folder, *file, *action})) continue;
        const std::string path = "media/" + row[*folder] + "/" + row[*file];
        if (row[*action] == REPAIR_REJECT_ACTION_REJECTED) {
            log.rejected.insert(path);
        } else if (row[*action].starts_with(REPAIR_REJECT_ACTION_REPAIRED_PREFIX) ||
                   row[*action].starts_with("Rotated")) {
            log.changed.push_back(path);
        }
    }
    return log;
}

// Files directly in the folders of `root` (media or rejects) named `name`, links left out.
void files_named(const fs::path& batch, std::string_view root, const std::string& name,
                 std::vector<std::string>& found) {
    std::error_code error;
    // A root that cannot be listed adds nothing, and listing stops at the first iteration error.
    for (fs::directory_iterator it(batch / root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code entry_error;
        // is_directory follows links, so the separate is_symlink test keeps linked folders out.
        if (!it->is_directory(entry_error) || it->is_symlink(entry_error)) continue;
        const fs::path file = it->path() / name;
        if (fs::is_regular_file(fs::symlink_status(file, entry_error))) {
            found.push_back(std::string(root) + "/" + it->path().filename().string() + "/" + name);
        }
    }
}

}  // namespace

std::vector<FileHistory> HistoryService::histories(std::string_view name) const {
    const fs::path& batch = session_.batch_path();
    const std::vector<RenameRecord> journal = read_rename_journal(session_.catalog_path());
    const RepairLog repairs = read_repair_log(session_.catalog_path());
    const std::string given(name);
    const bool bare = given.find('/') == std::string::npos;

    // The files as they are now: those of that name, and where the journal's names lead.
    std::vector<std::string> paths;
    if (bare) {
        files_named(batch, "media", given, paths);
        files_named(batch, "rejects", given, paths);
    } else {
        paths.push_back(given);
    }
    std::set<std::string> recorded;
    for (const RenameRecord& r : journal) {
        for (const std::string* p : {&r.old_path, &r.new_path}) {
            if (*p == given || (bare && last_component(*p) == given)) recorded.insert(*p);
        }
    }
    // As a set, recorded follows each journal path once.
    for (const std::string& old : recorded) {
        const std::vector<RenameRecord> steps = rename_history(journal, old);
        std::string now = steps.empty() ? old : steps.back().new_path;
        // A master rejected since its last rename lies in rejects/ under its folder's name.
        if (repairs.rejected.contains(now)) now = "rejects/" + now.substr(6);
        if (std::find(paths.begin(), paths.end(), now) == paths.end()) paths.push_back(now);
    }

    std::vector<FileHistory> histories;
    for (const std::string& path : paths) {
        const std::optional<fs::path> file = path_inside(batch, path);
        std::error_code error;
        const bool there = file && fs::is_regular_file(fs::symlink_status(*file, error));
        // A full path that is neither present nor in the journal is dropped; under a bare name, a
        // journal path that no longer exists is still kept.
        if (!there && !recorded.contains(path) && !bare) continue;
        FileIdentity identity{.path = path, .sha256 = {}, .appeared = {}};
        if (there) {
            // The hash stays empty when the file cannot be hashed.
            identity.sha256 = sha256_file(*file).value_or("");
            identity.appeared = creation_time(*file);
        }
        // A rejected master came from the media folder of the same name.
        std::optional<HistoryStep> rejection;
        if (path.starts_with("rejects/")) {
            // substr(8) drops "rejects/", giving the media path the master was moved from.
            const std::string source = "media/" + path.substr(8);
            if (repairs.rejected.contains(source)) {
                rejection = HistoryStep{{"", source, path, "reject", identity.sha256}, false};
                // Tracing under the media path matches its journal renames; the rejects/ path is
                // restored afterwards and the reject step appended last.
                identity.path = source;
                // The move keeps the file; its creation time is that of the move across disks.
                identity.appeared.clear();
            }
        }
        FileHistory history = trace_history(journal, identity, repairs.changed);
        if (rejection) {
            history.path = path;
            history.steps.push_back(*rejection);
        }
        histories.push_back(std::move(history));
    }
    return histories;
}

}  // namespace tollbeck
