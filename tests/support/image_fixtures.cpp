/*
 * Writes test TIFFs through libtiff and baseline JPEGs through libjpeg. write_tiff opens the file
 * in the chosen byte order, then calls write_page once per page. Each call sets all tags of one
 * directory, writes zero-filled strips or tiles, and closes the directory with TIFFWriteDirectory
 * so that the next page starts a fresh one. A libtiff call that reports failure becomes a
 * std::runtime_error through check, and unique_ptr deleters close the TIFF or FILE handle whether
 * the writer returns or throws.
 */
#include "support/image_fixtures.h"

#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// jpeglib.h needs FILE declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace tollbeck::testing {
namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// libtiff setters return 1 on success and 0 on failure; callers also pass comparisons such as a
// write result >= 0, so any zero throws with the name of the step.
void check(int ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("libtiff refused ") + what);
}

// The layout tags must all be set before TIFFTileSize or TIFFScanlineSize is called, because
// libtiff computes those buffer sizes from width, samples, bits, planar configuration and strip or
// tile geometry.
void write_page(TIFF* tif, const TiffFixture& f, int page) {
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width), "width");
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height), "height");
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric), "photometric");
    check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samples), "samples");
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits), "bits");
    check(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.sample_format), "sample format");
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression), "compression");
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar), "planar configuration");
    if (!f.extra_samples.empty()) {
        check(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES,
                           static_cast<std::uint16_t>(f.extra_samples.size()),
                           f.extra_samples.data()),
              "extra samples");
    }
    std::vector<std::uint16_t> colour_map;
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        // A palette needs 2^bits entries per channel, e.g. bits 4 gives 16 zero entries; the same
        // zero array serves as the red, green and blue maps.
        colour_map.assign(std::size_t{1} << f.bits, 0);
        check(TIFFSetField(tif, TIFFTAG_COLORMAP, colour_map.data(), colour_map.data(),
                           colour_map.data()),
              "colour map");
    }
    if (f.photometric == PHOTOMETRIC_YCBCR) {
        // 1 x 1 means no chroma subsampling, so each pixel carries its own three samples.
        check(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1), "subsampling");
    }
    // Each directory is marked as a page with its 0-based index and the total, e.g. the second of
    // three pages records (1, 3).
    if (f.pages > 1) {
        check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE), "subfile type");
        check(TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, f.pages), "page number");
    }
    // Only the strip loop uses this: separate planes repeat every row once per sample, while
    // contiguous data writes each row once.
    const std::uint16_t planes = f.planar == PLANARCONFIG_SEPARATE ? f.samples : 1;
    // For the default 48 × 32 image with tile_size 16, there are 3 × 2 = 6 tiles, each written
    // from the same zero buffer.
    if (f.tile_size != 0) {
        check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.tile_size), "tile width");
        check(TIFFSetField(tif, TIFFTAG_TILELENGTH, f.tile_size), "tile length");
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)), 0);
        const std::uint32_t tiles = TIFFNumberOfTiles(tif);
        for (std::uint32_t t = 0; t < tiles; ++t) {
            check(
                TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0,
                "tile");
        }
    } else {
        // With the default 16 rows per strip, a 32-row image is stored as two strips.
        const std::uint32_t rows = f.rows_per_strip == 0 ? f.height : f.rows_per_strip;
        check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows), "rows per strip");
        std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif)), 0);
        for (std::uint16_t plane = 0; plane < planes; ++plane) {
            for (std::uint32_t row = 0; row < f.height; ++row) {
                check(TIFFWriteScanline(tif, line.data(), row, plane) >= 0, "scanline");
            }
        }
    }
    check(TIFFWriteDirectory(tif), "directory");
}

}  // namespace

void write_tiff(const std::filesystem::path& path, const TiffFixture& fixture) {
    // libtiff's "b" and "l" mode letters choose big- or little-endian byte order.
    const char* mode = fixture.big_endian ? "wb" : "wl";
    std::unique_ptr<TIFF, TiffCloser> tif{TIFFOpen(path.c_str(), mode)};
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    for (int page = 0; page < fixture.pages; ++page) write_page(tif.get(), fixture, page);
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                int components) {
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "wb")};
    if (!file) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file.get());
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Forcing baseline keeps the quantisation tables within the 8-bit values that baseline JPEG
    // allows.
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) *
                             static_cast<std::size_t>(components));
    // Each row is a ramp from 0 towards 255, e.g. 4 grey pixels get 0, 63, 127, 191; the same row
    // is written for every line, so the picture varies only horizontally.
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<JSAMPLE>(i * 255 / row.size());
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}

}  // namespace tollbeck::testing
