/*
 * Implements the file-system operations that move, rename and write files without replacing
 * existing entries, writing through links or leaving half-written files under a final name.
 * Renames try renameat2 with RENAME_NOREPLACE, then a link followed by an unlink, then a check
 * followed by a rename, and a rename that changes only the spelling goes through a temporary name.
 * Moves across file systems copy into a hidden temporary, flush it, rename it into place and only
 * then delete the source. FileDescriptor and TempFileGuard tie descriptors and temporary files to
 * scopes. The error-code helpers report through errno or the WriteRefusal category, and the
 * writing helpers throw filesystem_error.
 */
#include "core/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace tollbeck {
namespace {

// Shared by hidden_temp_path and is_hidden_temp_name, so the names written and the names
// recognised stay in step.
constexpr std::string_view HIDDEN_TEMP_SUFFIX = ".tmp";

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// RENAME_NOREPLACE makes the check for an existing target and the rename one kernel step; off
// Linux the function_not_supported code sends rename_once to its fallbacks.
std::error_code rename_flagged(const char* from, const char* to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
    return last_error();
#else
    (void)from;
    (void)to;
    return std::make_error_code(std::errc::function_not_supported);
#endif
}

// Leaves a window between the check and the rename; used only where the file system offers
// nothing atomic. Nothing else writes into a batch folder while the program works on it.
std::error_code check_then_rename(const char* from, const char* to) {
    struct stat st {};
    // lstat makes a dangling link at the target count as taken; any error other than ENOENT is
    // passed on rather than taken as a free name.
    if (::lstat(to, &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return last_error();
    if (std::rename(from, to) == 0) return {};
    return last_error();
}

std::error_code rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::error_code flagged = rename_flagged(from.c_str(), to.c_str());
    // Only the errors that mean the flag or the call is unsupported fall through; success, EEXIST
    // and all other failures are final here.
    if (flagged.value() != EINVAL && flagged.value() != ENOSYS &&
        flagged != std::errc::function_not_supported) {
        return flagged;
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return last_error();
    // Folders cannot be hard-linked, so they go straight to the check-then-rename.
    if (!S_ISDIR(st.st_mode)) {
        const std::error_code linked = link_rename_no_replace(from, to);
        // EPERM and EOPNOTSUPP: the file system has no hard links (FAT, some network shares).
        if (linked.value() != EPERM && linked.value() != EOPNOTSUPP) return linked;
    }
    return check_then_rename(from.c_str(), to.c_str());
}

// Whether the folder holds an entry spelt exactly `name`, byte for byte.
bool has_exact_entry(const std::filesystem::path& folder, const std::string& name) {
    const std::string dir = folder.empty() ? std::string(".") : folder.string();
    // closedir runs on every way out of the scan.
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) return true;  // cannot tell: assume the name is taken
    while (const dirent* entry = ::readdir(handle.get())) {
        // A byte comparison, unlike the file system's own lookup, which may match other spellings.
        if (name == entry->d_name) return true;
    }
    return false;
}

// `to` exists as another spelling of `from` itself: the same file, found under a name that the
// folder does not hold as such (a file system that ignores letter case, or normalises Unicode).
bool is_alias_of(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat a {};
    struct stat b {};
    // Both names must resolve to the same device and inode, and the target spelling must be absent
    // from the folder listing; e.g. renaming "a.jpg" to "A.jpg" on a case-ignoring volume passes
    // both tests.
    if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    return !has_exact_entry(to.parent_path(), to.filename().string());
}

std::error_code rename_through_temporary(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    // The process id and a process-wide counter keep concurrent and repeated renames from picking
    // the same temporary name; the leading dot hides it.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temporary =
        from.parent_path() / (".tollbeck-rename-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)));
    // Both steps go through rename_once, so neither replaces an existing entry through the flagged
    // rename or the link.
    if (const std::error_code first = rename_once(from, temporary)) return first;
    if (const std::error_code second = rename_once(temporary, to)) {
        // Put the entry back under its old name; the failure of the rename is what counts.
        (void)rename_once(temporary, from);
        return second;
    }
    return {};
}

// Copies into the new file `target`, already created; the caller removes it on failure.
std::error_code copy_into_new_file(const std::filesystem::path& from, const FileDescriptor& target,
                                   const std::filesystem::path& to) {
    // The mode and times are read from the open source descriptor, so they belong to the bytes
    // that are copied.
    const FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.is_open()) return last_error();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return last_error();
    try {
        // The catches turn the throwing copy into an error code, which keeps the noexcept callers
        // from throwing.
        copy_contents(source, from, target, to);
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    // The mode bits are applied after the data, then the access and modification times, then an
    // fsync, so the copy is complete on disk before the caller renames it.
    if (::fchmod(target.get(), st.st_mode & 07777) != 0) return last_error();
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    if (::futimens(target.get(), times.data()) != 0) return last_error();
    if (::fsync(target.get()) != 0) return last_error();
    return {};
}

// The error category of WriteRefusal codes; a value outside the enum reads as "refused".
class WriteRefusalCategory : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "tollbeck.write"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<WriteRefusal>(value)) {
            case WriteRefusal::symbolic_link:
                return "is a symbolic link, which is never followed for writing";
            case WriteRefusal::not_a_folder:
                return "is not a folder";
            case WriteRefusal::outside_batch:
                return "lies outside the batch folder";
            case WriteRefusal::hard_link:
                return "has other names (hard links), so it is never written to";
        }
        return "refused";
    }
};

