// The start-up routine of the window program.
#pragma once

#include <QString>
#include <QStringList>

namespace tollbeck::gui {

class MainWindow;

// Builds the application with its fixed light theme, opens the main window and runs the event
// loop; returns the loop's exit code.
int main(int argc, char** argv);

// `tollbeck BATCH_FOLDER`: opens the folder (a path or a file URL) named by the first argument
// after the program's name, if any.
void open_from_arguments(MainWindow& window, const QStringList& arguments);

// The application's fixed look: the Fusion style, the light palette, its name and, when the icon
// file is there, its icon. Needs the QApplication.
void apply_look(bool packaged);

// Whether `executable_dir` is the installed program directory (then its support programs, such
// as ExifTool, are put first on PATH); a build tree is left alone.
bool is_packaged(const QString& executable_dir, const QString& install_bindir);

}  // namespace tollbeck::gui
