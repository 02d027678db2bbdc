#include "gui/thumbnail_decoder.h"

#include <QImageReader>

#include "gui/qt_convert.h"

namespace tollbeck::gui {

QImage decode_image_with_qt(const std::filesystem::path& file, int box) {
    QImageReader reader(path_to_qstring(file));
    reader.setAutoTransform(true);
    // The scaled size applies before the orientation turns the picture; both fit a square box.
    const QSize stored = reader.size();
    if (stored.isValid() && (stored.width() > box || stored.height() > box)) {
        reader.setScaledSize(stored.scaled(box, box, Qt::KeepAspectRatio));
    }
    return reader.read();
}

ThumbnailDecoders qt_thumbnail_decoders() {
    return ThumbnailDecoders{decode_image_with_qt,
                             [](const std::filesystem::path&, int) { return QImage(); }};
}

bool has_pdf_extension(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext.size() != 4) return false;
    std::string lower;
    for (const char c : ext) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == ".pdf";
}

}  // namespace tollbeck::gui
