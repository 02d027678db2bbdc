#include "core/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace tollbeck {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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
    if (::lstat(to, &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return last_error();
    if (std::rename(from, to) == 0) return {};
    return last_error();
}

std::error_code rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::error_code flagged = rename_flagged(from.c_str(), to.c_str());
    if (flagged.value() != EINVAL && flagged.value() != ENOSYS &&
        flagged != std::errc::function_not_supported) {
        return flagged;
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return last_error();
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
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) return true;  // cannot tell: assume the name is taken
    while (const dirent* entry = ::readdir(handle.get())) {
        if (name == entry->d_name) return true;
    }
    return false;
}

// `to` exists as another spelling of `from` itself: the same file, found under a name that the
// folder does not hold as such (a file system that ignores letter case, or normalises Unicode).
bool is_alias_of(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat a {};
    struct stat b {};
    if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    return !has_exact_entry(to.parent_path(), to.filename().string());
}

std::error_code rename_through_temporary(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temporary =
        from.parent_path() / (".tollbeck-rename-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)));
    if (const std::error_code first = rename_once(from, temporary)) return first;
    if (const std::error_code second = rename_once(temporary, to)) {
        // Put the entry back under its old name; the failure of the rename is what counts.
        (void)rename_once(temporary, from);
        return second;
    }
    return {};
}

// Closes the descriptor it owns; -1 is "no file".
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool close_checked() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::error_code copy_bytes(int source, int target) {
    std::array<char, 1 << 16> buffer{};
    while (true) {
        const ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(target, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            written += w;
        }
    }
}

std::error_code sync_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return last_error();
    return {};
}

// Copies into the new file `to`, already created; the caller removes it on failure.
std::error_code copy_into_new_file(const std::filesystem::path& from, int target) {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return last_error();
    if (const std::error_code copied = copy_bytes(source.get(), target)) return copied;
    if (::fchmod(target, st.st_mode & 07777) != 0) return last_error();
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    if (::futimens(target, times.data()) != 0) return last_error();
    if (::fsync(target) != 0) return last_error();
    return {};
}

}  // namespace

std::filesystem::path numbered_name(const std::filesystem::path& name, int attempt) {
    if (attempt <= 1) return name;
    std::filesystem::path candidate = name.stem();
    candidate += " (" + std::to_string(attempt) + ")";
    candidate += name.extension();
    return candidate;
}

std::error_code copy_then_delete_no_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) noexcept {
    try {
        Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (target.get() < 0) return last_error();
        std::error_code error = copy_into_new_file(from, target.get());
        if (!error && !target.close_checked()) error = last_error();
        if (!error) error = sync_folder(to.parent_path());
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
        for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
            const std::filesystem::path to = folder / numbered_name(name, attempt);
            std::error_code error = rename_no_replace(from, to);
            if (error.value() == EXDEV) error = copy_then_delete_no_replace(from, to);
            if (!error) return {{}, to};
            if (error != std::errc::file_exists) return {error, {}};
        }
        return {std::make_error_code(std::errc::file_exists), {}};
    } catch (const std::bad_alloc&) {
        return {std::make_error_code(std::errc::not_enough_memory), {}};
    }
}

std::error_code link_rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) noexcept {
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
    return error.message() + ": '" + from.filename().string() + "' -> '" + to.filename().string() +
           "'";
}

}  // namespace tollbeck
