// One reader per image library behind probe_image and decode_image (core/imaging/probe.h). Each
// call opens the file, does its work and closes the file before it returns.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/probe.h"

namespace tollbeck::image_readers {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

// Closes a C stream; the readers open their files with fopen so that libjpeg, libpng and the
// signature sniffing share one way in.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens for binary reading; on failure the result is empty and `error` holds the system's reason.
FilePtr open_for_reading(const std::filesystem::path& path, std::string& error);

// The container named by the file's leading bytes; empty with the reason in `error` when they
// name none of the four or the file cannot be read.
std::optional<ImageContainer> sniff_container(const std::filesystem::path& path,
                                              std::string& error);

ImageProbe probe_tiff(const std::filesystem::path& path);
DecodeOutcome decode_tiff(const std::filesystem::path& path);

// The resolution, embedded profiles, EXIF and XMP blocks and the like of the first image, and
// every tag of the first image directory; false with the reason in `error` when the file cannot
// be opened as a TIFF.
bool read_tiff_details(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                       std::vector<TiffTagEntry>& tags, std::string& error);

ImageProbe probe_jpeg(const std::filesystem::path& path);
DecodeOutcome decode_jpeg(const std::filesystem::path& path);
// The JFIF, Adobe and progressive settings and the APP1, APP2, APP13 and comment segments;
// false with the reason in `error` when the headers cannot be read.
bool read_jpeg_info(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                    std::string& error);

ImageProbe probe_png(const std::filesystem::path& path);
DecodeOutcome decode_png(const std::filesystem::path& path);

ImageProbe probe_gif(const std::filesystem::path& path);
DecodeOutcome decode_gif(const std::filesystem::path& path);

}  // namespace tollbeck::image_readers
