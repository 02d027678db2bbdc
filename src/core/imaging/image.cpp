/*
 * Decodes JPEG, TIFF, PNG and GIF files into either a full Image or a reduced 8-bit RGB picture
 * for the screen, and converts, turns and names pixel layouts. The first bytes of the file choose
 * the container. read_rows then hands the file to that format's reader, which pushes its layout
 * through begin and then its rows through row into a RowReceiver. WholeImage keeps every row,
 * while DisplayReducer converts and averages rows as they come. The layout functions (mode naming,
 * alpha flattening, 16-to-8 scaling, palette expansion, reorientation) rewrite an Image in place.
 * Failures come back as text; only decode_rgb_for_display turns std::bad_alloc into an error.
 */
#include "core/imaging/image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "core/csv.h"
#include "core/imaging/formats.h"

namespace tollbeck {
namespace fs = std::filesystem;

namespace {

using image_io_detail::RowReceiver;

// Reported when the signature bytes name no known container; it is the only failure that marks a
// file as foreign.
constexpr std::string_view NOT_AN_IMAGE =
    "cannot identify image file: not a JPEG, TIFF, PNG or GIF file";

// Holds either the file's bytes or the reason they could not be read. An empty error means
// success.
struct FileBytes {
    std::string bytes;
    std::string error;
};

// Only std::filesystem::filesystem_error is turned into text, as "message: path"; any other
// exception from read_file_bytes passes through.
FileBytes read_whole_file(const fs::path& path) {
    try {
        return {read_file_bytes(path), {}};
    } catch (const fs::filesystem_error& e) {
        return {{}, e.code().message() + ": " + path.string()};
    }
}

// Every picture goes through its format's one reader, the same that screening verifies with.
// JPEG and TIFF are read as they are decoded, so that a master of several hundred megabytes is
// never held whole; a PNG or a GIF only ever arrives under another name and is read whole first.
std::string read_rows(const fs::path& path, ImageContainer container, RowReceiver& receiver,
                      std::uint32_t reduce_to) {
    // JPEG and TIFF return from inside the switch and read the file themselves. PNG and GIF fall
    // through to the whole-file read below. Only the JPEG reader is given reduce_to; TIFF rows
    // always arrive at full size and are left to the receiver.
    switch (container) {
        case ImageContainer::Jpeg:
            return image_io_detail::read_jpeg_file(path, receiver, {1, reduce_to});
        case ImageContainer::Tiff:
            return image_io_detail::read_tiff_file(path, receiver);
        case ImageContainer::Png:
        case ImageContainer::Gif:
            break;
    }
    const FileBytes file = read_whole_file(path);
    if (!file.error.empty()) return file.error;
    // Both byte readers follow the same rule as the file readers: empty text on success, otherwise
    // the reason.
    return container == ImageContainer::Png ? image_io_detail::read_png(file.bytes, receiver)
                                            : image_io_detail::read_gif(file.bytes, receiver);
}

// The container named by the file's first bytes; none, with the reason in `error`, when the file
// cannot be opened or names no picture. `foreign` tells the two apart.
std::optional<ImageContainer> leading_container(const fs::path& path, std::string& error,
                                                bool& foreign) {
    // When opening fails, open_for_reading has already filled error; the path is appended and
    // foreign stays false, so an unreadable file is never taken for a foreign one.
    const image_readers::FilePtr file = image_readers::open_for_reading(path, error);
    if (!file) {
        error += ": " + path.string();
        return std::nullopt;
    }
    // Zeroed so that nothing uninitialised is read. Only the n bytes actually read are passed on,
    // so a file shorter than 8 bytes (or empty) is judged on what it has.
    char head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    std::optional<ImageContainer> container = image_readers::container_of({head, n});
    // Only this branch sets foreign, and it overwrites error, which is still empty here because
    // the open succeeded.
    if (!container) {
        error = NOT_AN_IMAGE;
        foreign = true;
    }
    return container;
}

// Collects every row into one full-size Image. begin must come before any row, since it sizes the
// buffer. Each row is placed by its y, so the order in which rows arrive does not matter.
class WholeImage final : public RowReceiver {
public:
    void begin(const Image& layout) override {
        image_ = layout;
        // Bytes per stored row. For example, a 1000-pixel-wide 16-bit RGB picture has 3 samples ×
        // 2 bytes × 1000 = 6000 bytes.
        row_bytes_ = std::size_t{layout.width} * bytes_per_pixel(layout);
        // Zero-filled, so any row the reader never delivers stays zero.
        image_.pixels.assign(row_bytes_ * layout.height, 0);
    }
    void row(std::uint32_t y, const std::uint8_t* samples) override {
        // The offset is computed in std::size_t because row_bytes_ is a size_t, so y × row_bytes_
        // does not wrap at 32 bits on large masters.
        std::memcpy(image_.pixels.data() + y * row_bytes_, samples, row_bytes_);
    }
    // Moves the picture out, so call it once, after reading has succeeded.
    Image take() { return std::move(image_); }

private:
    Image image_;
    std::size_t row_bytes_ = 0;
};

// Pillow's rounding division of a product by 255, so results match the usual image tools.
std::uint8_t blend_over_white(unsigned value, unsigned alpha) {
    // t is 255 times the colour over white plus 128; adding t>>8 and shifting by 8 divides by 255
    // with rounding. Value 0 at alpha 128: t = 32385 + 128 = 32513, then (32513 + 127) >> 8 = 127.
    // At alpha 255, value 200 stays 200.
    const unsigned t = value * alpha + 255 * (255 - alpha) + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// An associated sample already holds colour × alpha, so white × (1 − alpha) is simply added. For
// example, value 100 at alpha 128 gives 100 + 127 = 227. std::min caps out-of-range sums at 255.
std::uint8_t associated_over_white(unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>(std::min(255U, value + 255 - alpha));
}

// One sample as an 8-bit display value.
class SampleReader {
public:
    explicit SampleReader(const Image& layout) : bits_(layout.bits), format_(layout.format) {}

    // index counts samples, not bytes; the byte offset depends on bits_. Widths other than 8, 16,
    // 32 and 64 read as 0.
    [[nodiscard]] unsigned operator()(const std::uint8_t* pixel, std::size_t index) const {
        switch (bits_) {
            case 8:
                return pixel[index];
            case 16: {
                std::uint16_t v = 0;
                std::memcpy(&v, pixel + 2 * index, 2);
                // A signed 16-bit sample is clipped to 0..255, not scaled: negatives become 0 and
                // anything above 255 becomes 255.
                if (format_ == SampleFormat::Signed) {
                    return static_cast<unsigned>(
                        std::clamp<int>(static_cast<std::int16_t>(v), 0, 255));
                }
                // Rounding scale of the full 16-bit range: 65535 gives 255, 257 gives 1, and 32768
                // gives 128.
                return (v * 255U + 32767U) / 65535U;
            }
            case 32: {
                if (format_ == SampleFormat::Float) {
                    float f = 0;
                    std::memcpy(&f, pixel + 4 * index, 4);
                    return from_unit(f);
                }
                // Scaled over the whole range like 16-bit samples; taking the low values as
                // 8-bit ones would show every real 32-bit scan white.
                std::uint32_t v = 0;
                std::memcpy(&v, pixel + 4 * index, 4);
                if (format_ == SampleFormat::Signed) {
                    // Signed scans hold 16-bit measurements: over the whole range they show black.
                    const std::int64_t s =
                        std::clamp<std::int64_t>(static_cast<std::int32_t>(v), 0, 65535);
                    // A signed value is clipped to 0..65535 and then scaled like a 16-bit sample,
                    // so 65535 or more shows white and negatives show black.
                    return static_cast<unsigned>((s * 255 + 32767) / 65535);
                }
                // The product is taken in 64 bits so it cannot overflow. Adding half the divisor
                // rounds, so 0xFFFFFFFF gives 255.
                return static_cast<unsigned>((std::uint64_t{v} * 255 + 0x7FFFFFFF) / 0xFFFFFFFFU);
            }
            // Every 64-bit sample is read as a double, whatever its format.
            case 64: {
                double f = 0;
                std::memcpy(&f, pixel + 8 * index, 8);
                return from_unit(f);
            }
            default:
                return 0;
        }
    }

private:
    static unsigned from_unit(double f) {
        // The comparison is false for zero, negatives and NaN, so all three give black. 0.5
        // becomes 0.5 × 255 + 0.5 = 128.
        if (!(f > 0)) return 0;  // also NaN
        return f >= 1 ? 255U : static_cast<unsigned>(f * 255 + 0.5);
    }

    std::uint16_t bits_;
    SampleFormat format_;
};

// Inverse of the CIE L*a*b* f function: a cube above 6/29 and a straight line below it (4/29
// equals 16/116).
double lab_f_inverse(double t) {
    constexpr double delta = 6.0 / 29.0;
    return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29.0);
}

std::uint8_t srgb_encode(double linear) {
    // Negative and tiny linear values take the linear branch, so std::pow never sees a negative
    // base. Out-of-gamut results are pinned to 0 or 255 by the clamp.
    const double v =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::clamp(v * 255 + 0.5, 0.0, 255.0));
}

// CIE L*a*b* (D50, as TIFF defines it) to sRGB through XYZ with Bradford adaptation folded in.
void lab_to_rgb(double l, double a, double b, std::uint8_t* rgb) {
    const double fy = (l + 16) / 116;
    // X and Z are scaled by the D50 white point, whose Y is 1. L = 100 with a = b = 0 gives x
    // 0.9642, y 1, z 0.8249, and each channel comes out at about 1.0, which is white.
    const double x = 0.9642 * lab_f_inverse(fy + a / 500);
    const double y = lab_f_inverse(fy);
    const double z = 0.8249 * lab_f_inverse(fy - b / 200);
    rgb[0] = srgb_encode(3.1338561 * x - 1.6168667 * y - 0.4906146 * z);
    rgb[1] = srgb_encode(-0.9787684 * x + 1.9161415 * y + 0.0334540 * z);
    rgb[2] = srgb_encode(0.0719453 * x - 0.2289914 * y + 1.4052427 * z);
}

// map_is_8bit is worked out once per picture by the caller rather than per pixel.
void to_rgb(const Image& layout, const std::uint8_t* pixel, bool map_is_8bit, std::uint8_t* rgb) {
    const SampleReader sample(layout);
    switch (layout.colour) {
        case ColourModel::Bilevel:
        case ColourModel::Grey:
            rgb[0] = rgb[1] = rgb[2] = static_cast<std::uint8_t>(sample(pixel, 0));
            break;
        case ColourModel::Palette: {
            // The palette index is always the first byte. Red, green and blue each take a block of
            // 256 entries in colour_map.
            const std::size_t index = pixel[0];
            for (int c = 0; c < 3; ++c) {
                const std::uint16_t entry =
                    layout.colour_map[static_cast<std::size_t>(c) * 256 + index];
                // A 16-bit map contributes its high byte here; a map with every entry below 256 is
                // used as it stands.
                rgb[c] = static_cast<std::uint8_t>(map_is_8bit ? entry : entry >> 8);
            }
            break;
        }
        case ColourModel::Rgb:
            for (int c = 0; c < 3; ++c)
                rgb[c] = static_cast<std::uint8_t>(sample(pixel, static_cast<std::size_t>(c)));
            break;
        case ColourModel::Cmyk: {
            // Naive ink removal: each channel is (255 − ink) × (255 − K) / 255. For example, C = 0
            // with K = 128 gives 255 × 127 / 255 = 127.
            const unsigned k = 255 - sample(pixel, 3);
            for (int c = 0; c < 3; ++c) {
                rgb[c] = static_cast<std::uint8_t>(
                    (255 - sample(pixel, static_cast<std::size_t>(c))) * k / 255);
            }
            break;
        }
        case ColourModel::Lab:
            if (layout.bits == 8) {
                // At 8 bits, L spans 0..255 for 0..100, while a and b are signed bytes used as
                // they are.
                lab_to_rgb(pixel[0] * 100.0 / 255, static_cast<std::int8_t>(pixel[1]),
                           static_cast<std::int8_t>(pixel[2]), rgb);
            } else {
                std::uint16_t v[3] = {};
                std::memcpy(v, pixel, 6);
                // At 16 bits, L spans 0..65535, and a and b are signed values in 1/256 units.
                lab_to_rgb(v[0] * 100.0 / 65535, static_cast<std::int16_t>(v[1]) / 256.0,
                           static_cast<std::int16_t>(v[2]) / 256.0, rgb);
            }
            break;
    }
    if (layout.alpha == Alpha::None) return;
    // Alpha is always the last sample and goes through SampleReader, so a 16-bit alpha is scaled
    // to 0..255 first.
    const unsigned alpha = sample(pixel, layout.samples - 1U);
    for (int c = 0; c < 3; ++c) {
        // Palette pictures always blend as unassociated, because their colours come from the map
        // and were never multiplied by alpha.
        rgb[c] = layout.alpha == Alpha::Associated && layout.colour != ColourModel::Palette
                     ? associated_over_white(rgb[c], alpha)
                     : blend_over_white(rgb[c], alpha);
    }
}

// Converts rows to RGB and averages them down to the target size as they arrive, so a large
// picture never needs a full-size RGB copy.
class DisplayReducer final : public RowReceiver {
public:
    explicit DisplayReducer(std::uint32_t max_side) : max_side_(max_side) {}

