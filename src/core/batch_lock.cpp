#include "core/batch_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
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

BatchLock::BatchLock(BatchLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BatchLock& BatchLock::operator=(BatchLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<BatchLockHolder> BatchLock::acquire(const std::filesystem::path& catalog_path,
                                                  const std::string& program) {
    release();
    const std::filesystem::path path = catalog_path / BATCH_LOCK_FILE_NAME;
    // No O_TRUNC: a refused opener must leave the holder's record as it is.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    fd_ = fd;
    return std::nullopt;
}

void BatchLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor of the open file drops the flock
        fd_ = -1;
    }
}

std::string current_program_name() { return program_invocation_short_name; }

}  // namespace tollbeck
