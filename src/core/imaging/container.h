// How the readers of core/imaging open a file and tell its container by its leading bytes; not
// part of the program's interface.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/imaging/probe.h"

namespace tollbeck::image_readers {

// Closes a C stream; the readers open their files with fopen so that libjpeg, libpng and the
// signature sniffing share one way in.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens for binary reading; on failure the result is empty and `error` holds the system's reason.
FilePtr open_for_reading(const std::filesystem::path& path, std::string& error);

// The container whose signature the leading bytes carry, whatever the file's suffix; empty when
// they carry none of the four.
std::optional<ImageContainer> container_of(std::string_view head);

// The container named by the file's leading bytes; empty with the reason in `error` when they
// name none of the four or the file cannot be read.
std::optional<ImageContainer> sniff_container(const std::filesystem::path& path,
                                              std::string& error);

}  // namespace tollbeck::image_readers
