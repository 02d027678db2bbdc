// Shared between the repair and display readers of core/imaging only; not an interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/imaging/image.h"

namespace tollbeck::image_io_detail {

// Receives a picture row by row, top to bottom, in the layout of Image::pixels.
class RowReceiver {
public:
    virtual ~RowReceiver() = default;
    // Called once, before the first row, with every field of the picture but its pixels.
    virtual void begin(const Image& layout) = 0;
    virtual void row(std::uint32_t y, const std::uint8_t* samples) = 0;
};

// Decoders over a file's whole bytes; each returns the empty text on success, else the reason.
// `reduce_to` is a hint for JPEG: decode at the smallest DCT scale that still covers this many
// pixels on the longer side (0 for full size).
std::string read_tiff(std::string_view bytes, RowReceiver& receiver);
std::string read_jpeg(std::string_view bytes, RowReceiver& receiver, std::uint32_t reduce_to);

// The same decoders reading the file as they decode, so that its bytes are never held whole. The
// file is closed when they return.
std::string read_tiff_file(const std::filesystem::path& path, RowReceiver& receiver);
std::string read_jpeg_file(const std::filesystem::path& path, RowReceiver& receiver,
                           std::uint32_t reduce_to);

// The orientation value an EXIF block records in its first directory, 1 when it records none.
std::uint16_t exif_orientation(std::string_view exif);

}  // namespace tollbeck::image_io_detail