// Whether the lexical path climbs out of where it starts or starts at the root.
bool leaves_its_base(const std::filesystem::path& relative) {
    // An empty, absolute or root-named path is refused outright, and so is any ".." component,
    // e.g. "a/../b", even where it would stay inside.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return true;
    return std::any_of(relative.begin(), relative.end(),
                       [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

std::error_code make_error_code(WriteRefusal refusal) noexcept {
    // A function-local static: one category object for every code, so codes from separate calls
    // compare equal.
    static const WriteRefusalCategory category;
    return {static_cast<int>(refusal), category};
}

std::error_code no_follow_open_error() noexcept {
    // errno must be read before any other call; ELOOP is what open with O_NOFOLLOW sets for a link
    // in the last component.
    if (errno == ELOOP) return WriteRefusal::symbolic_link;
    return last_error();
}

std::error_code refuse_hard_linked(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    // Only regular files are refused: a folder's link count includes its subfolders and says
    // nothing of other names.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return WriteRefusal::hard_link;
    return {};
}

std::error_code ensure_real_folder(const std::filesystem::path& folder) noexcept {
    // EEXIST is accepted so that an existing entry of any kind reaches the lstat checks, which
    // reject links and entries that are not folders.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return last_error();
    if (S_ISLNK(st.st_mode)) return WriteRefusal::symbolic_link;
    if (!S_ISDIR(st.st_mode)) return WriteRefusal::not_a_folder;
    return {};
}

std::optional<std::filesystem::path> path_inside(const std::filesystem::path& base,
                                                 const std::filesystem::path& relative) {
    if (leaves_its_base(relative)) return std::nullopt;
    const std::filesystem::path path = base / relative;
    std::error_code error;
    // The canonical forms resolve links and dots, so a link inside the batch that points out of it
    // is caught.
    const std::filesystem::path real_base = std::filesystem::canonical(base, error);
    if (error) return std::nullopt;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) return path;  // nothing there: the text alone stays inside
    // The canonical base must be a component-wise prefix of the canonical target; e.g. base /b
    // against /bc/x differs at its second component and is refused, while /b/x passes.
    const auto [base_end, real_it] =
        std::mismatch(real_base.begin(), real_base.end(), real.begin(), real.end());
    if (base_end != real_base.end()) return std::nullopt;
    return path;
}

void throw_errno(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, last_error());
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // A self-move does nothing; otherwise the current descriptor is closed before the other is
    // taken.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileDescriptor::reset() noexcept {
    // exchange clears fd_ before the close, so a second reset does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code FileDescriptor::try_close() noexcept {
    // The descriptor is gone after close() even when it fails; it must not be closed twice.
    if (::close(std::exchange(fd_, -1)) != 0) return last_error();
    return {};
}

void FileDescriptor::close(const std::filesystem::path& path) {
    if (const std::error_code error = try_close()) {
        throw std::filesystem::filesystem_error("cannot close file", path, error);
    }
}

TempFileGuard::~TempFileGuard() {
    // dismiss clears armed_ once the temporary has its final name, so the guard leaves it alone.
    if (armed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void write_all(const FileDescriptor& fd, std::string_view bytes,
               const std::filesystem::path& path) {
    while (!bytes.empty()) {
        // A short write returns fewer bytes than asked and the loop goes on with the rest; EINTR
        // retries the same write.
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write file", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_whole_record(const FileDescriptor& fd, std::string_view bytes, off_t length_before,
                         const std::filesystem::path& path) {
    try {
        write_all(fd, bytes, path);
    } catch (const std::filesystem::filesystem_error&) {
        // Truncating back to the length before the write keeps the file at whole records; the
        // original write error is rethrown unless the truncation itself fails.
        if (::ftruncate(fd.get(), length_before) != 0) {
            throw_errno("cannot remove a half-written record from", path);
        }
        throw;
    }
}

void copy_contents(const FileDescriptor& source, const std::filesystem::path& source_path,
                   const FileDescriptor& target, const std::filesystem::path& target_path) {
    // Large enough that copying a master of some hundred megabytes costs few system calls.
    constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;
    // A heap buffer, since a megabyte is a large share of a thread's stack.
    const std::unique_ptr<char[]> buffer(new char[BUFFER_BYTES]);
    while (true) {
        const ssize_t n = ::read(source.get(), buffer.get(), BUFFER_BYTES);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read file", source_path);
        }
        // Zero from read is the end of the file, the only normal way out.
        if (n == 0) return;
        write_all(target, std::string_view(buffer.get(), static_cast<std::size_t>(n)), target_path);
    }
}

void sync_and_close(FileDescriptor& fd, const std::filesystem::path& path) {
    // fsync comes before the close so that a failed write-back shows before the descriptor is
    // gone.
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush file to disk", path);
    fd.close(path);
}

std::error_code try_sync_folder(const std::filesystem::path& folder) noexcept {
    // A read-only open with O_DIRECTORY gives a descriptor that fsync accepts for a folder; a
    // failed open and a failed fsync both return errno.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open() || ::fsync(fd.get()) != 0) return last_error();
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) throw_errno("cannot open folder", folder);
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush folder to disk", folder);
    fd.close(folder);
}

// Example: "scan.tif" gives ".scan.tif.tmp" on attempt 1 and ".scan.tif.3.tmp" on attempt 3.
std::filesystem::path hidden_temp_path(const std::filesystem::path& file, int attempt) {
    std::string name = "." + file.filename().string();
    if (attempt > 1) name += "." + std::to_string(attempt);
    name += HIDDEN_TEMP_SUFFIX;
    return file.parent_path() / name;
}

bool is_hidden_temp_name(const std::filesystem::path& name) {
    const std::string text = name.filename().string();
    // More than the dot and the suffix is required, so ".tmp" and "..tmp" alone do not count.
    return text.size() > HIDDEN_TEMP_SUFFIX.size() + 1 && text.front() == '.' &&
           text.ends_with(HIDDEN_TEMP_SUFFIX);
}

std::vector<std::filesystem::path> hidden_temps_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> temps;
    std::error_code error;
    // A link as the folder yields nothing; a listing error ends the loop with what was gathered so
    // far.
    if (std::filesystem::is_symlink(folder, error)) return temps;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (is_hidden_temp_name(it->path().filename())) temps.push_back(it->path().filename());
    }
    // Sorted, so callers see the same order whatever order the directory lists.
    std::sort(temps.begin(), temps.end());
    return temps;
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp_path = path;
    tmp_path += ".tmp";
    // Created anew, never through a link nor into a file that has other names: a leftover of a
    // killed rewrite is removed first (only a plain file of one name; anything else stays and
    // makes the write fail).
    struct stat st {};
    if (::lstat(tmp_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        ::unlink(tmp_path.c_str());
    }
    FileDescriptor fd(
        ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.is_open()) throw_errno("cannot create temporary file", tmp_path);
    TempFileGuard guard(tmp_path);
    write_all(fd, bytes, tmp_path);
    sync_and_close(fd, tmp_path);
    // The rename replaces `path` in one step; the folder is flushed afterwards so that the new
    // entry survives a crash.
    std::filesystem::rename(tmp_path, path);
    // Dismissed only after the rename, when nothing remains under tmp_path for the guard to
    // remove.
    guard.dismiss();
    sync_folder(path.parent_path());
}

std::filesystem::path numbered_name(const std::filesystem::path& name, int attempt) {
    // Attempt 1 or below gives the name unchanged.
    if (attempt <= 1) return name;
    // stem and extension split at the last dot: "a.b.tif" on attempt 2 gives "a.b (2).tif".
    std::filesystem::path candidate = name.stem();
    candidate += " (" + std::to_string(attempt) + ")";
    candidate += name.extension();
    return candidate;
}

std::error_code copy_then_delete_no_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) noexcept {
    // Enough for the leftovers of many killed moves of one name.
    constexpr int MAX_TEMP_ATTEMPTS = 1000;
    try {
        // The copy takes its final name only once it is whole: a kill during the copy leaves a
        // hidden temporary, never a truncated file under the name, and the original stays.
        FileDescriptor target;
        std::filesystem::path temp;
        // Each EEXIST from the exclusive open moves to the next numbered temporary, up to
        // MAX_TEMP_ATTEMPTS; any other error stops at once.
        for (int attempt = 1; !target.is_open(); ++attempt) {
            temp = hidden_temp_path(to, attempt);
            target = FileDescriptor(
                ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!target.is_open() && (errno != EEXIST || attempt >= MAX_TEMP_ATTEMPTS)) {
                return last_error();
            }
        }
        // Copy, close and rename run in order, each only when the one before succeeded; the close
        // is checked because a deferred write error can show there.
        std::error_code error = copy_into_new_file(from, target, temp);
        if (!error) error = target.try_close();
        if (!error) error = rename_no_replace(temp, to);
        if (error) {
            (void)::unlink(temp.c_str());  // the original still holds the file
            return error;
        }
        // The folder is flushed before the source is unlinked, so the new name is on disk while
        // the original still exists.
        error = try_sync_folder(to.parent_path());
        if (!error && ::unlink(from.c_str()) != 0) error = last_error();
        if (error) (void)::unlink(to.c_str());  // the original still holds the file
        return error;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

MoveResult move_file_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& folder) noexcept {
    // Enough for any real clash; a folder that full points to a fault, not a delivery.
    constexpr int MAX_ATTEMPTS = 10000;
    try {
        const std::filesystem::path name = from.filename();
        // Each attempt tries the next numbered name; only a taken name moves on, and any other
        // failure ends the move at once.
        for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
            const std::filesystem::path to = folder / numbered_name(name, attempt);
            std::error_code error = rename_no_replace(from, to);
            // EXDEV means the folder lies on another file system, where rename cannot work, so the
            // copy is made under the same name.
            if (error.value() == EXDEV) error = copy_then_delete_no_replace(from, to);
            if (!error) return {{}, to};
            if (error != std::errc::file_exists) return {error, {}};
        }
        // All the numbered names were taken: reported as file_exists.
        return {std::make_error_code(std::errc::file_exists), {}};
    } catch (const std::bad_alloc&) {
        return {std::make_error_code(std::errc::not_enough_memory), {}};
    }
}

std::error_code link_rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) noexcept {
    // linkat with flags 0 does not follow a link at `from`, and it fails with EEXIST when `to`
    // exists, which keeps the rule against replacing.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) {
        const std::error_code error = last_error();
        (void)::unlink(to.c_str());  // the old name still holds the file
        return error;
    }
    return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept {
    try {
        // Identical paths need nothing; other pairs go through rename_once, and EEXIST on a mere
        // respelling takes the route through a temporary name.
        if (from == to) return {};
        const std::error_code error = rename_once(from, to);
        if (error == std::errc::file_exists && is_alias_of(from, to)) {
            return rename_through_temporary(from, to);
        }
        return error;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::string rename_error_text(std::error_code error, const std::filesystem::path& from,
                              const std::filesystem::path& to) {
    // Only the file names appear, not their folders.
    return error.message() + ": '" + from.filename().string() + "' -> '" + to.filename().string() +
           "'";
}

std::string read_file_bytes(const std::filesystem::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) throw_errno("cannot open file for reading", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", path);
    std::string bytes;
    // The size from fstat only sizes the reservation; reading goes on to the end of the file, so a
    // file that changes size meanwhile is read as far as it reaches.
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read file", path);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace tollbeck
