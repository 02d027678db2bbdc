// A TIFF file handed to libtiff on a descriptor this object owns, for the readers that decode a
// file as they go (the screening decode, the pictures shown reduced). libtiff reaches the file
// through its client interface, whose close does nothing: the destructor closes the descriptor
// and the mapping, so no handle outlives the object however libtiff fails.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tollbeck {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept {
        if (tif) TIFFClose(tif);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Strips up to this size are decoded whole; a larger one (typically a compressed picture stored
// in one single strip) is decoded scanline by scanline from a mapped file.
inline constexpr tmsize_t MAX_STRIP_BUFFER = tmsize_t{8} << 20;
// How many rows of a large strip are decoded before the pages read so far are given back.
inline constexpr std::uint32_t ROWS_PER_RELEASE = 64;

class TiffFileSource {
public:
    // libtiff reads a compressed strip into one buffer of the strip's full size before decoding
    // it, unless the file is mapped, when it decodes straight from the mapping. Mapping::Whole
    // maps the file so that a strip of 100 MB needs no such buffer; release_pages() then gives
    // back the pages read so far. Dropping pages of a private read-only file mapping loses
    // nothing: a page touched again is read back from the page cache.
    enum class Mapping { Off, Whole };

    TiffFileSource(const std::filesystem::path& path, Mapping mapping);
    ~TiffFileSource();
    TiffFileSource(const TiffFileSource&) = delete;
    TiffFileSource& operator=(const TiffFileSource&) = delete;

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    // The system's reason when the file could not be opened.
    [[nodiscard]] const std::string& error() const { return error_; }
    void release_pages() const;

    // libtiff on the file for reading, or null with the reason sent to the handlers `options`
    // carries. `name` is what libtiff calls the file in its messages. The handle must be closed
    // before this object is destroyed.
    [[nodiscard]] TiffPtr open(const char* name, TIFFOpenOptions* options);

private:
    static TiffFileSource* self(thandle_t handle);
    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t count);
    static tmsize_t write(thandle_t handle, void* buffer, tmsize_t count);
    static toff_t seek(thandle_t handle, toff_t offset, int whence);
    static int close(thandle_t handle);
    static toff_t size(thandle_t handle);
    static int map(thandle_t handle, void** base, toff_t* size);
    static void unmap(thandle_t handle, void* base, toff_t size);

    int fd_ = -1;
    void* base_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};

}  // namespace tollbeck
