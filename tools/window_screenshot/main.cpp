// Saves a picture of the main window as an operator sees it: a batch opened and scanned, its first
// folder shown with every thumbnail in, the filter showing the files that are not ready, two files
// selected and the first one open in the preview window, which floats over the main window's
// lower right corner in the picture. Used for the README's screenshot.
// With --mid-scan the picture is taken while the opening scan runs instead, once the status bar
// shows its progress with an estimate of the time left.
//
//   tollbeck-screenshot BATCH_FOLDER OUT.png [--mid-scan]
#include <QApplication>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QProgressBar>
#include <QTest>
#include <cstdio>
#include <string_view>

#include "gui/app.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_filter.h"
#include "gui/media_table.h"
#include "gui/preview_window.h"
#include "gui/thumbnail_pane.h"

namespace {

constexpr int WAIT_MS = 300000;

bool wait_for(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, WAIT_MS);
}

}  // namespace

int main(int argc, char** argv) {
    const bool mid_scan = argc == 4 && std::string_view(argv[3]) == "--mid-scan";
    if (argc != 3 && !mid_scan) {
        std::fprintf(stderr, "Usage: tollbeck-screenshot BATCH_FOLDER OUT.png [--mid-scan]\n");
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));
    QApplication app(argc, argv);
    tollbeck::gui::apply_look(false);

    tollbeck::gui::MainWindow window;
    window.resize(1400, 900);
    window.show();
    window.open_batch(QString::fromLocal8Bit(argv[1]));
    if (mid_scan) {
        const bool caught = wait_for([&] {
            return !window.is_busy() ||
                   (window.progress_bar().isVisible() && window.progress_bar().value() > 0 &&
                    window.progress_label().text().contains(QStringLiteral("left")));
        });
        if (!caught || !window.is_busy()) {
            std::fprintf(stderr, "tollbeck-screenshot: the scan ended before it could be caught\n");
            return 1;
        }
        QTest::qWait(50);  // let the status bar lay out the longer text
        if (!window.grab().save(QString::fromLocal8Bit(argv[2]))) {
            std::fprintf(stderr, "tollbeck-screenshot: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (!wait_for([&] { return !window.is_busy(); }) || !window.batch_is_open()) {
        std::fprintf(stderr, "tollbeck-screenshot: the batch did not open\n");
        return 1;
    }
    auto& folders = window.folder_pane();
    if (folders.topLevelItemCount() > 0) {
        QTest::mouseClick(folders.viewport(), Qt::LeftButton, {},
                          folders.visualItemRect(folders.topLevelItem(0)).center());
    }
    auto& table = window.media_table();
    // The files that need work, when the folder has any.
    window.filter_bar().readiness_box().setCurrentIndex(1);
    if (table.media_model().rowCount() == 0) window.filter_bar().readiness_box().setCurrentIndex(0);
    QTest::qWait(50);
    const int rows = table.media_model().rowCount();
    if (rows > 1) {
        QItemSelection selection;
        selection.select(table.media_model().index(0, 0),
                         table.media_model().index(1, table.media_model().columnCount() - 1));
        table.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    wait_for([&] { return window.thumbnail_pane().pending_pictures() == 0; });
    QTest::qWait(200);  // let the last pictures paint

    QPixmap picture = window.grab();
    if (rows > 0) {
        window.open_preview(table.media_model().index(0, 0).data(Qt::UserRole).toLongLong());
        tollbeck::gui::PreviewWindow* preview = window.preview();
        if (preview != nullptr) {
            preview->resize(picture.width() * 11 / 20, picture.height() * 11 / 20);
            wait_for([&] { return !preview->is_loading(); });
            QTest::qWait(200);
            const QPixmap floating = preview->grab();
            QPainter painter(&picture);
            const QPoint corner(picture.width() - floating.width() - 24,
                                picture.height() - floating.height() - 40);
            painter.fillRect(QRect(corner + QPoint(4, 4), floating.size()), QColor(0, 0, 0, 70));
            painter.drawPixmap(corner, floating);
            painter.setPen(QColor(0x55, 0x55, 0x55));
            painter.drawRect(QRect(corner, floating.size()).adjusted(0, 0, -1, -1));
        }
    }
    if (!picture.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "tollbeck-screenshot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
