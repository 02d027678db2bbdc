// The dockable log console: every line is shown coloured by its level and timestamped, and, once
// a batch is open, appended to that batch's `catalog/batch.log`. Window thread only; lines from a
// worker arrive through its queued log_message signal.
#pragma once

#include <QDockWidget>
#include <filesystem>
#include <optional>

#include "core/log_sink.h"

class QTextEdit;

namespace tollbeck::gui {

class ConsoleWindow : public QDockWidget {
    Q_OBJECT
public:
    explicit ConsoleWindow(QWidget* parent = nullptr);

    // From now on every line is also appended to this file; none stops filing. The file is
    // opened, appended to and closed for each line, so nothing is lost if the program ends.
    void set_log_path(std::optional<std::filesystem::path> path);
    [[nodiscard]] const std::optional<std::filesystem::path>& log_path() const { return log_path_; }

    // Empties the view; the log file is not touched.
    void clear();

    // A sink that shows lines here. Call it on the window's thread only; after the console is
    // gone it drops every line.
    [[nodiscard]] LogSink sink();

    [[nodiscard]] const QTextEdit& view() const { return *view_; }

public slots:
    // Shows one line and files it. An unknown level is shown in the colour of "info". A log file
    // that cannot be written is skipped silently: the line is already on screen.
    void append_message(const QString& message, const QString& level = QStringLiteral("info"));

private:
    QTextEdit* view_;
    std::optional<std::filesystem::path> log_path_;
};

// The view's text colour of a level: "#222222", "#cc6600", "#cc0000" or "#006600".
QString level_color(const QString& level);

// The message as rich text: "&", "<", ">" escaped in that order, line feeds as "<br>".
QString escape_console_message(const QString& message);

}  // namespace tollbeck::gui
