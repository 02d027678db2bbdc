// Whole-picture reading and writing of JPEG and TIFF files through libjpeg-turbo and libtiff, for
// the code that rewrites media files (repair, rotation) and the code that shows them (thumbnails).
//
// A picture is loaded completely into memory together with the metadata a re-save has to carry:
// the EXIF block of a JPEG, the descriptive TIFF text tags, the resolution and the embedded ICC
// profile. The container is recognised by its signature bytes, never by the file's suffix.
// Pixel layouts are named with the mode names the rest of the program stores ("1", "L", "LA",
// "P", "RGB", "RGBA", "CMYK", "I;16", "I", "F", ...).
//
// Nothing here throws for a damaged or unsupported file (only std::bad_alloc can escape), nothing
// is written to the standard streams, and no handle on a file stays open when a call returns.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

// What the samples of a picture describe.
enum class ColourModel {
    Bilevel,  // one sample per pixel stored as 0 (black) or 255 (white)
    Grey,     // 0 is black
    Palette,  // indices into the colour map
    Rgb,
    Cmyk,  // 0 is no ink
    Lab,   // CIE L*a*b* as TIFF stores it: L unsigned, a and b signed
};

enum class SampleFormat { Unsigned, Signed, Float };

// The last sample of a pixel, when the picture has one beyond its colour samples.
enum class Alpha { None, Unassociated, Associated };

// A TIFF tag holding text (ImageDescription, Make, ...), by tag number.
struct TiffTextTag {
    std::uint32_t tag = 0;
    std::string value;
    bool operator==(const TiffTextTag&) const = default;
};

// TIFF tags 282, 283 and 296; `unit` uses the TIFF values (1 none, 2 inch, 3 centimetre).
struct Resolution {
    float x = 0;
    float y = 0;
    std::uint16_t unit = 2;
    bool operator==(const Resolution&) const = default;
};

// The tags a rewritten TIFF carries over from its source (besides resolution and ICC profile):
// ImageDescription, Make, Model, Software, DateTime, Artist and Copyright. Orientation is
// written from Image::orientation, which the repair engine applies to the pixels first.
inline constexpr std::uint32_t CARRIED_TIFF_TAGS[] = {270, 271, 272, 305, 306, 315, 33432};

// A decoded picture with the metadata that travels with it.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColourModel colour = ColourModel::Rgb;
    SampleFormat format = SampleFormat::Unsigned;
    std::uint16_t bits = 8;     // per sample in `pixels`: 8, 16, 32 or 64
    std::uint16_t samples = 3;  // per pixel, alpha included
    Alpha alpha = Alpha::None;
    // Rows top to bottom without padding, samples of a pixel side by side, host byte order.
    std::vector<std::uint8_t> pixels;
    // Palette pictures: 256 red, then 256 green, then 256 blue entries of 16 bits.
    std::vector<std::uint16_t> colour_map;

    std::string exif;                      // a JPEG's APP1 payload, from "Exif\0\0"; or empty
    std::vector<TiffTextTag> text_tags;    // those of CARRIED_TIFF_TAGS the source holds
    std::optional<Resolution> resolution;  // TIFF resolution tags or JPEG JFIF density
    std::string icc_profile;               // the embedded profile's bytes, or empty
    std::uint16_t orientation = 1;         // as the file records it (TIFF tag or EXIF), 1 to 8
    int page_count = 1;                    // image directories of a TIFF; 1 for a JPEG
};

// The mode name of the picture's layout ("RGBA", "I;16", ...). Layouts outside the shared table
// get a descriptive name of the same style, such as "RGB;16" for 16-bit colour.
[[nodiscard]] std::string pixel_mode(const Image& image);

// Bytes per pixel in Image::pixels.
[[nodiscard]] std::size_t bytes_per_pixel(const Image& image);

struct ImageLoad {
    std::optional<Image> image;  // empty when the file could not be read
    std::string error;           // the library's or the system's reason when image is empty
};

// Decodes the file's first picture completely, through the same reader per format as screening. A
// JPEG whose data is cut short or damaged is a failure, not a picture padded with grey. TIFF
// layouts without a direct sample mapping (YCbCr, old-style JPEG, LogLuv, ...) come out as 8-bit
// "RGB" or "RGBA".
[[nodiscard]] ImageLoad load_image(const std::filesystem::path& path);

struct EncodeResult {
    std::optional<std::string> bytes;  // the whole file; empty when encoding failed
    std::string error;
};

