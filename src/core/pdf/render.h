// Pages of a PDF as pictures for the screen, drawn by MuPDF.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/imaging/image.h"

namespace tollbeck {

// Renders the first page at 72 pixels per inch (one pixel per point) as 8-bit RGB without alpha,
// on white. A page larger than 4096 points on its longer side is rendered smaller, to 4096
// pixels, since a few bytes can declare a page of gigabytes. Fails, with MuPDF's reason, when the
// file cannot be opened, has no page or the page cannot be rendered.
//
// Uses this thread's MuPDF context, closes the file before it returns, and drains and discards
// this thread's MuPDF messages on success and failure alike: complaints about a page drawn for
// the screen concern no one, and left behind they would be blamed on the next PDF screened on
// this thread. Never throws.
[[nodiscard]] RgbDecode render_pdf_first_page(const std::filesystem::path& path);

// The largest side render_pdf_page_to_fit draws, whatever box is asked for: twice a 4K screen.
inline constexpr std::uint32_t MAX_FIT_SIDE = 8192;

// Renders page `page_index` (from 0) scaled so that it just fits a square of `box` pixels: its
// longer side is `box` (at most MAX_FIT_SIDE), a small page enlarged and a large one reduced,
// drawn at that scale rather than resampled, so text and lines stay sharp on a screen of that
// size. 8-bit RGB without alpha, on white. Fails, with a reason, for a box of 0, a page index
// out of range and the failures of render_pdf_first_page; leaves MuPDF's messages as it does.
// Never throws.
[[nodiscard]] RgbDecode render_pdf_page_to_fit(const std::filesystem::path& path, std::uint32_t box,
                                               int page_index = 0);

}  // namespace tollbeck
