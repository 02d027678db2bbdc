/*
 * Converts between std::filesystem paths and QString: on Windows through the native wide string,
 * elsewhere through Qt's file-name encoding of the native bytes.
 */
#include "gui/qt_convert.h"

#include <QFile>

namespace tollbeck::gui {

QString path_to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

std::filesystem::path qstring_to_path(const QString& path) {
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

}  // namespace tollbeck::gui
