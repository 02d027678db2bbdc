// Build helper: writes the window icon as PNG files in the sizes of the desktop's hicolor icon
// theme, `OUT_DIR/<n>x<n>/apps/tollbeck.png`, so menus and launchers find it by name.
//
//   tollbeck-icon-sizes ICON OUT_DIR
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // loads the image format plugins (ICO)
    if (argc != 3) {
        std::fprintf(stderr, "usage: tollbeck-icon-sizes ICON OUT_DIR\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QImage icon = reader.read();
    if (icon.isNull()) {
        std::fprintf(stderr, "tollbeck-icon-sizes: cannot read %s: %s\n", argv[1],
                     qPrintable(reader.errorString()));
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1x%1/apps").arg(side);
        if (!out.mkpath(dir)) return 1;
        const QImage scaled =
            icon.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!scaled.save(out.filePath(dir + QStringLiteral("/tollbeck.png")), "PNG")) {
            std::fprintf(stderr, "tollbeck-icon-sizes: cannot write the %d-pixel icon\n", side);
            return 1;
        }
    }
    return 0;
}
