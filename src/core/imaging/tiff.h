// The TIFF reader of core/imaging (libtiff): screening's probe and verifying decode, the details
// for inspection, and the whole-picture reader. Not part of the program's interface.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/probe.h"
#include "core/imaging/rows.h"

namespace tollbeck::image_readers {

ImageProbe probe_tiff(const std::filesystem::path& path);
DecodeOutcome decode_tiff(const std::filesystem::path& path);

// The resolution, embedded profiles, EXIF and XMP blocks and the like of the first image, and
// every tag of the first image directory; false with the reason in `error` when the file cannot
// be opened as a TIFF.
bool read_tiff_details(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                       std::vector<TiffTagEntry>& tags, std::string& error);

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {

// Reads the picture from the file as it decodes, so that its bytes are never held whole; the
// empty text on success, else the reason. The file is closed when it returns.
std::string read_tiff_file(const std::filesystem::path& path, RowReceiver& receiver);

}  // namespace tollbeck::image_io_detail
