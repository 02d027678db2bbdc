// Build helper: draws the program's icon, an archive box with a label and a check mark, as PNG
// files in the sizes of the desktop's hicolor icon theme, `OUT_DIR/<n>x<n>/apps/tollbeck.png`,
// so menus and launchers find it by name.
//
//   tollbeck-icon-sizes OUT_DIR
//
// Each size is drawn afresh from the shapes rather than scaled from one bitmap: a 256-pixel icon
// scaled up from 64 pixels is blurred, and one scaled down to 16 loses its edges. The shapes are
// those of the window's 64-pixel icon (assets/icon.ico), given here on its 64-unit grid; their
// edges are put on whole pixels at every size so that small icons stay crisp.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const QColor LID(0x2e, 0x75, 0xb6);
const QColor BOX(0x1f, 0x4e, 0x79);
const QColor LABEL(0xf2, 0xf2, 0xf2);
const QColor CHECK(0x70, 0xad, 0x47);

// A rectangle of the 64-unit grid on a side-pixel canvas, its edges on whole pixels.
QRectF snapped(double left, double top, double right, double bottom, int side) {
    const double unit = side / 64.0;
    const auto on_pixel = [unit](double v) { return std::round(v * unit); };
    return QRectF(QPointF(on_pixel(left), on_pixel(top)),
                  QPointF(on_pixel(right), on_pixel(bottom)));
}

QImage draw_icon(int side) {
    QImage icon(side, side, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double unit = side / 64.0;
    // Corners round only where there are pixels enough to show it.
    const double radius = side >= 32 ? 2.0 * unit : 0.0;

    painter.setBrush(BOX);
    painter.drawRoundedRect(snapped(6, 21, 58, 57, side), radius, radius);
    painter.setBrush(LID);
    painter.drawRoundedRect(snapped(3, 8, 61, 22, side), radius, radius);
    painter.setBrush(LABEL);
    painter.drawRoundedRect(snapped(22, 28, 42, 37, side), radius, radius);

    QPainterPath check;
    check.moveTo(21 * unit, 46 * unit);
    check.lineTo(28 * unit, 53 * unit);
    check.lineTo(44 * unit, 40 * unit);
    QPen pen(CHECK, std::max(1.5, 4.0 * unit), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
    return icon;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // QPainter's raster engine wants a GUI application
    if (argc != 2) {
        std::fprintf(stderr, "usage: tollbeck-icon-sizes OUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString dir = QStringLiteral("%1x%1/apps").arg(side);
        if (!out.mkpath(dir)) return 1;
        if (!draw_icon(side).save(out.filePath(dir + QStringLiteral("/tollbeck.png")), "PNG")) {
            std::fprintf(stderr, "tollbeck-icon-sizes: cannot write the %d-pixel icon\n", side);
            return 1;
        }
    }
    return 0;
}
