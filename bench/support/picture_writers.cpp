/*
 * Writes synthetic RGB pictures row by row, so a picture of any size needs only one row in memory,
 * and reads this process's memory figures from /proc. Each writer asks picture.fill for row y in a
 * buffer of 3 × width bytes and hands that row to libtiff or libjpeg.
 */
#include "support/picture_writers.h"

#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

// jpeglib.h needs FILE declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace tollbeck::bench {

namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

void write_rgb_tiff_lzw(const std::filesystem::path& path, const RgbPicture& picture,
                        const TiffOptions& options) {
    // Closing the handle at the end of the scope writes the last strip and the directory to the
    // file, also when a row fails and the function throws.
    const std::unique_ptr<TIFF, TiffCloser> tif{TIFFOpen(path.c_str(), "w")};
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (options.horizontal_predictor) {
        TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // A rows_per_strip of 0 lets libtiff choose its default strip size; the picture's height gives
    // one single strip.
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP,
                 options.rows_per_strip != 0 ? options.rows_per_strip
                                             : TIFFDefaultStripSize(tif.get(), 0));
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(picture.width));
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        picture.fill(row, y);
        if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
}

void write_rgb_jpeg(const std::filesystem::path& path, const RgbPicture& picture,
                    bool progressive) {
    const std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "wb")};
    if (!file) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file.get());
    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so it must come after in_color_space is set.
    jpeg_set_defaults(&cinfo);
    // Quality 90; TRUE keeps the quantisation tables within baseline limits.
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(picture.width));
    JSAMPROW rows[1] = {row.data()};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        picture.fill(row, y);
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}

// Returns the number after "key:" in /proc/self/status, in kB for VmRSS and VmHWM; std::stol skips
// the spaces and stops at " kB". A missing key gives -1.
long status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to clear_refs resets the peak resident size, VmHWM, to the current resident size.
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace tollbeck::bench
