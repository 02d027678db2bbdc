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
}

}  // namespace
