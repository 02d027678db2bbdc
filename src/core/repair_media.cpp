/*
 * Appends rows to the repair and reject log and counts them, working directly on POSIX
 * descriptors. An append checks whether the log exists, brings an older header up to date through
 * a temporary file that is synced and then renamed over the log, and opens the log for appending.
 * It then builds the header or a missing line break plus the row in one buffer and writes it in
 * one go. Closing is explicit so that a close error still reaches the catch, which turns any
 * failure into returned text. Counting finds the action column by its header name.
 */
#include "core/repair_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/csv.h"

namespace tollbeck {
namespace fs = std::filesystem;

namespace {

// errno is read when the exception is built, so this must be called straight after the failing
// call, before anything else can change errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Owns one raw descriptor and closes it once, either through close() or the destructor; copying is
// deleted so two owners can never close the same number. A negative value from a failed open is
// kept but never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

    // Closes now, so that a failure of the last flush is reported rather than lost.
    void close(const fs::path& path) {
        // Taking the descriptor out before closing keeps the destructor from closing it again when
        // ::close fails and throws.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw_errno("cannot close file", path);
    }

private:
    int fd_;
};

// A single write may take fewer bytes than asked, so the loop drops the n bytes written and
// retries the rest; an interrupted call retries the same bytes.
void write_all(const FileDescriptor& fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write file", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A log last saved by another program may lack its final line break; a row appended straight
// after it would merge into that program's last record.
bool ends_with_line_break(const FileDescriptor& fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", path);
    if (st.st_size == 0) return true;
    char last = 0;
    // pread reads the last byte at offset size - 1 without moving the file offset; with O_APPEND
    // every later write still goes to the end. A trailing '\r' also counts as a line end.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) throw_errno("cannot read file", path);
    return last == '\n' || last == '\r';
}

// Removes a temporary file on every way out except a completed rename.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (armed_) {
            std::error_code ignored;  // the failure that brought us here is the one to report
            fs::remove(path_, ignored);
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void dismiss() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

CsvRecord current_header() { return {REPAIR_REJECT_COLUMNS.begin(), REPAIR_REJECT_COLUMNS.end()}; }

// Position of the first column named `name`; for example "Repair_Action" in the header
// MediaFolder,Filename,Repair_Issues,Repair_Action gives 3.
std::optional<std::size_t> column_index(const CsvRecord& header, std::string_view name) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) return std::nullopt;
    return static_cast<std::size_t>(it - header.begin());
}

// Joins with "|" and no leading or trailing separator: {"A", "B"} becomes "A|B", and no codes give
// an empty field.
std::string join_codes(const std::vector<std::string>& issues) {
    std::string joined;
    for (const auto& issue : issues) {
        if (!joined.empty()) joined += REPAIR_REJECT_ISSUE_SEP;
        joined += issue;
    }
    return joined;
}

// Writes the whole file, flushed to disk before returning, so that a rename can publish it.
void write_file_synced(const fs::path& path, std::string_view bytes, TempFileGuard& guard) {
    // O_TRUNC overwrites a temporary file left behind by an earlier failed run instead of
    // appending to it.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        guard.dismiss();  // whatever is in the way is not ours to remove
        throw_errno("cannot create file", path);
    }
    write_all(fd, bytes, path);
    // Syncing before the caller's rename means that after a crash the log name never points at a
    // file whose data did not reach the disk.
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush file to disk", path);
    fd.close(path);
}

}  // namespace

