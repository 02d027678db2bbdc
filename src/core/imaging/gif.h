// The GIF reader of core/imaging (giflib): the first frame, with the rest of the file read
// through. GIFs only arrive under other names. Not part of the program's interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/imaging/probe.h"
#include "core/imaging/rows.h"

namespace tollbeck::image_readers {

ImageProbe probe_gif(const std::filesystem::path& path);
DecodeOutcome decode_gif(const std::filesystem::path& path);

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {

// Reads the first frame from the file's whole bytes; the empty text on success, else the reason.
std::string read_gif(std::string_view bytes, RowReceiver& receiver);

}  // namespace tollbeck::image_io_detail
