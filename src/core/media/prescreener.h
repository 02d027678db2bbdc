// The archive's acceptance rules for one media file: JPEG and TIFF within size and pixel limits,
// in a clean pixel mode, losslessly stored and fully decodable; PDF claiming an admitted PDF/A
// profile; every other file refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_kind.h"
#include "core/media/exiftool_util.h"
#include "core/models.h"
#include "core/pdf/pdfa_claim.h"

namespace tollbeck {

inline constexpr double MAX_FILE_MB = 100.0;  // JPEG and TIFF, in MB of 1,048,576 bytes
inline constexpr double MAX_PDF_MB = 200.0;
// Width × height: 108 million pixels, not 108 × 1,048,576.
inline constexpr std::int64_t MAX_MEGAPIXELS = 108'000'000;

// The ExifTool keys of a capture date, best first, with and without their group. Screening looks
// at no other tag.
inline constexpr std::array<std::string_view, 4> CAPTURE_DATE_TAG_KEYS{
    "EXIF:DateTimeOriginal", "DateTimeOriginal", "EXIF:ModifyDate", "ModifyDate"};

// Whether a TIFF compression value (tag 259; empty when the tag is absent) is one of the
// lossless codecs an archival TIFF may use: none, LZW, Deflate or PackBits.
[[nodiscard]] bool tiff_compression_admitted(std::optional<std::uint16_t> compression);

// Whether a date text holds no digit other than 0, as ExifTool shows a date that was never set
// ("0000:00:00 00:00:00"): such a date is no capture date.
[[nodiscard]] bool is_unset_date(std::string_view date);

// Screens one file, unchanged, against the acceptance rules and describes it. Every problem with
// the file is a finding in the result, never an exception. Reads the file's bytes and metadata
// only, and holds no handle on the file when it returns (the caller may rename it at once).
// Runs ExifTool for the capture date of images that pass the size and pixel checks. Drives
// MuPDF for PDFs, whose message buffer is per thread: no other MuPDF work on the calling thread
// may interleave with it.
[[nodiscard]] ScreenResult screen_file(const std::filesystem::path& filepath);

// Where screening gets a file's ExifTool tags: read_tags for the one-file form above, or tags a
// caller read ahead for many files in one ExifTool run. It is asked at most once per screening,
// only for a JPEG or TIFF that passed the size and pixel checks, and must answer as read_tags
// would for that file (an empty object when there are no tags), at least for the keys of
// CAPTURE_DATE_TAG_KEYS.
using TagReader = std::function<TagMap(const std::filesystem::path&)>;

// The same screening with the tags taken from `read`; the result is the same as screen_file's
// whenever `read` answers as read_tags does.
[[nodiscard]] ScreenResult screen_file(const std::filesystem::path& filepath,
                                       const TagReader& read);

}  // namespace tollbeck
