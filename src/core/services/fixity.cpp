#include "core/services/fixity.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/fs_util.h"
#include "core/media/prescreener.h"
#include "core/naming.h"
#include "core/progress.h"
#include "core/services/export.h"
#include "core/services/folder_scanner.h"
#include "core/services/session.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// A stored path as the export writes it: media.csv gives a path stored with backslashes (by an
// earlier version on another system) with forward slashes too.
std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The hash screening took, when the file still has the size and modification time it had then.
std::optional<std::string> screened_hash(BatchDB& db, const std::string& key,
                                         const FileStamp& stamp) {
    const std::optional<RowMap> row = db.get_file_cache(key);
    if (!row || row->get_int("file_size_bytes") != stamp.size_bytes ||
        row->get_int("mtime_ns") != stamp.mtime_ns) {
        return std::nullopt;
    }
    std::optional<std::string> hash = row->get_text("sha256");
    if (hash && !is_sha256_text(*hash)) hash.reset();
    return hash;
}

// Whether the file, screened now, is what its media row says: accepted, with the capture date
// and the format issues that media.csv carries.
bool screens_as_recorded(const fs::path& file, const RowMap& row) {
    const ScreenResult now = screen_file(file);
    const std::string issues = join_format_issues(now.props.format_issues);
    return now.accepted && now.props.capture_date == row.get_text("capture_date") &&
           issues == row.get_text("format_issues").value_or("");
}

}  // namespace

std::vector<std::string> FixityService::unlisted_media_files(
    const std::set<std::string>& listed) const {
    std::vector<std::string> unlisted;
    std::error_code error;
    for (fs::directory_iterator folder(session_.media_path(), error), end; !error && folder != end;
         folder.increment(error)) {
        std::error_code entry_error;
        if (!folder->is_directory(entry_error) || folder->is_symlink(entry_error)) continue;
        // Sub-folders (the backups in `repaired`) hold no masters.
        for (const fs::path& file : list_media_files(folder->path())) {
            if (is_hidden_temp_name(file.filename())) continue;
            const std::string path =
                "media/" + folder->path().filename().string() + "/" + file.filename().string();
            if (!listed.contains(path)) unlisted.push_back(path);
        }
    }
    std::sort(unlisted.begin(), unlisted.end());
    return unlisted;
}

std::optional<std::vector<std::string>> FixityService::exported_media_paths() const {
    const fs::path csv = session_.catalog_path() / "media.csv";
    std::vector<CsvRecord> rows;
    try {
        rows = read_csv_file(csv);
    } catch (const std::exception& error) {
        session_.log(fmt::format("Cannot read catalog/media.csv: {} \u2014 export the batch "
                                 "first.",
                                 error.what()),
                     "error");
        return std::nullopt;
    }
    if (rows.empty() || std::find(rows[0].begin(), rows[0].end(), "Source") == rows[0].end()) {
        session_.log("catalog/media.csv has no Source column.", "error");
        return std::nullopt;
    }
    const auto source = std::find(rows[0].begin(), rows[0].end(), "Source");
    const auto column = static_cast<std::size_t>(source - rows[0].begin());
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() <= column) continue;
        // "<batch folder>/<path in the batch>"
        const std::string& value = rows[i][column];
        const std::size_t slash = value.find('/');
        paths.push_back(slash == std::string::npos ? value : value.substr(slash + 1));
    }
    return paths;
}

std::string manifest_line(std::string_view sha256, std::string_view path) {
    std::string escaped;
    bool escapes = false;
    for (const char c : path) {
        if (c == '\\') {
            escaped += "\\\\";
            escapes = true;
        } else if (c == '\n') {
            escaped += "\\n";
            escapes = true;
        } else {
            escaped += c;
        }
    }
    return fmt::format("{}{}  {}\n", escapes ? "\\" : "", sha256, escaped);
}

