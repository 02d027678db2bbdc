/*
 * Decodes files into QImages for the thumbnail pane and the preview. Images go through the core's
 * decoder, and Qt's readers are used only for formats the core calls foreign. PDFs go through the
 * core's page renderers, and to_qimage copies the core's packed RGB rows.
 */
#include "gui/thumbnail_decoder.h"

#include <QImageReader>
#include <algorithm>
#include <cstring>

#include "core/imaging/image.h"
#include "core/pdf/render.h"
#include "gui/qt_convert.h"

namespace tollbeck::gui {

namespace {

// A deep copy: the picture outlives the decoder's buffer.
QImage to_qimage(const RgbImage& rgb) {
    QImage image(static_cast<int>(rgb.width), static_cast<int>(rgb.height), QImage::Format_RGB888);
    if (image.isNull()) return {};
    const std::size_t row_bytes = std::size_t{rgb.width} * 3;
    for (int y = 0; y < image.height(); ++y) {
        // Rows are copied one at a time because QImage pads each scanline to four bytes: a
        // 101-pixel row is 303 bytes in rgb.pixels but 304 in the image.
        std::memcpy(image.scanLine(y), rgb.pixels.data() + static_cast<std::size_t>(y) * row_bytes,
                    row_bytes);
    }
    return image;
}

}  // namespace

QImage decode_image(const std::filesystem::path& file, int box) {
    // A negative box is clamped to 0 before the unsigned cast, which would otherwise wrap it to a
    // huge size.
    const DisplayOptions options{static_cast<std::uint32_t>(std::max(box, 0)),
                                 OrientationHandling::Apply};
    const RgbDecode decoded = decode_rgb_for_display(file, options);
    if (decoded.image) return to_qimage(*decoded.image);
    if (decoded.foreign_format) return decode_image_with_qt(file, box);
    return {};
}

QImage decode_image_with_qt(const std::filesystem::path& file, int box) {
    QImageReader reader(path_to_qstring(file));
    reader.setAutoTransform(true);
    // The scaled size applies before the orientation turns the picture; both fit a square box.
    const QSize stored = reader.size();
    // Scaling is asked for only when the picture exceeds the box, so it is never enlarged; for
    // example, 4000×3000 with a box of 200 is read at 200×150.
    if (stored.isValid() && (stored.width() > box || stored.height() > box)) {
        reader.setScaledSize(stored.scaled(box, box, Qt::KeepAspectRatio));
    }
    return reader.read();
}

QImage render_pdf_page(const std::filesystem::path& file) {
    const RgbDecode rendered = render_pdf_first_page(file);
    return rendered.image ? to_qimage(*rendered.image) : QImage();
}

QImage render_pdf_page_fitted(const std::filesystem::path& file, int box) {
    const RgbDecode rendered =
        render_pdf_page_to_fit(file, static_cast<std::uint32_t>(std::max(box, 0)));
    return rendered.image ? to_qimage(*rendered.image) : QImage();
}

ThumbnailDecoders default_thumbnail_decoders() {
    // The lambda drops box to fit the decoder signature.
    return ThumbnailDecoders{
        decode_image, [](const std::filesystem::path& file, int) { return render_pdf_page(file); }};
}

ThumbnailDecoders default_preview_decoders() {
    return ThumbnailDecoders{decode_image, render_pdf_page_fitted};
}

}  // namespace tollbeck::gui
