/*
 * Opens the file read-only in the constructor and records its size. When a mapping is asked for
 * and the file is not empty, it also maps the file privately. A failed open leaves fd_ negative
 * with error_ set, while a failed fstat or mmap leaves the object open but unmapped and error_
 * empty. open() gives `this` to libtiff as the client handle, and the static callbacks turn it
 * back through self() to reach fd_, base_ and size_. Writes are refused and close and unmap do
 * nothing, so only the destructor releases the mapping and the descriptor.
 */
#include "core/imaging/tiff_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tollbeck {

TiffFileSource::TiffFileSource(const std::filesystem::path& path, Mapping mapping)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
        error_ = std::generic_category().message(errno);
        return;
    }
    struct stat status {};
    // A failed fstat leaves size_ at 0, so size() reports an empty file and no mapping is tried.
    if (::fstat(fd_, &status) != 0) return;
    size_ = static_cast<std::size_t>(status.st_size);
    if (mapping == Mapping::Off || size_ == 0) return;
    void* base = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (base != MAP_FAILED) base_ = base;
}

TiffFileSource::~TiffFileSource() {
    if (base_ != nullptr) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}

void TiffFileSource::release_pages() const {
    if (base_ != nullptr) ::madvise(base_, size_, MADV_DONTNEED);
}

TiffPtr TiffFileSource::open(const char* name, TIFFOpenOptions* options) {
    // Without a mapping, "m" keeps libtiff from asking for one.
    return TiffPtr{TIFFClientOpenExt(name, base_ != nullptr ? "r" : "rm", this, read, write, seek,
                                     close, size, map, unmap, options)};
}

TiffFileSource* TiffFileSource::self(thandle_t handle) {
    return static_cast<TiffFileSource*>(handle);
}

tmsize_t TiffFileSource::read(thandle_t handle, void* buffer, tmsize_t count) {
    return ::read(self(handle)->fd_, buffer, static_cast<std::size_t>(count));
}

tmsize_t TiffFileSource::write(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffFileSource::seek(thandle_t handle, toff_t offset, int whence) {
    return static_cast<toff_t>(::lseek(self(handle)->fd_, static_cast<off_t>(offset), whence));
}

int TiffFileSource::close(thandle_t) { return 0; }  // the destructor closes

toff_t TiffFileSource::size(thandle_t handle) { return self(handle)->size_; }

// Returning 0 tells libtiff the file is not mapped, so it falls back to read() and seek() on the
// descriptor.
int TiffFileSource::map(thandle_t handle, void** base, toff_t* size) {
    if (self(handle)->base_ == nullptr) return 0;
    *base = self(handle)->base_;
    *size = self(handle)->size_;
    return 1;
}

void TiffFileSource::unmap(thandle_t, void*, toff_t) {}  // the destructor unmaps

}  // namespace tollbeck
