// File-system helpers shared by the services that move and write files: the scan, the
// assignment, the repair engine and its log, the reject action and the export. The renames and
// moves never replace an existing entry; only replace_file_atomically replaces a file, its own.
//
// The helpers that return an error code are noexcept and change nothing on failure; the writing
// helpers throw std::filesystem::filesystem_error naming the path and the errno text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tollbeck {

// Owns an open file descriptor and closes it on every way out; -1 is "no file". Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    // Closes now, ignoring a failure: for descriptors that were only read from.
    void reset() noexcept;
    // Closes now, so that a failure of the last write-back is seen rather than lost.
    [[nodiscard]] std::error_code try_close() noexcept;
    // As try_close, but a failure throws "cannot close file" naming `path`.
    void close(const std::filesystem::path& path);

private:
    int fd_ = -1;
};

// Removes a temporary file on every way out of a scope until dismiss() is called, once the file
// has been renamed or linked into place. A failing removal is ignored: the failure that left the
// scope early is the one to report.
class TempFileGuard {
public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void dismiss() noexcept { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

// Refusals of the helpers that keep every write inside the batch folder, as error codes whose
// message says what was refused.
enum class WriteRefusal {
    symbolic_link = 1,  // the entry to write, move or rename is a symbolic link
    not_a_folder,       // a folder to write into is some other kind of entry
    outside_batch,      // a stored path leads out of the batch folder
    hard_link,          // the file to write has other names, which may lie outside the batch
};
[[nodiscard]] std::error_code make_error_code(WriteRefusal refusal) noexcept;

// The error of errno after an open with O_NOFOLLOW: ELOOP, a link in the last place, comes back
// as WriteRefusal::symbolic_link.
[[nodiscard]] std::error_code no_follow_open_error() noexcept;

// WriteRefusal::hard_link when the open file has more than one name: a write through it would
// change a file that another name, perhaps outside the batch, also shows. Empty otherwise.
[[nodiscard]] std::error_code refuse_hard_linked(int fd) noexcept;

// Makes sure `folder` is a real folder, creating it (its parent must exist) when it is missing.
// A symbolic link, even one to a folder, is refused: whatever is written into the folder would
// land where the link points.
[[nodiscard]] std::error_code ensure_real_folder(const std::filesystem::path& folder) noexcept;

// The file `relative` names inside `base`, or empty when it could lead anywhere else: an absolute
// path, a ".." component, or a path that resolves (through links on the way) outside `base`. A
// path to an entry that does not exist is judged by its text alone.
[[nodiscard]] std::optional<std::filesystem::path> path_inside(
    const std::filesystem::path& base, const std::filesystem::path& relative);

// Throws std::filesystem::filesystem_error(what, path) with the error of errno as it is now.
[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path);

// Writes all of `bytes` at the descriptor's position, through short and interrupted writes.
// Throws "cannot write file" naming `path`.
void write_all(const FileDescriptor& fd, std::string_view bytes, const std::filesystem::path& path);

// Appends `bytes` as one record to a file that was `length_before` bytes long: a write cut short
// (a full disk, a size limit) is cut back to that length, so the file never holds half a record.
// Throws as write_all, or "cannot remove a half-written record from" naming `path`.
void append_whole_record(const FileDescriptor& fd, std::string_view bytes, off_t length_before,
                         const std::filesystem::path& path);

// Copies everything from `source`, read to its end, to `target`. Throws "cannot read file" naming
// `source_path` or "cannot write file" naming `target_path`.
void copy_contents(const FileDescriptor& source, const std::filesystem::path& source_path,
                   const FileDescriptor& target, const std::filesystem::path& target_path);

// Flushes the file to disk and closes it; throws "cannot flush file to disk" or "cannot close
// file" naming `path`.
void sync_and_close(FileDescriptor& fd, const std::filesystem::path& path);

// Flushes a folder, so that an entry created, renamed or linked in it survives a crash.
[[nodiscard]] std::error_code try_sync_folder(const std::filesystem::path& folder) noexcept;
// As try_sync_folder; throws "cannot open folder" or "cannot flush folder to disk".
void sync_folder(const std::filesystem::path& folder);

// The hidden name beside `file` under which a rewrite of the file is written before it takes the
// file's place: ".<name>.tmp" on the first attempt, ".<name>.<attempt>.tmp" when that is taken.
[[nodiscard]] std::filesystem::path hidden_temp_path(const std::filesystem::path& file,
                                                     int attempt);
// Whether a file name has the form of hidden_temp_path: such a file is what a rewrite interrupted
// by a crash leaves behind, never a file of its own.
[[nodiscard]] bool is_hidden_temp_name(const std::filesystem::path& name);

// The names of the form of hidden_temp_path directly in `folder`, sorted: what copies and
// rewrites interrupted by a crash left there. Empty when the folder is missing, unreadable or a
// link.
[[nodiscard]] std::vector<std::filesystem::path> hidden_temps_in(
    const std::filesystem::path& folder);

// Replaces the file `path` with `bytes` in one step: they are written to `<path>.tmp` beside it
// (created or truncated; a link of that name is not followed and makes the write fail), flushed
// to disk, renamed over `path`, and the folder is flushed. Until the rename `path` keeps its old
// content; on a failure before it the temporary file is removed. Throws on failure.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Renames a file or folder to `to` unless an entry of that name exists already; the check and
// the rename are one step (renameat2 with RENAME_NOREPLACE). Where the file system refuses that
// flag, a file is linked under the new name and its old name unlinked, which fails just as
// atomically on an existing name; a folder, or a file on a file system without hard links, is
// renamed after a check that the name is free. When `to` names the same entry as `from` under
// another spelling (a change of letter case on a file system that ignores case), the entry is
// renamed through a temporary name so that the new spelling shows.
//
// Expected failures (the name is taken, the source has gone, the name is too long, no
// permission) come back as the error code; nothing is thrown and nothing is changed then.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) noexcept;

// The fallback of rename_no_replace for files, usable on its own: link, then unlink.
[[nodiscard]] std::error_code link_rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) noexcept;

// The text for a failed rename, for log lines and notes: the reason and both names, e.g.
// "File exists: 'a.jpg' -> 'b.jpg'".
[[nodiscard]] std::string rename_error_text(std::error_code error,
                                            const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// The name to try on the given attempt when `name` may be taken: "scan.tif" first, then
// "scan (2).tif", "scan (3).tif", ... Earlier files of the same name are kept, never replaced.
[[nodiscard]] std::filesystem::path numbered_name(const std::filesystem::path& name, int attempt);

// Moves a file into `folder` (which must exist), keeping its name when it is free there and
// otherwise taking the first free numbered_name. Within one file system it is a rename that
// never replaces; across file systems the file is copied, with its permission bits and
// modification time, to a hidden temporary file in `folder` (hidden_temp_path), flushed to disk,
// renamed to its name without replacing anything, and only then is the original deleted. So a
// name in `folder` holds the whole file or does not exist, even if the program is killed during
// the copy; what a kill leaves is a hidden temporary beside the original, which stays. On failure
// nothing has changed: a partial copy is removed and the original stays.
struct MoveResult {
    std::error_code error{};              // empty on success
    std::filesystem::path destination{};  // where the file now is (on success)
};
[[nodiscard]] MoveResult move_file_no_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& folder) noexcept;

// The cross-file-system half of move_file_no_replace, usable on its own: copy to a hidden
// temporary beside `to`, flush, rename it to `to` (which must not exist), then delete `from`.
[[nodiscard]] std::error_code copy_then_delete_no_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) noexcept;

// The bytes of a whole file. Throws std::filesystem::filesystem_error when the file cannot be
// opened or read.
[[nodiscard]] std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tollbeck

template <>
struct std::is_error_code_enum<tollbeck::WriteRefusal> : std::true_type {};
