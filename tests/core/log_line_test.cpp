// The batch log's line form: one line of text per message, whatever the message holds.
#include "core/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tollbeck::escape_control_characters;
using tollbeck::format_log_line;

TEST(LogLine, ControlCharactersBecomeVisibleEscapes) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text, caf\u00e9 \u2014 \\ stays", "plain text, caf\u00e9 \u2014 \\ stays"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
        {"c1 \u009b2J and \u0085", "c1 \\u009b2J and \\u0085"},
        {"\xc2", "\xc2"},  // a cut-off sequence is no control character
        // Every bidirectional control and both separators; their neighbours (U+2027, U+202F,
        // U+2065, U+206A) and a cut-off sequence stay.
        {"\u2028 \u2029 \u202a \u202b \u202c \u202d \u202e",
         "\\u2028 \\u2029 \\u202a \\u202b \\u202c \\u202d \\u202e"},
        {"a\u2066b\u2067c\u2068d\u2069e", "a\\u2066b\\u2067c\\u2068d\\u2069e"},
        {"\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
        {"title \xe2\x80", "title \xe2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.escaped;
        if (c.text.find('\n') == std::string::npos) {
            EXPECT_EQ(escape_control_characters(c.text, true), c.escaped) << c.escaped;
        }
    }
    EXPECT_EQ(escape_control_characters("one\ntwo\x1b", true), "one\ntwo\\x1b");
}

TEST(LogLine, FormattedLineEscapesTheMessageButKeepsItsOwnLineBreaks) {
    EXPECT_EQ(format_log_line("09:05:07", "success", "Elm\x1b[2J\nBatch Summary"),
              "[09:05:07] [SUCCESS] Elm\\x1b[2J\nBatch Summary");
    EXPECT_EQ(format_log_line("09:05:07", "info", "x"), "[09:05:07] [INFO   ] x");
    // A catalog title that would reverse the rest of the line or start a new one in a viewer.
    EXPECT_EQ(format_log_line("09:05:07", "info", "Elm \u202egpj.exe\u2029[ERROR]"),
              "[09:05:07] [INFO   ] Elm \\u202egpj.exe\\u2029[ERROR]");
}

}  // namespace
