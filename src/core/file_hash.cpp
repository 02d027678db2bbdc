/*
 * Fingerprints files for change detection and checksums. file_stamp gives a cheap size and
 * modification time; sha256_file and sha256_text hash a file's contents or a byte string, each
 * through one OpenSSL context made by new_sha256 and turned into lowercase hex by finish_hex, the
 * form is_sha256_text accepts. File failures give nullopt, while OpenSSL failures throw.
 */
#include "core/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/fs_util.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_sha256() {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A context that cannot be made or started throws; the unique_ptr frees the context on every
    // path.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL cannot start a SHA-256 digest");
    }
    return context;
}

std::string finish_hex(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
        throw std::runtime_error("OpenSSL cannot finish a SHA-256 digest");
    }
    static constexpr std::string_view HEX = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two lowercase hex digits, high nibble first: 0xab gives "ab",
        // so SHA-256's 32 bytes give 64 characters.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const fs::file_time_type mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // Converting to the system clock makes the count nanoseconds since the Unix epoch.
    const auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
    return FileStamp{
        static_cast<std::int64_t>(size),
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count(),
    };
}

std::optional<std::string> sha256_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by child processes started later.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return std::nullopt;
    // The file has usually just been read by its decoder and sits in the page cache; large reads
    // keep the system calls few next to the digest's own work.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const DigestContext context = new_sha256();
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        // A read interrupted by a signal is retried; any other error gives nullopt rather than a
        // digest of part of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            throw std::runtime_error("OpenSSL cannot update a SHA-256 digest");
        }
    }
    return finish_hex(context.get());
}

std::string sha256_text(std::string_view bytes) {
    const DigestContext context = new_sha256();
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("OpenSSL cannot update a SHA-256 digest");
    }
    return finish_hex(context.get());
}

bool is_sha256_text(std::string_view text) {
    // Only the exact form finish_hex writes passes: 64 lowercase hex digits, so uppercase hex is
    // rejected.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace tollbeck