void migrate_repair_reject_header(const fs::path& csv_path) {
    const std::string text = read_file_bytes(csv_path);
    CsvReader reader(text);
    CsvRecord old_header;
    reader.next(old_header);
    const CsvRecord header = current_header();
    // Only the header is parsed on the common path, where the log is already current.
    if (old_header == header) return;

    // sources[i] is the old position of current column i, or none. For an old header
    // Filename,MediaFolder,Repair_Action it comes out as {1, 0, none, 2, none}.
    std::array<std::optional<std::size_t>, REPAIR_REJECT_COLUMNS.size()> sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        sources[i] = column_index(old_header, REPAIR_REJECT_COLUMNS[i]);
    }
    std::string bytes;
    append_csv_record(bytes, header);
    CsvRecord row(sources.size());
    for (CsvRecord record; reader.next(record);) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& source = sources[i];
            // Short records give empty fields. Because the current column names differ from each
            // other, each source index is distinct, so no value is moved out twice.
            row[i] = source && *source < record.size() ? std::move(record[*source]) : std::string();
        }
        append_csv_record(bytes, row);
    }

    // The temporary file sits beside the log, so the rename stays within one directory and
    // replaces the log in one step.
    fs::path tmp_path = csv_path;
    tmp_path += ".tmp";
    TempFileGuard guard(tmp_path);
    write_file_synced(tmp_path, bytes, guard);
    fs::rename(tmp_path, csv_path);
    // Dismissed only after the rename: if fs::rename throws, the guard still removes the temporary
    // file.
    guard.dismiss();
}

std::string append_repair_reject_csv(std::optional<fs::path> catalog_path, const fs::path& filepath,
                                     const std::vector<std::string>& issues,
                                     std::string_view action,
                                     std::optional<std::string_view> format_issues) {
    if (!catalog_path) return {};
    try {
        const fs::path csv_path = *catalog_path / REPAIR_REJECT_CSV_NAME;
        // Existence is checked before the open, because O_CREAT would create the file and hide
        // whether a header is needed.
        const bool existed = fs::exists(csv_path);
        // Migration runs before the open; a descriptor opened earlier would still point at the
        // file that the rename replaces.
        if (existed) migrate_repair_reject_header(csv_path);

        // O_RDWR rather than write-only, because ends_with_line_break reads the last byte through
        // this descriptor.
        FileDescriptor fd(::open(csv_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (fd.get() < 0) throw_errno("cannot open file for appending", csv_path);
        std::string bytes;
        if (!existed) {
            append_csv_record(bytes, current_header());
        } else if (!ends_with_line_break(fd, csv_path)) {
            bytes += "\r\n";
        }
        // For example "/batch/media/F01/a.tif" gives the fields "F01" and "a.tif".
        append_csv_record(bytes, {
                                     filepath.parent_path().filename().string(),
                                     filepath.filename().string(),
                                     join_codes(issues),
                                     std::string(action),
                                     std::string(format_issues.value_or("")),
                                 });
        // One write, so the header and the row, or the row and its leading line break, land
        // together.
        write_all(fd, bytes, csv_path);
        fd.close(csv_path);
        return {};
    } catch (const std::exception& e) {
        return std::string(" [repair_reject.csv write failed: ") + e.what() + "]";
    }
}

std::pair<std::int64_t, std::int64_t> count_repair_reject_actions(const fs::path& csv_path) {
    if (!fs::exists(csv_path)) return {0, 0};
    const std::string text = read_file_bytes(csv_path);
    CsvReader reader(text);
    CsvRecord record;
    if (!reader.next(record)) return {0, 0};
    // Column 3 is Repair_Action. It is looked up by name, so a log with an older column order is
    // still counted correctly.
    const auto action_column = column_index(record, REPAIR_REJECT_COLUMNS[3]);
    if (!action_column) return {0, 0};

    std::int64_t rejected = 0;
    std::int64_t repaired = 0;
    while (reader.next(record)) {
        if (*action_column >= record.size()) continue;
        const std::string& action = record[*action_column];
        // For example "Rejected" counts as rejected, "Repaired: rotate" counts as repaired, and
        // "Refused" counts as neither.
        if (action == REPAIR_REJECT_ACTION_REJECTED) {
            ++rejected;
        } else if (action.starts_with(REPAIR_REJECT_ACTION_REPAIRED_PREFIX)) {
            ++repaired;
        }
    }
    return {rejected, repaired};
}

}  // namespace tollbeck