// A single-page TIFF with LZW compression carrying the picture's text tags, its resolution, its
// orientation value and, when it still describes the picture's colours (see icc_profile_fits),
// its ICC profile.
[[nodiscard]] EncodeResult encode_tiff_lzw(const Image& image);

// A baseline JPEG at libjpeg's default settings, with the picture's EXIF block as its APP1
// segment, copied as it is, and its resolution as the JFIF density. Only "L", "RGB" and "CMYK"
// pictures can be written as JPEG; any other mode is an error.
[[nodiscard]] EncodeResult encode_jpeg(const Image& image);

// Whether an ICC profile's colour space matches the picture's samples: grey profiles for "1",
// "L", "LA" and 16/32-bit grey, RGB profiles for RGB and palette pictures, CMYK for CMYK and Lab
// for Lab. A truncated profile fits nothing.
[[nodiscard]] bool icc_profile_fits(std::string_view profile, const Image& image);

// "RGBA" to "RGB" and "LA" to "L": the picture painted over an opaque white canvas with its alpha
// as the mask. Returns false, leaving the picture as it was, for any other mode.
bool flatten_alpha_over_white(Image& image);

// "I;16" to "L", spreading the full 16-bit range over the 8-bit one (65535 becomes 255, 257
// becomes 1) rather than clipping at 255. Returns false, unchanged, for any other mode.
bool grey16_to_grey8(Image& image);

// Why a picture whose layout screening names `mode` cannot become an archival picture ("1", "L"
// or "RGB") by a sound conversion; empty when it can. CMYK, Lab, 32-bit or signed integer and
// floating-point samples have no single faithful mapping onto 8-bit grey or RGB.
[[nodiscard]] std::optional<std::string> archival_refusal(std::string_view mode);

struct ArchivalConversion {
    bool ok = true;
    std::string step;   // what was done, such as "rgb;16->rgb"; empty when nothing was needed
    std::string error;  // why the picture was left as it was, when !ok
};

// Brings the picture to "1", "L" or "RGB": alpha flattened over white, 16-bit samples scaled to
// 8 bits over the full range, a palette expanded to RGB. A layout archival_refusal refuses is
// left unchanged with its reason.
ArchivalConversion convert_to_archival(Image& image);

// Turns the pixels so that they stand as the orientation value (2 to 8) asks a viewer to show
// them, and records orientation 1. Width and height swap for the values 5 to 8.
void apply_orientation(Image& image);

// Turns the picture by an exact quarter turn: positive degrees counter-clockwise, so 90 turns
// counter-clockwise and -90 clockwise. Width and height swap; no sample is resampled. Any other
// angle leaves the picture as it is. Metadata is kept.
void quarter_turn(Image& image, int degrees);

// An 8-bit RGB picture for the screen.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 3 bytes per pixel, rows top to bottom
};

enum class OrientationHandling { Apply, Ignore };

struct DisplayOptions {
    // When non-zero, the picture is reduced while it is decoded (DCT scaling for JPEG, row by row
    // area averaging for TIFF) so that it fits within max_side × max_side, aspect ratio kept;
    // a smaller picture is not enlarged.
    std::uint32_t max_side = 0;
    // Apply turns the picture as the file's EXIF or TIFF orientation asks, so that it stands as
    // it would be viewed.
    OrientationHandling orientation = OrientationHandling::Apply;
};

struct RgbDecode {
    std::optional<RgbImage> image;
    std::string error;
    // Set when the failure is only that the file is no JPEG, TIFF, PNG or GIF by its signature
    // bytes, so that a caller may offer it to another reader. A damaged picture, or a file that
    // cannot be read, leaves it false.
    bool foreign_format = false;
};

// Decodes any JPEG, TIFF, PNG or GIF (CMYK, 16-bit, palette, grey with alpha, bilevel, ...) to
// 8-bit RGB, through the same reader per format as screening and the repair.
// Alpha is dropped (the colour samples are shown as stored), CMYK is converted naively, 16-bit
// samples keep their high byte, and float samples are read as 0.0 to 1.0. The file is read as it
// is decoded and never held whole: a TIFF is decoded a strip (or a row of tiles) at a time, and a
// row at a time when its strips are very large, so that reducing a master of several hundred
// megabytes holds little more than the reduced picture.
[[nodiscard]] RgbDecode decode_rgb_for_display(const std::filesystem::path& path,
                                               const DisplayOptions& options = {});

}  // namespace tollbeck