std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text,
                                                         std::size_t* bad_line) {
    std::vector<ManifestEntry> entries;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        ++number;
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool escaped = line.starts_with('\\');
        if (escaped) line.remove_prefix(1);
        const auto fail = [&]() -> std::optional<std::vector<ManifestEntry>> {
            if (bad_line != nullptr) *bad_line = number;
            return std::nullopt;
        };
        if (line.size() < 67 || line.substr(64, 2) != "  " || !is_sha256_text(line.substr(0, 64))) {
            return fail();
        }
        ManifestEntry entry{std::string(line.substr(0, 64)), {}};
        const std::string_view path = line.substr(66);
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (!escaped || path[i] != '\\') {
                entry.path += path[i];
            } else if (i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == 'n')) {
                entry.path += path[++i] == 'n' ? '\n' : '\\';
            } else {
                return fail();
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> FixityService::manifest_text() {
    BatchDB& db = *session_.db();
    std::vector<std::pair<std::string, std::string>> lines;  // path, hash
    const std::vector<RowMap> rows = db.media_for_export();
    ProgressMeter progress(session_.progress_sink(), "Checking masters", rows.size());
    for (const RowMap& row : rows) {
        if (stop_requested()) return std::nullopt;
        const std::string key = row.get_text("filepath").value_or("");
        const std::string relative = forward_slashes(key);
        const std::optional<fs::path> file = path_inside(session_.batch_path(), relative);
        // Every master is read now: the manifest certifies the bytes that go out, and a file
        // edited in place with its time put back looks unchanged by its stamp alone.
        const std::optional<FileStamp> before = file ? file_stamp(*file) : std::nullopt;
        std::optional<std::string> hash = before ? sha256_file(*file) : std::nullopt;
        // A file written to while it was read has no one hash.
        if (hash && file_stamp(*file) != before) hash.reset();
        if (!hash) {
            session_.log(fmt::format("Cannot read {} for the checksum manifest — "
                                     "export stopped, nothing written.",
                                     relative),
                         "error");
            return std::nullopt;
        }
        // A master that is not the file screening saw is screened again; media.csv may only go
        // out with what screening accepted and found in these very bytes.
        if (screened_hash(db, key, *before) != hash &&
            (!screens_as_recorded(*file, row) || file_stamp(*file) != before ||
             sha256_file(*file) != hash)) {
            session_.log(
                fmt::format("{} changed since it was screened — scan the batch again.", relative),
                "error");
            return std::nullopt;
        }
        lines.emplace_back(relative, std::move(*hash));
        progress.advance();
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& [path, hash] : lines) text += manifest_line(hash, path);
    return text;
}

bool FixityService::verify() {
    // The manifest of a set that is not whole may be of another export than the files beside it.
    if (const std::optional<std::string> fault = export_set_fault(session_.catalog_path())) {
        session_.log(fmt::format("Cannot verify: {}.", *fault), "error");
        return false;
    }
    const fs::path manifest = session_.catalog_path() / MANIFEST_NAME;
    std::string text;
    try {
        text = read_file_bytes(manifest);
    } catch (const std::exception& error) {
        session_.log(fmt::format("Cannot read catalog/{}: {} \u2014 export the batch first.",
                                 MANIFEST_NAME, error.what()),
                     "error");
        return false;
    }
    std::size_t bad_line = 0;
    const std::optional<std::vector<ManifestEntry>> entries = parse_manifest(text, &bad_line);
    if (!entries) {
        session_.log(
            fmt::format("catalog/{} line {} is not \"<sha256>  <path>\".", MANIFEST_NAME, bad_line),
            "error");
        return false;
    }
    std::set<std::string> listed;
    for (const ManifestEntry& entry : *entries) listed.insert(entry.path);
    // The files of media/ that the manifest does not name, and the files media.csv lists that
    // it lacks: a manifest cut short, or files added since the export, must not pass.
    const std::vector<std::string> unlisted = unlisted_media_files(listed);
    std::size_t not_in_manifest = 0;
    for (const std::string& path : unlisted) {
        ++not_in_manifest;
        session_.log(fmt::format("Not in the manifest: {}", path), "error");
    }
    const std::optional<std::vector<std::string>> exported = exported_media_paths();
    if (!exported) return false;
    for (const std::string& path : *exported) {
        if (listed.contains(path)) continue;
        ++not_in_manifest;
        session_.log(fmt::format("Listed in catalog/media.csv but not in the manifest: {}", path),
                     "error");
    }
    if (exported->size() != entries->size()) {
        session_.log(fmt::format("catalog/{} names {} file(s), catalog/media.csv {}.",
                                 MANIFEST_NAME, entries->size(), exported->size()),
                     "error");
    }

    std::size_t missing = 0;
    std::size_t changed = 0;
    std::vector<const ManifestEntry*> lost;
    // Every master is read: hundreds of gigabytes take long enough to want a progress line.
    ProgressMeter progress(session_.progress_sink(), "Verifying",
                           static_cast<std::int64_t>(entries->size()));
    for (const ManifestEntry& entry : *entries) {
        if (stop_requested()) return false;
        const ProgressStep step(progress);
        const std::optional<fs::path> file = path_inside(session_.batch_path(), entry.path);
        std::error_code error;
        if (!file || !fs::is_regular_file(*file, error)) {
            ++missing;
            lost.push_back(&entry);
            continue;
        }
        const std::optional<std::string> hash = sha256_file(*file);
        if (!hash) {
            ++missing;
            session_.log(fmt::format("Unreadable: {}", entry.path), "error");
        } else if (*hash != entry.sha256) {
            ++changed;
            session_.log(fmt::format("Changed: {}", entry.path), "error");
        }
    }
    // A missing file may only have been renamed: its content under a name the manifest lacks.
    std::map<std::string, std::string> unlisted_by_hash;
    if (!lost.empty()) {
        for (const std::string& path : unlisted) {
            if (stop_requested()) return false;
            if (const std::optional<fs::path> file = path_inside(session_.batch_path(), path)) {
                if (const std::optional<std::string> hash = sha256_file(*file)) {
                    unlisted_by_hash.emplace(*hash, path);
                }
            }
        }
    }
    for (const ManifestEntry* entry : lost) {
        const auto found = unlisted_by_hash.find(entry->sha256);
        session_.log(found == unlisted_by_hash.end() ? fmt::format("Missing: {}", entry->path)
                                                     : fmt::format("Missing: {} \u2014 found as {}",
                                                                   entry->path, found->second),
                     "error");
    }
    const bool intact =
        missing == 0 && changed == 0 && not_in_manifest == 0 && exported->size() == entries->size();
    session_.log(fmt::format("Verified {} file(s) against catalog/{}: {} missing or unreadable, "
                             "{} changed, {} not in the manifest.",
                             entries->size(), MANIFEST_NAME, missing, changed, not_in_manifest),
                 intact ? "success" : "error");
    return intact;
}

}  // namespace tollbeck
