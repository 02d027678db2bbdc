// Crafted files of a few hundred bytes whose headers claim far more than they hold: pictures of
// billions of pixels, absurd TIFF layouts, PDF page trees of a billion pages. Made on the spot
// for the tests of the readers' bounds and for the benchmark that measures them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollbeck::testing {

struct HostileFile {
    std::string name;   // with the suffix it is saved under
    std::string bytes;  // the whole file
    std::string what;   // one line for reports
};

// A PDF whose page tree has `levels` levels, each node listing the next one `fanout` times,
// down to one single page: fanout^levels pages, all of them that page.
[[nodiscard]] std::string pdf_page_tree(int fanout, int levels);

// A PDF without a cross-reference table whose only two objects are numbered 1 and `number`:
// MuPDF rebuilds the table, as long as the highest number, in every pass over the file.
[[nodiscard]] std::string pdf_numbering_object(std::uint32_t number);

// A one-page PDF whose page paints an image XObject holding a progressive JPEG (DCTDecode) that
// claims width x height pixels.
[[nodiscard]] std::string pdf_painting_jpeg(std::uint16_t width, std::uint16_t height);

// A little-endian TIFF of `directories` chained image directories, each a 1 x 1 grey picture
// sharing one pixel. With `loop_to`, the last directory links back to that directory (0-based)
// instead of ending the chain. Past `full` directories the rest hold no entries at all, which
// keeps a long chain small (6 bytes each); a reader that counts pages still walks them all.
[[nodiscard]] std::string tiff_directory_chain(std::uint32_t directories, std::int64_t loop_to = -1,
                                               std::uint32_t full = UINT32_MAX);

// Every crafted file, each picture under its own suffix and under a foreign one.
[[nodiscard]] std::vector<HostileFile> hostile_files();

}  // namespace tollbeck::testing