    void begin(const Image& layout) override {
        layout_ = layout;
        layout_.pixels.clear();
        map_is_8bit_ = std::all_of(layout.colour_map.begin(), layout.colour_map.end(),
                                   [](std::uint16_t v) { return v < 256; });
        out_.width = layout.width;
        out_.height = layout.height;
        const std::uint32_t longer = std::max(layout.width, layout.height);
        // The picture is only ever made smaller. For example, 6000×4000 with max_side 1000 has
        // scale 1/6, giving 1000×667, since 4000/6 = 666.7 rounds to 667. Each side is kept at 1
        // or more.
        if (max_side_ > 0 && longer > max_side_) {
            const double scale = static_cast<double>(max_side_) / longer;
            out_.width = std::max<std::uint32_t>(
                1, static_cast<std::uint32_t>(std::lround(layout.width * scale)));
            out_.height = std::max<std::uint32_t>(
                1, static_cast<std::uint32_t>(std::lround(layout.height * scale)));
        }
        out_.pixels.assign(std::size_t{out_.width} * out_.height * 3, 0);
        column_.resize(layout.width);
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            // Each source column maps to floor(x × out_w / w). For example, x 5999 of 6000 goes to
            // column 999 of 1000. Without reduction this maps every column to itself.
            column_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * out_.width / layout.width);
        }
        // Running sums are 64-bit, so a block of many full-scale source pixels cannot overflow.
        sums_.assign(std::size_t{out_.width} * 3, 0);
        counts_.assign(out_.width, 0);
        rgb_row_.resize(std::size_t{layout.width} * 3);
    }

    void row(std::uint32_t y, const std::uint8_t* samples) override {
        const std::size_t pixel_bytes = bytes_per_pixel(layout_);
        for (std::uint32_t x = 0; x < layout_.width; ++x) {
            to_rgb(layout_, samples + x * pixel_bytes, map_is_8bit_, rgb_row_.data() + 3 * x);
        }
        // The output row this source row belongs to, chosen the same way as the columns. current_
        // starts at 0 and row 0 targets 0, so nothing is flushed before the first row.
        const auto target =
            static_cast<std::uint32_t>(std::uint64_t{y} * out_.height / layout_.height);
        if (target != current_) flush();
        current_ = target;
        for (std::uint32_t x = 0; x < layout_.width; ++x) {
            const std::uint32_t tx = column_[x];
            for (int c = 0; c < 3; ++c)
                sums_[3 * tx + static_cast<std::size_t>(c)] +=
                    rgb_row_[3 * x + static_cast<std::size_t>(c)];
            ++counts_[tx];
        }
        // The last source row flushes the band still open, so the bottom output row is written
        // too.
        if (y + 1 == layout_.height) flush();
    }

    RgbImage take() { return std::move(out_); }
    // Only meaningful after begin has copied the reader's layout.
    [[nodiscard]] std::uint16_t orientation() const { return layout_.orientation; }

