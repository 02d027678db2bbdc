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

// Qt's own readers: JPEG and PNG here, with the EXIF orientation applied so the picture stands
// as it is viewed, decoded at a reduced size when the reader can (JPEG scales while decoding).
QImage decode_image_with_qt(const std::filesystem::path& file, int box);

// Qt's readers for images. No PDF renderer: PDFs show the placeholder until one is plugged in.
ThumbnailDecoders qt_thumbnail_decoders();

// ".pdf" in any letter case.
bool has_pdf_extension(const std::filesystem::path& file);

}  // namespace tollbeck::gui
