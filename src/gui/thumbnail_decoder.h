// The seam through which the thumbnail pane turns files into pictures.
//
// A decoder runs on a background thread of the pane, possibly on two threads at once, so it must
// be reentrant and must not touch widgets or QPixmap. It returns a null QImage when the file
// cannot be drawn; the pane then shows the placeholder. `box` is the side of the square the
// picture is going to be fitted into: a decoder should use it to decode at a reduced size where
// the format allows, and may return a picture of any size.
#pragma once

#include <QImage>
#include <filesystem>
#include <functional>

namespace tollbeck::gui {

using ThumbnailDecoder = std::function<QImage(const std::filesystem::path& file, int box)>;

struct ThumbnailDecoders {
    ThumbnailDecoder image;  // every file whose extension is not ".pdf"
    ThumbnailDecoder pdf;    // page 1 of a PDF
};

// JPEG and TIFF of any pixel layout (CMYK, 16-bit, palette, ...) through the core's decoder,
// reduced to the box while decoding and turned as the EXIF or TIFF orientation says; any other
// image format through Qt's readers. A JPEG or TIFF the core cannot decode gives a null image
// rather than Qt's attempt, which would show a damaged file padded with grey.
QImage decode_image(const std::filesystem::path& file, int box);

// Qt's own readers, with the EXIF orientation applied, decoded at a reduced size when the
// reader can.
QImage decode_image_with_qt(const std::filesystem::path& file, int box);

// Page 1 drawn by MuPDF at 72 pixels per inch, whatever the box: a page is cheap to render at
// that scale. Uses and drains this thread's MuPDF context.
QImage render_pdf_page(const std::filesystem::path& file);

// Page 1 drawn by MuPDF so that it just fits a square of `box` pixels, small pages enlarged:
// sharp at the screen's size where the 72-ppi rendering would be blown up. Uses and drains this
// thread's MuPDF context.
QImage render_pdf_page_fitted(const std::filesystem::path& file, int box);

// decode_image for images and render_pdf_page for PDFs.
ThumbnailDecoders default_thumbnail_decoders();

// decode_image for images and render_pdf_page_fitted for PDFs: what the preview shows at the
// screen's size.
ThumbnailDecoders default_preview_decoders();

}  // namespace tollbeck::gui