private:
    void flush() {
        std::uint8_t* out = out_.pixels.data() + std::size_t{current_} * out_.width * 3;
        for (std::uint32_t tx = 0; tx < out_.width; ++tx) {
            const std::uint64_t n = counts_[tx];
            for (int c = 0; c < 3; ++c) {
                std::uint64_t& sum = sums_[3 * tx + static_cast<std::size_t>(c)];
                // Columns that received no pixel are left as they are. Otherwise the average is
                // rounded: a sum of 510 over 3 pixels gives (510 + 1) / 3 = 170.
                if (n > 0)
                    out[3 * tx + static_cast<std::size_t>(c)] =
                        static_cast<std::uint8_t>((sum + n / 2) / n);
                sum = 0;
            }
            counts_[tx] = 0;
        }
    }

    std::uint32_t max_side_;
    Image layout_;
    bool map_is_8bit_ = true;
    RgbImage out_;
    std::vector<std::uint32_t> column_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint8_t> rgb_row_;
    std::uint32_t current_ = 0;
};

// The pixels of a w × h picture of `bpp` bytes per pixel as a viewer shows them under the TIFF
// or EXIF orientation (2 to 8); transposing orientations (5 to 8) swap width and height.
std::vector<std::uint8_t> reoriented(const std::vector<std::uint8_t>& in, std::uint32_t w,
                                     std::uint32_t h, std::size_t bpp, std::uint16_t orientation) {
    // out keeps in's size because a transpose only swaps the two sides. Orientations other than 2
    // to 8 copy every pixel straight across.
    const bool transposed = orientation >= 5;
    const std::uint32_t out_w = transposed ? h : w;
    const std::uint32_t out_h = transposed ? w : h;
    std::vector<std::uint8_t> out(in.size());
    for (std::uint32_t oy = 0; oy < out_h; ++oy) {
        std::uint8_t* dst = out.data() + std::size_t{oy} * out_w * bpp;
        for (std::uint32_t ox = 0; ox < out_w; ++ox, dst += bpp) {
            // The stored pixel that a viewer shows at (ox, oy).
            std::uint32_t sx = ox;
            std::uint32_t sy = oy;
            switch (orientation) {
                case 2:
                    sx = w - 1 - ox;
                    break;
                case 3:
                    sx = w - 1 - ox;
                    sy = h - 1 - oy;
                    break;
                case 4:
                    sy = h - 1 - oy;
                    break;
                case 5:
                    sx = oy;
                    sy = ox;
                    break;
                case 6:
                    // Orientation 6 is a clockwise quarter turn. With w 4 and h 3, output (0, 0)
                    // takes stored (0, 2), the bottom-left pixel.
                    sx = oy;
                    sy = h - 1 - ox;
                    break;
                case 7:
                    sx = w - 1 - oy;
                    sy = h - 1 - ox;
                    break;
                case 8:
                    sx = w - 1 - oy;
                    sy = ox;
                    break;
                default:
                    break;
            }
            std::memcpy(dst, in.data() + (std::size_t{sy} * w + sx) * bpp, bpp);
        }
    }
    return out;
}

