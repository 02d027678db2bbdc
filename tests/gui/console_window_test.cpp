/*
 * Exercises ConsoleWindow, a dock whose read-only QTextEdit shows each message as one block
 * prefixed with "[HH:MM:SS] " and coloured by level. When a log path is set, every message is also
 * appended to that file with the same time and a padded upper-case level tag. The helpers read the
 * last block and the colour at its end, and strip the time prefix after checking it is present.
 * sink() hands out a LogSink that keeps working after the console is destroyed, by dropping its
 * lines.
 */
#include "gui/console_window.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextEdit>

#include "support/temp_dir.h"

namespace tollbeck::gui {
namespace {

using tollbeck::testing::read_file;
using tollbeck::testing::TempDir;

// The pattern is anchored at the start and requires exactly two digits for each of hours, minutes
// and seconds, followed by one space.
const QRegularExpression TIME_PREFIX(QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\] "));

// The line without its "[HH:MM:SS] " prefix, which must be there.
QString after_time(const QString& line) {
    EXPECT_TRUE(TIME_PREFIX.match(line).hasMatch()) << line.toStdString();
    // "[HH:MM:SS] " is 11 characters, so mid(11) leaves just the message.
    return line.mid(11);
}

QTextBlock last_block(const ConsoleWindow& console) {
    return console.view().document()->lastBlock();
}

// The colour of the text at the end of the entry.
QString entry_color(const QTextBlock& block) {
    // The format at the end of the block is that of the character before the cursor, which is the
    // last character of the entry's text.
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock);
    return cursor.charFormat().foreground().color().name();
}

TEST(ConsoleWindow, IsAMovableFloatableDockWithoutCloseButton) {
    const ConsoleWindow console;
    EXPECT_EQ(console.windowTitle(), QStringLiteral("Console"));
    EXPECT_EQ(console.features(),
              QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    EXPECT_TRUE(console.view().isReadOnly());
    EXPECT_EQ(console.view().lineWrapMode(), QTextEdit::WidgetWidth);
    EXPECT_FALSE(console.log_path());
}

TEST(ConsoleWindow, ColoursEachLevelAndUnknownLevelsLikeInfo) {
    ConsoleWindow console;
    struct Case {
        const char* level;
        const char* color;
    };
    // "debug" and any level without its own colour fall back to the info colour #222222, as does a
    // call with no level.
    for (const Case& c :
         {Case{"info", "#222222"}, Case{"warning", "#cc6600"}, Case{"error", "#cc0000"},
          Case{"success", "#006600"}, Case{"debug", "#222222"}}) {
        console.append_message(QStringLiteral("a line"), QLatin1String(c.level));
        EXPECT_EQ(entry_color(last_block(console)), QLatin1String(c.color)) << c.level;
    }
    console.append_message(QStringLiteral("default level"));
    EXPECT_EQ(entry_color(last_block(console)), QStringLiteral("#222222"));
}

TEST(ConsoleWindow, ShowsMarkupLiterallyAndKeepsIndentation) {
    ConsoleWindow console;
    // The text is inserted literally, so tags stay visible and "&amp;" is not turned into "&".
    console.append_message(QStringLiteral("a <b>bold</b> & \"quoted\" &amp; claim"));
    EXPECT_EQ(after_time(last_block(console).text()),
              QStringLiteral("a <b>bold</b> & \"quoted\" &amp; claim"));

    console.append_message(QStringLiteral("    file line"));
    EXPECT_EQ(after_time(last_block(console).text()), QStringLiteral("    file line"));
}

TEST(ConsoleWindow, AMultiLineMessageIsOneEntryWithInnerBreaks) {
    ConsoleWindow console;
    console.append_message(QStringLiteral("first"));
    const int blocks_before = console.view().document()->blockCount();
    // A multi-line message adds exactly one block: its newlines become QChar::LineSeparator, and
    // only the first line carries the time prefix.
    console.append_message(QStringLiteral("Batch Summary\n  folders: 2\n  media: 9"), "success");

    EXPECT_EQ(console.view().document()->blockCount(), blocks_before + 1);
    const QStringList lines = last_block(console).text().split(QChar::LineSeparator);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] Batch Summary")));
    EXPECT_EQ(lines[1], QStringLiteral("  folders: 2"));
    EXPECT_EQ(lines[2], QStringLiteral("  media: 9"));
    EXPECT_EQ(entry_color(last_block(console)), QStringLiteral("#006600"));
}

TEST(ConsoleWindow, FilesEachLineUnescapedWithThePaddedLevelAndTheShownTime) {
    const TempDir dir;
    const std::filesystem::path log = dir / "batch.log";
    tollbeck::testing::write_file(log, "[08:00:00] [INFO   ] earlier session\n");
    ConsoleWindow console;
    console.set_log_path(log);

    console.append_message(QStringLiteral("a <tag> & more"), QStringLiteral("info"));
    console.append_message(QStringLiteral("Batch Summary\n  media: 9\n  rejects: 0"),
                           QStringLiteral("success"));
    console.append_message(QStringLiteral("odd"), QStringLiteral("debug"));
    console.append_message(QStringLiteral("long"), QStringLiteral("critical"));
    console.append_message(QStringLiteral("w"), QStringLiteral("warning"));

    // The file ends with a newline, so splitting on '\n' yields a ninth, empty item. Continuation
    // lines are written without time or level.
    const QStringList lines = QString::fromStdString(read_file(log)).split(u'\n');
    ASSERT_EQ(lines.size(), 9) << read_file(log);
    EXPECT_EQ(lines[0], QStringLiteral("[08:00:00] [INFO   ] earlier session"));
    // Level tags are upper-cased and padded to seven characters inside the brackets; "CRITICAL" is
    // longer and is written in full, unpadded.
    EXPECT_EQ(after_time(lines[1]), QStringLiteral("[INFO   ] a <tag> & more"));
    EXPECT_EQ(after_time(lines[2]), QStringLiteral("[SUCCESS] Batch Summary"));
    EXPECT_EQ(lines[3], QStringLiteral("  media: 9"));
    EXPECT_EQ(lines[4], QStringLiteral("  rejects: 0"));
    EXPECT_EQ(after_time(lines[5]), QStringLiteral("[DEBUG  ] odd"));
    EXPECT_EQ(after_time(lines[6]), QStringLiteral("[CRITICAL] long"));
    EXPECT_EQ(after_time(lines[7]), QStringLiteral("[WARNING] w"));
    EXPECT_EQ(lines[8], QString());
    // The view and the file carry the same time.
    EXPECT_EQ(lines[7].left(11), last_block(console).text().left(11));
}

TEST(ConsoleWindow, WritesNoFileWithoutALogPathAndClearLeavesTheFile) {
    const TempDir dir;
    ConsoleWindow console;
    console.append_message(QStringLiteral("before any batch"));
    // With no log path, nothing is written, so the directory stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    const std::filesystem::path log = dir / "batch.log";
    console.set_log_path(log);
    console.append_message(QStringLiteral("filed"));
    // clear() empties the view only; the file keeps what was already written.
    console.clear();
    EXPECT_TRUE(console.view().document()->toPlainText().isEmpty());
    // Passing nullopt turns filing off, so later messages are shown but not written.
    console.set_log_path(std::nullopt);
    console.append_message(QStringLiteral("not filed"));

    const std::string filed = read_file(log);
    EXPECT_NE(filed.find("filed\n"), std::string::npos);
    EXPECT_EQ(filed.find("not filed"), std::string::npos);
}

TEST(ConsoleWindow, AnUnwritableLogLeavesTheConsoleWorking) {
    const TempDir dir;
    ConsoleWindow console;
    // A folder cannot be opened as a file, whoever runs the test.
    console.set_log_path(dir.path());
    console.append_message(QStringLiteral("still shown"), QStringLiteral("error"));
    console.set_log_path(dir / "missing folder" / "batch.log");
    console.append_message(QStringLiteral("shown too"));

    EXPECT_TRUE(last_block(console).text().endsWith(QStringLiteral("] shown too")));
    EXPECT_TRUE(last_block(console).previous().text().endsWith(QStringLiteral("] still shown")));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing folder"));
}

TEST(ConsoleWindow, SinkShowsLinesAndDropsThemOnceTheConsoleIsGone) {
    LogSink sink;
    {
        ConsoleWindow console;
        // The sink is copied out of the console's scope; after the console is destroyed, calling
        // it must drop the line rather than touch the destroyed widget.
        sink = console.sink();
        sink("from the facade", "warning");
        EXPECT_TRUE(last_block(console).text().endsWith(QStringLiteral("] from the facade")));
        EXPECT_EQ(entry_color(last_block(console)), QStringLiteral("#cc6600"));
    }
    sink("after the console closed", "info");
}

}  // namespace
}  // namespace tollbeck::gui
