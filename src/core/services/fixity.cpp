#include "core/services/fixity.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/fs_util.h"
#include "core/services/export.h"
#include "core/session.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// A stored path as the export writes it: media.csv gives a path stored with backslashes (by an
// earlier version on another system) with forward slashes too.
std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

struct ScreenedHash {
    std::optional<std::string> sha256;  // the hash screening took, while it still holds
    bool changed = false;               // the file is not the one screening saw
};

ScreenedHash screened_hash(BatchDB& db, const std::string& key, const FileStamp* stamp) {
    const std::optional<RowMap> row = db.get_file_cache(key);
    if (!row) return {};
    if (!stamp || row->get_int("file_size_bytes") != stamp->size_bytes ||
        row->get_int("mtime_ns") != stamp->mtime_ns) {
        return {std::nullopt, true};
    }
    std::optional<std::string> hash = row->get_text("sha256");
    if (hash && !is_sha256_text(*hash)) hash.reset();
    return {hash, false};
}

}  // namespace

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
    for (const RowMap& row : db.media_for_export()) {
        const std::string key = row.get_text("filepath").value_or("");
        const std::string relative = forward_slashes(key);
        const std::optional<fs::path> file = path_inside(session_.batch_path(), relative);
        FileStamp before{};
        bool stamped = false;
        if (file) {
            if (const std::optional<FileStamp> found = file_stamp(*file)) {
                before = *found;
                stamped = true;
            }
        }
        const ScreenedHash screened = screened_hash(db, key, stamped ? &before : nullptr);
        std::optional<std::string> hash = screened.sha256;
        if (!hash && stamped) {
            hash = sha256_file(*file);
            // A file written to while it was read has no one hash.
            const std::optional<FileStamp> after = file_stamp(*file);
            if (hash && after != before) {
                hash.reset();
            }
            if (hash && screened.changed) {
                session_.log(
                    fmt::format("{} changed since it was screened — hashed again.", relative),
                    "warning");
            }
        }
        if (!hash) {
            session_.log(fmt::format("Cannot read {} for the checksum manifest — "
                                     "export stopped, nothing written.",
                                     relative),
                         "error");
            return std::nullopt;
        }
        lines.emplace_back(relative, std::move(*hash));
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
    std::size_t missing = 0;
    std::size_t changed = 0;
    for (const ManifestEntry& entry : *entries) {
        const std::optional<fs::path> file = path_inside(session_.batch_path(), entry.path);
        std::error_code error;
        if (!file || !fs::is_regular_file(*file, error)) {
            ++missing;
            session_.log(fmt::format("Missing: {}", entry.path), "error");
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
    const bool intact = missing == 0 && changed == 0;
    session_.log(fmt::format("Verified {} file(s) against catalog/{}: {} missing or unreadable, "
                             "{} changed.",
                             entries->size(), MANIFEST_NAME, missing, changed),
                 intact ? "success" : "error");
    return intact;
}

}  // namespace tollbeck
