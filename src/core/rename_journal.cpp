#include "core/rename_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/csv.h"
#include "core/fs_util.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

const CsvRecord& journal_header() {
    static const CsvRecord header{"time", "old_path", "new_path", "operation", "sha256"};
    return header;
}

std::string last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path a file at `path` has after `record`, or empty when the record did not touch it.
std::optional<std::string> path_after(const RenameRecord& record, const std::string& path) {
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
        return error.what();
    }
}

std::vector<RenameRecord> read_rename_journal(const fs::path& catalog) {
    const fs::path journal = catalog / RENAME_JOURNAL_NAME;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(journal, ec))) return {};
    std::vector<RenameRecord> records;
    bool header = true;
    for (CsvRecord& fields : read_csv_file(journal)) {
        if (std::exchange(header, false) && fields == journal_header()) continue;
        if (fields.size() < 4) continue;
        fields.resize(5);
        records.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                           std::move(fields[3]), std::move(fields[4])});
    }
    return records;
}

std::vector<RenameRecord> rename_history(const std::vector<RenameRecord>& journal,
                                         std::string_view path) {
    // First the file's path after the last record, found from a name it has or had.
    std::optional<std::string> current;
    std::size_t from = journal.size();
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

}  // namespace tollbeck
