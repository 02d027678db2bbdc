#include "core/imaging/limits.h"

#include <fmt/format.h>

namespace tollbeck {

std::optional<std::string> pixel_count_refusal(std::uint64_t width, std::uint64_t height) {
    // Both fit in 32 bits in every format read here, so the product cannot overflow.
    if (width * height <= MAX_DECODE_PIXELS) return std::nullopt;
    return fmt::format("picture of {}\u00D7{} pixels exceeds the decode limit of {} MP", width,
                       height, MAX_DECODE_PIXELS / 1'000'000);
}

std::optional<std::string> pixel_layout_refusal(std::uint64_t samples, std::uint64_t bits) {
    if (samples * bits <= MAX_BITS_PER_PIXEL) return std::nullopt;
    return fmt::format("{} samples of {} bits per pixel exceed the limit of {} bits per pixel",
                       samples, bits, MAX_BITS_PER_PIXEL);
}

}  // namespace tollbeck
