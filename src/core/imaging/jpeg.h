// The JPEG reader of core/imaging (libjpeg): screening's probe and verifying decode, the details
// for inspection, and the whole-picture reader. Not part of the program's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/probe.h"
#include "core/imaging/rows.h"

namespace tollbeck::image_readers {

ImageProbe probe_jpeg(const std::filesystem::path& path);

// The output scale of screening's verifying JPEG decode, as the denominator of scale_num = 1. At
// 1/8 libjpeg still entropy-decodes every coefficient of every block, which is all that can fail;
// it only skips most of the inverse DCT, the upsampling and the colour conversion.
inline constexpr unsigned int JPEG_SCREENING_SCALE = 8;

// What libjpeg reported during one verifying decode, for comparing decodes at different scales.
// Fixed storage: it is filled inside libjpeg's message handler, where nothing may allocate.
struct JpegDecodeTrace {
    struct Warning {
        int code = 0;         // libjpeg's message code
        char text[200] = {};  // JMSG_LENGTH_MAX
    };
    std::array<Warning, 16> warnings;  // the first ones, in the order libjpeg gave them
    std::size_t kept = 0;
    long warning_count = 0;  // libjpeg's own count (num_warnings)
    int error_code = 0;      // the fatal error's message code, 0 when there was none
    // The iMCU row the entropy decoder was in at the first damage (0 if there was none): a
    // place in the coded picture, unlike output rows, which count scaled rows.
    unsigned int damage_at_imcu_row = 0;
};

// The memory a verifying decode of the JPEG holds beyond a few rows: its coefficients when it has
// several scans; 0 when it has one or its headers cannot be read.
std::uint64_t jpeg_decode_memory(const std::filesystem::path& path);

// Decodes every entropy-coded block of the file to prove it decodes, through the same reader as
// every other JPEG decode, dropping the rows; the verdict screening uses.
DecodeOutcome decode_jpeg(const std::filesystem::path& path);
// The same at an output scale of 1/`scale_denom` (1, 2, 4 or 8), reporting what libjpeg said.
DecodeOutcome decode_jpeg(const std::filesystem::path& path, unsigned int scale_denom,
                          JpegDecodeTrace* trace = nullptr);
// The JFIF, Adobe and progressive settings and the APP1, APP2, APP13 and comment segments;
// false with the reason in `error` when the headers cannot be read.
bool read_jpeg_info(const std::filesystem::path& path, std::vector<InfoEntry>& info,
                    std::string& error);

}  // namespace tollbeck::image_readers

namespace tollbeck::image_io_detail {

// How much smaller than stored a JPEG is decoded: at the DCT scale 1/`denominator` (1, 2, 4 or
// 8), or, when `reduce_to` is set, at the smallest scale that still covers that many pixels on
// the longer side. The entropy decoding, and so every verdict on damage, is the same at all.
struct JpegScale {
    unsigned int denominator = 1;
    std::uint32_t reduce_to = 0;
};

// Reads the picture from the file as it decodes, so that its bytes are never held whole; the
// empty text on success, else the reason. The file is closed when it returns.
std::string read_jpeg_file(const std::filesystem::path& path, RowReceiver& receiver,
                           JpegScale scale = {});

// The orientation value an EXIF block records in its first directory, 1 when it records none.
std::uint16_t exif_orientation(std::string_view exif);

}  // namespace tollbeck::image_io_detail
