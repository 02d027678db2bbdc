// What the format files of core/imaging (jpeg, tiff, png, gif) offer the rest of the folder; not
// part of the program's interface. The screening readers behind probe_image and decode_image
// (core/imaging/probe.h) open the file, do their work and close it before they return.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/imaging/details.h"
#include "core/imaging/image.h"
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

// The container whose signature the leading bytes carry, whatever the file's suffix; empty when
// they carry none of the four.
std::optional<ImageContainer> container_of(std::string_view head);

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

ImageProbe probe_png(const std::filesystem::path& path);
DecodeOutcome decode_png(const std::filesystem::path& path);

ImageProbe probe_gif(const std::filesystem::path& path);
DecodeOutcome decode_gif(const std::filesystem::path& path);

}  // namespace tollbeck::image_readers

// The readers behind load_image and decode_rgb_for_display (core/imaging/image.h).
namespace tollbeck::image_io_detail {

// Receives a picture row by row, top to bottom, in the layout of Image::pixels.
class RowReceiver {
public:
    virtual ~RowReceiver() = default;
    // Called once, before the first row, with every field of the picture but its pixels.
    virtual void begin(const Image& layout) = 0;
    virtual void row(std::uint32_t y, const std::uint8_t* samples) = 0;
    // False when the receiver only needs the decode to succeed: the reader may then hand it
    // rows without converting their samples.
    [[nodiscard]] virtual bool wants_rows() const { return true; }
};

// For a decode that only has to succeed, as screening's verification: the rows are dropped.
class RowsDropped final : public RowReceiver {
public:
    void begin(const Image&) override {}
    void row(std::uint32_t, const std::uint8_t*) override {}
    [[nodiscard]] bool wants_rows() const override { return false; }
};

// How much smaller than stored a JPEG is decoded: at the DCT scale 1/`denominator` (1, 2, 4 or
// 8), or, when `reduce_to` is set, at the smallest scale that still covers that many pixels on
// the longer side. The entropy decoding, and so every verdict on damage, is the same at all.
struct JpegScale {
    unsigned int denominator = 1;
    std::uint32_t reduce_to = 0;
};

// Each reader returns the empty text on success, else the reason. A PNG or a GIF (its first
// frame) comes from the file's whole bytes; they only arrive under other names.
std::string read_png(std::string_view bytes, RowReceiver& receiver);
std::string read_gif(std::string_view bytes, RowReceiver& receiver);

// TIFF and JPEG are read from the file as they decode, so that its bytes are never held whole.
// The file is closed when they return.
std::string read_tiff_file(const std::filesystem::path& path, RowReceiver& receiver);
std::string read_jpeg_file(const std::filesystem::path& path, RowReceiver& receiver,
                           JpegScale scale = {});

// The orientation value an EXIF block records in its first directory, 1 when it records none.
std::uint16_t exif_orientation(std::string_view exif);

}  // namespace tollbeck::image_io_detail
