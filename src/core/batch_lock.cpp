#include "core/batch_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace tollbeck {
namespace {

std::filesystem::filesystem_error system_failure(const std::string& what,
                                                 const std::filesystem::path& path) {
    return {what, path, std::error_code(errno, std::generic_category())};
}

// The holder's record: the program name, a space and the process id, on one line.
BatchLockHolder parse_holder(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    BatchLockHolder holder;
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos) {
        holder.program = std::string(text);
        return holder;
    }
    const std::string_view digits = text.substr(space + 1);
    std::int64_t pid = 0;
    bool numeric = !digits.empty();
    for (const char c : digits) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) {
            numeric = false;
            break;
        }
        pid = pid * 10 + (c - '0');
    }
    if (numeric) {
        holder.program = std::string(text.substr(0, space));
        holder.pid = pid;
    } else {
        holder.program = std::string(text);
    }
    return holder;
}

BatchLockHolder read_holder(int fd) {
    std::string text;
    char buffer[256];
    off_t offset = 0;
    // The record is one short line; a larger file is not ours to trust in full.
    while (text.size() < 1024) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return parse_holder(text);
}

}  // namespace

std::string describe_holder(const BatchLockHolder& holder) {
    const std::string program = holder.program.empty() ? "another program" : holder.program;
    if (!holder.pid) return program;
    return fmt::format("{} (process {})", program, *holder.pid);
}

std::string batch_in_use_message(const BatchLockHolder& holder) {
    return fmt::format("Batch is already open in {} \u2014 cannot open batch.",
                       describe_holder(holder));
}

BatchLock::~BatchLock() { release(); }

BatchLock::BatchLock(BatchLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      catalog_fd_(std::exchange(other.catalog_fd_, -1)),
      media_fd_(std::exchange(other.media_fd_, -1)) {}

BatchLock& BatchLock::operator=(BatchLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        catalog_fd_ = std::exchange(other.catalog_fd_, -1);
        media_fd_ = std::exchange(other.media_fd_, -1);
    }
    return *this;
}

namespace {

// Takes the lock of the folder itself: a folder that holds files cannot be deleted, and a second
// path to it (a link, a bind mount) reaches the same folder and so the same lock. Returns the
// descriptor, -1 when another opener holds it; other failures throw.
int lock_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw system_failure("cannot open folder to lock it", folder);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return -1;
        errno = error;
        throw system_failure("cannot lock folder", folder);
    }
    return fd;
}

bool same_file(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::optional<BatchLockHolder> BatchLock::acquire(const std::filesystem::path& catalog_path,
                                                  const std::string& program) {
    release();
    const std::filesystem::path path = catalog_path / BATCH_LOCK_FILE_NAME;
    int fd = -1;
    // The file may be removed or replaced between the open and the lock; a lock on a file that
    // no longer has the name keeps nobody out, so the opening is tried again.
    for (int attempt = 0;; ++attempt) {
        // No O_TRUNC: a refused opener must leave the holder's record as it is.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw system_failure("cannot open the batch lock file", path);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                BatchLockHolder holder = read_holder(fd);
                ::close(fd);
                return holder;
            }
            ::close(fd);
            errno = error;
            throw system_failure("cannot lock the batch", path);
        }
        if (same_file(fd, path)) break;
        ::close(fd);
        if (attempt == 100) {
            errno = EAGAIN;
            throw system_failure("the batch lock file keeps changing", path);
        }
    }
    fd_ = fd;
    // The lock file can be deleted while held; the folders cannot be while they hold files.
    // Deleting batch.lock thus lets a second opener take the file but not the catalog folder.
    catalog_fd_ = lock_folder(catalog_path);
    if (catalog_fd_ < 0) {
        release();
        return BatchLockHolder{};
    }
    // Two batches that reach one media folder (through a link or a bind mount) would rename and
    // move the same files.
    const std::filesystem::path media = catalog_path.parent_path() / "media";
    struct stat st {};
    if (::lstat(media.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        media_fd_ = lock_folder(media);
        if (media_fd_ < 0) {
            release();
            return BatchLockHolder{"another batch sharing this media folder", std::nullopt};
        }
    }
    // Written over the previous record, then cut to length, so that a reader never sees an
    // empty file while a holder is recording itself.
    const std::string record = fmt::format("{} {}\n", program, static_cast<long long>(::getpid()));
    // The record only names the holder; the lock is what keeps a second writer out, so a record
    // that cannot be written (a full disk) does not stop the opening.
    if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
        // Left longer, the record still starts with this holder's line.
        const bool cut = ::ftruncate(fd, static_cast<off_t>(record.size())) == 0;
        (void)cut;
    }
    return std::nullopt;
}

void BatchLock::release() {
    // Closing the only descriptor of an open file drops its flock.
    for (int* fd : {&media_fd_, &catalog_fd_, &fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::string current_program_name() { return program_invocation_short_name; }

}  // namespace tollbeck
