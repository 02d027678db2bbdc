// Page 1 of a PDF as a picture for the screen, drawn by MuPDF.
#pragma once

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

}  // namespace tollbeck