RgbImage oriented(const RgbImage& in, std::uint16_t orientation) {
    // Values outside 2 to 8, including the normal 1, return the picture unchanged.
    if (orientation < 2 || orientation > 8) return in;
    const bool transposed = orientation >= 5;
    RgbImage out;
    out.width = transposed ? in.height : in.width;
    out.height = transposed ? in.width : in.height;
    out.pixels = reoriented(in.pixels, in.width, in.height, 3, orientation);
    return out;
}

}  // namespace

// The ";16" suffix is added only for 16-bit colour. Grey alone distinguishes the 16-bit, 32-bit,
// signed and float cases.
std::string pixel_mode(const Image& image) {
    const bool alpha = image.alpha != Alpha::None;
    switch (image.colour) {
        case ColourModel::Bilevel:
            return "1";
        case ColourModel::Palette:
            return alpha ? "PA" : "P";
        case ColourModel::Grey:
            if (image.bits == 8) return alpha ? "LA" : "L";
            if (image.bits == 16) {
                if (alpha) return "LA;16";
                return image.format == SampleFormat::Signed ? "I;16S" : "I;16";
            }
            // Float grey is "F" at 32 bits and "F;64" at 64. Other 32-bit grey is "I" when signed
            // and "I;32" when unsigned.
            if (image.format == SampleFormat::Float) return image.bits == 64 ? "F;64" : "F";
            return image.format == SampleFormat::Signed ? "I" : "I;32";
        case ColourModel::Rgb:
            return std::string(alpha ? "RGBA" : "RGB") + (image.bits == 16 ? ";16" : "");
        case ColourModel::Cmyk:
            return std::string(alpha ? "CMYKA" : "CMYK") + (image.bits == 16 ? ";16" : "");
        case ColourModel::Lab:
            return std::string(alpha ? "LABA" : "LAB") + (image.bits == 16 ? ";16" : "");
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

std::size_t bytes_per_pixel(const Image& image) {
    // For example, 16-bit RGBA has 4 samples × 2 bytes = 8 bytes per pixel.
    return std::size_t{image.samples} * (image.bits / 8U);
}

bool icc_profile_fits(std::string_view profile, const Image& image) {
    // The data colour space sits at bytes 16 to 19 of the 128-byte profile header.
    if (profile.size() < 128) return false;
    // The colour space signature is compared exactly, including the trailing spaces of "RGB " and
    // "Lab ".
    const std::string_view space = profile.substr(16, 4);
    switch (image.colour) {
        case ColourModel::Bilevel:
        case ColourModel::Grey:
            return space == "GRAY";
        case ColourModel::Palette:
        case ColourModel::Rgb:
            return space == "RGB ";
        case ColourModel::Cmyk:
            return space == "CMYK";
        case ColourModel::Lab:
            return space == "Lab ";
    }
    return false;
}

bool flatten_alpha_over_white(Image& image) {
    const std::string mode = pixel_mode(image);
    // pixel_mode gives "RGBA" and "LA" only for 8-bit pictures, so any other depth (and "PA") is
    // refused. convert_to_archival relies on this and scales or expands first.
    if (mode != "RGBA" && mode != "LA") return false;
    const std::size_t colour_samples = image.samples - 1U;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    std::vector<std::uint8_t> flat(pixels * colour_samples);
    const std::uint8_t* in = image.pixels.data();
    std::uint8_t* out = flat.data();
    for (std::size_t i = 0; i < pixels; ++i, in += image.samples) {
        // Alpha follows the colour samples of each pixel. For example, unassociated LA (200, 0)
        // becomes 255, pure white.
        const unsigned alpha = in[colour_samples];
        for (std::size_t c = 0; c < colour_samples; ++c) {
            *out++ = image.alpha == Alpha::Associated ? associated_over_white(in[c], alpha)
                                                      : blend_over_white(in[c], alpha);
        }
    }
    image.pixels = std::move(flat);
    image.samples = static_cast<std::uint16_t>(colour_samples);
    image.alpha = Alpha::None;
    return true;
}

namespace {

// Every unsigned 16-bit sample to 8 bits, 65535 to 255 and 257 to 1.
void scale_16_to_8(Image& image) {
    // Assumes unsigned 16-bit samples; callers check this before calling.
    const std::size_t count = image.pixels.size() / 2;
    std::vector<std::uint8_t> narrow(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t v = 0;
        std::memcpy(&v, image.pixels.data() + 2 * i, 2);
        narrow[i] = static_cast<std::uint8_t>((v * 255U + 32767U) / 65535U);
    }
    image.pixels = std::move(narrow);
    image.bits = 8;
}

}  // namespace

bool grey16_to_grey8(Image& image) {
    // Only unsigned 16-bit grey without alpha is named "I;16".
    if (pixel_mode(image) != "I;16") return false;
    scale_16_to_8(image);
    return true;
}

namespace {

// Palette indices to 8-bit RGB (with the alpha sample kept). TIFF colour maps hold 16-bit
// values; a map whose entries all stay below 256 was written with 8-bit values by mistake, as
// some scanners do, and is read as such.
void expand_palette(Image& image) {
    // Expects colour_map to hold 768 entries; convert_to_archival checks this before calling.
    const bool map_is_8bit = std::all_of(image.colour_map.begin(), image.colour_map.end(),
                                         [](std::uint16_t v) { return v < 256; });
    const bool alpha = image.alpha != Alpha::None;
    const std::size_t in_step = alpha ? 2 : 1;
    const std::size_t out_step = alpha ? 4 : 3;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    std::vector<std::uint8_t> rgb(pixels * out_step);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::size_t index = image.pixels[i * in_step];
        for (std::size_t c = 0; c < 3; ++c) {
            const unsigned entry = image.colour_map[c * 256 + index];
            rgb[i * out_step + c] =
                static_cast<std::uint8_t>(map_is_8bit ? entry : (entry * 255U + 32767U) / 65535U);
        }
        // A "PA" pixel's second byte is its alpha, copied unchanged so that it can be flattened
        // afterwards.
        if (alpha) rgb[i * out_step + 3] = image.pixels[i * in_step + 1];
    }
    image.pixels = std::move(rgb);
    image.colour = ColourModel::Rgb;
    image.samples = static_cast<std::uint16_t>(out_step);
    image.colour_map.clear();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::string> archival_refusal(std::string_view mode) {
    // Named as screening names TIFF layouts: 12-bit samples are read as 16-bit ones, YCbCr and
    // RGB with an unspecified extra sample come out of libtiff as RGB.
    static constexpr std::string_view CONVERTIBLE[] = {
        "1",      "L",       "RGB",    "LA",      "RGBA", "I;16", "LA;16", "LA;12",
        "RGB;16", "RGBA;16", "RGB;12", "RGBA;12", "P",    "PA",   "YCbCr", "RGBX",
    };
    // The list is checked first, so listed modes such as "I;16" and "LA;16" are accepted before
    // the prefix rules below could refuse them.
    if (std::find(std::begin(CONVERTIBLE), std::end(CONVERTIBLE), mode) != std::end(CONVERTIBLE)) {
        return std::nullopt;
    }
    if (mode.starts_with("CMYK")) {
        return "CMYK TIFFs are not accepted: ink values have no single conversion to RGB";
    }
    if (mode.starts_with("LAB")) {
        return "LAB TIFFs are not accepted: RGB cannot hold all of their colours";
    }
    // Catches "I", "I;32" and unlisted 16-bit forms such as "I;16S".
    if (mode == "I" || mode.starts_with("I;")) {
        return "32-bit and signed integer TIFFs are not accepted: their range of values is "
               "unknown, so they cannot be scaled to 8 bits";
    }
    if (mode.starts_with("F") || mode.ends_with("F")) {
        return "Floating-point TIFFs are not accepted: they cannot be scaled to 8 bits";
    }
    return "TIFF pixel layout " + std::string(mode) +
           " is not accepted: it has no sound conversion to grey or RGB";
}

ArchivalConversion convert_to_archival(Image& image) {
    const std::string mode = pixel_mode(image);
    // Already archival: ok, with an empty step.
    if (mode == "1" || mode == "L" || mode == "RGB") return {};
    const bool unsigned_16 =
        image.bits == 16 && image.format == SampleFormat::Unsigned &&
        (image.colour == ColourModel::Rgb || image.colour == ColourModel::Grey);
    const bool palette = image.colour == ColourModel::Palette && image.bits == 8 &&
                         image.colour_map.size() == 3 * 256;
    const bool eight_bit = image.bits == 8 && image.format == SampleFormat::Unsigned &&
                           (image.colour == ColourModel::Rgb || image.colour == ColourModel::Grey);
    // A mode archival_refusal accepts can still fail the checks here. For example, "P" whose
    // colour_map is not 768 entries reports "cannot convert P".
    if (!unsigned_16 && !palette && !eight_bit) {
        return {false, {}, archival_refusal(mode).value_or("cannot convert " + mode)};
    }
    // Scaling and expansion come before flattening, so that pixel_mode inside
    // flatten_alpha_over_white then sees "RGBA" or "LA". "PA" becomes RGB with alpha and is
    // flattened to "RGB".
    if (unsigned_16) scale_16_to_8(image);
    if (palette) expand_palette(image);
    if (image.alpha != Alpha::None) flatten_alpha_over_white(image);
    // The step records the starting mode and the result. For example, "RGBA;16" gives
    // "rgba;16->rgb" and "I;16" gives "i;16->l".
    return {true, lower(mode) + "->" + (image.colour == ColourModel::Grey ? "l" : "rgb"), {}};
}

void apply_orientation(Image& image) {
    const std::uint16_t orientation = image.orientation;
    // Orientation is recorded as 1 even for out-of-range values, which leave the pixels untouched.
    image.orientation = 1;
    if (orientation < 2 || orientation > 8) return;
    image.pixels =
        reoriented(image.pixels, image.width, image.height, bytes_per_pixel(image), orientation);
    // The sides swap only after reoriented has read the picture with its stored width and height.
    if (orientation >= 5) std::swap(image.width, image.height);
}

void quarter_turn(Image& image, int degrees) {
    if (degrees != 90 && degrees != -90) return;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    const std::size_t bpp = bytes_per_pixel(image);
    std::vector<std::uint8_t> turned(image.pixels.size());
    // Output row r (of h-pixel rows) gathers source column w-1-r (counter-clockwise) or column r
    // read from the bottom up (clockwise).
    for (std::uint32_t r = 0; r < w; ++r) {
        std::uint8_t* out = turned.data() + std::size_t{r} * h * bpp;
        for (std::uint32_t c = 0; c < h; ++c, out += bpp) {
            const std::uint32_t sx = degrees == 90 ? w - 1 - r : r;
            const std::uint32_t sy = degrees == 90 ? c : h - 1 - c;
            std::memcpy(out, image.pixels.data() + (std::size_t{sy} * w + sx) * bpp, bpp);
        }
    }
    image.pixels = std::move(turned);
    image.width = h;
    image.height = w;
}

ImageLoad load_image(const fs::path& path) {
    std::string error;
    bool foreign = false;
    const std::optional<ImageContainer> container = leading_container(path, error, foreign);
    if (!container) return {std::nullopt, std::move(error)};
    WholeImage receiver;
    // A reduce_to of 0 means the JPEG is read at full size. std::bad_alloc is not caught here.
    error = read_rows(path, *container, receiver, 0);
    if (!error.empty()) return {std::nullopt, std::move(error)};
    return {receiver.take(), {}};
}

RgbDecode decode_rgb_for_display(const fs::path& path, const DisplayOptions& options) {
    try {
        // A file of another kind, such as a video beside the scans, is refused on its first
        // bytes. Rows are reduced as they arrive: a large master is never held, only the rows
        // being reduced.
        std::string error;
        bool foreign = false;
        const std::optional<ImageContainer> container = leading_container(path, error, foreign);
        // foreign is passed on only from the signature check. Read errors below leave it false.
        if (!container) return {std::nullopt, std::move(error), foreign};
        DisplayReducer reducer(options.max_side);
        // The same side goes to the reader and to the reducer, which averages whatever size the
        // reader delivers down to max_side.
        error = read_rows(path, *container, reducer, options.max_side);
        if (!error.empty()) return {std::nullopt, std::move(error)};
        RgbImage image = reducer.take();
        if (options.orientation == OrientationHandling::Apply) {
            // The turn is applied after reduction, so it only touches the small picture.
            image = oriented(image, reducer.orientation());
        }
        return {std::move(image), {}};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, "picture too large to hold in memory"};
    }
}

}  // namespace tollbeck
