/*
 * Starts the desktop program. It answers --version before Qt starts, then decides whether it runs
 * from the install's binary directory. When it does, it puts that directory first on PATH and
 * takes its icon from the installed assets. It sets a fixed light Fusion look, shows the main
 * window and opens a batch named by the first argument.
 */
#include "gui/app.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QPalette>
#include <QStyleFactory>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/version.h"
#include "gui/main_window.h"

#ifndef TOLLBECK_INSTALL_BINDIR
// Left empty when the build gives none; an empty directory has no canonical path, so the program
// is then never seen as packaged.
#define TOLLBECK_INSTALL_BINDIR ""
#endif
#ifndef TOLLBECK_GUI_ASSETS_DIR
#define TOLLBECK_GUI_ASSETS_DIR ""
#endif
#ifndef TOLLBECK_INSTALL_ASSETS_DIR
#define TOLLBECK_INSTALL_ASSETS_DIR ""
#endif

namespace tollbeck::gui {

namespace {

std::filesystem::path executable_dir(const char* argv0) {
    std::error_code ec;
    // /proc/self/exe gives the real binary even when started through a link; where it cannot be
    // read, argv[0] made absolute is used instead.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::absolute(argv0, ec);
    return self.parent_path();
}

void put_support_dir_on_path(const std::filesystem::path& dir) {
    const char* previous = std::getenv("PATH");
    // The directory is put before the existing entries, so programs found there are used ahead of
    // others with the same name.
    const std::string value = dir.string() + ":" + (previous != nullptr ? previous : "");
    qputenv("PATH", QByteArray::fromStdString(value));
}

QPalette light_palette() {
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const char* color) {
        // The two-argument setColor sets the role for every colour group, so the disabled
        // overrides below must come after it.
        palette.setColor(role, QColor(QString::fromLatin1(color)));  // every colour group
    };
    set(QPalette::Window, "#f0f0f0");
    set(QPalette::WindowText, "#000000");
    set(QPalette::Base, "#ffffff");
    set(QPalette::AlternateBase, "#f5f5f5");
    set(QPalette::Text, "#000000");
    set(QPalette::Button, "#f0f0f0");
    set(QPalette::ButtonText, "#000000");
    set(QPalette::ToolTipBase, "#ffffff");
    set(QPalette::ToolTipText, "#000000");
    set(QPalette::Highlight, "#3399ff");
    set(QPalette::HighlightedText, "#ffffff");
    set(QPalette::PlaceholderText, "#777777");
    const QColor disabled(QStringLiteral("#a0a0a0"));
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

}  // namespace

void open_from_arguments(MainWindow& window, const QStringList& arguments) {
    // Only the first argument is used, and an empty one is ignored.
    if (arguments.size() < 2 || arguments.at(1).isEmpty()) return;
    // The desktop may hand over a file URL rather than a path.
    const QUrl url(arguments.at(1));
    // A plain path is not a local-file URL, so it is passed on as given.
    window.open_batch(url.isLocalFile() ? url.toLocalFile() : arguments.at(1));
}

bool is_packaged(const QString& executable_dir, const QString& install_bindir) {
    // Canonical paths, so that a symlinked prefix still counts; a directory that does not exist
    // has no canonical path and is never the install directory.
    const QString self = QFileInfo(executable_dir).canonicalFilePath();
    const QString bindir = QFileInfo(install_bindir).canonicalFilePath();
    return !self.isEmpty() && !bindir.isEmpty() && QDir::cleanPath(self) == QDir::cleanPath(bindir);
}

void apply_look(bool packaged) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(light_palette());
    QApplication::setApplicationName(QStringLiteral("Tollbeck"));
    const QString icon = packaged ? QStringLiteral(TOLLBECK_INSTALL_ASSETS_DIR "/icon.ico")
                                  : QStringLiteral(TOLLBECK_GUI_ASSETS_DIR "/icon.ico");
    // A missing icon file is skipped and the default icon stays.
    if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));
}

int main(int argc, char** argv) {
    // Answered before Qt starts, so that it works without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s\n", version_line("tollbeck").c_str());
        return 0;
    }
    const auto exe_dir = executable_dir(argv[0]);
    const bool packaged = is_packaged(QString::fromStdString(exe_dir.string()),
                                      QStringLiteral(TOLLBECK_INSTALL_BINDIR));
    if (packaged) put_support_dir_on_path(exe_dir);
    // Set before the QApplication exists, so the image-I/O log category is muted from the start.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));

    QApplication app(argc, argv);
    apply_look(packaged);
    MainWindow window;
    window.show();
    open_from_arguments(window, QApplication::arguments());
    return QApplication::exec();
}

}  // namespace tollbeck::gui
