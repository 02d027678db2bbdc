/*
 * Checks the CSV helpers by their exact bytes. Each round-trip record is formatted to a string,
 * streamed to an ostream and parsed back. Whole texts are parsed with every kind of line break, a
 * leading byte-order mark and loose quoting. A file built with append_csv_record is read back by
 * read_csv_file. The cases fix the dialect: CR LF ends every record, and fields holding a comma,
 * quote, CR or LF are quoted with inner quotes doubled, while spaces and UTF-8 bytes stay bare. A
 * missing file or a directory makes read_csv_file throw std::filesystem::filesystem_error.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using Records = std::vector<CsvRecord>;

// One record with the exact bytes that format_csv_record and write_csv_record must produce for it,
// and that parse_csv must turn back into the same record.
struct RoundTripCase {
    const char* name;
    CsvRecord fields;
    std::string bytes;
};

TEST(CsvTest, RecordsAreWrittenInTheDialectAndReadBackUnchanged) {
    // A single empty field is written as two quotes because written bare it would be an empty
    // line, which parse_csv skips, so the record would be lost on reading.
    const RoundTripCase cases[] = {
        {"plain fields stay bare", {"a", "b c"}, "a,b c\r\n"},
        {"comma is quoted", {"a,b", "c"}, "\"a,b\",c\r\n"},
        {"quote is quoted and doubled", {"say \"hi\"", "x"}, "\"say \"\"hi\"\"\",x\r\n"},
        {"line feed is quoted", {"one\ntwo"}, "\"one\ntwo\"\r\n"},
        {"carriage return is quoted", {"one\rtwo"}, "\"one\rtwo\"\r\n"},
        {"CR LF inside is kept", {"a\r\nb", ""}, "\"a\r\nb\",\r\n"},
        {"empty fields are nothing", {"", "b", ""}, ",b,\r\n"},
        {"a lone empty field is not an empty line", {""}, "\"\"\r\n"},
        {"spaces and UTF-8 need no quotes",
         {" padded ", "Caf\xC3\xA9 \xE2\x80\x94"},
         " padded ,Caf\xC3\xA9 \xE2\x80\x94\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_csv_record(c.fields), c.bytes);
        std::ostringstream stream;
        write_csv_record(stream, c.fields);
        EXPECT_EQ(stream.str(), c.bytes);
        // Records{c.fields} holds exactly one record, so the closing CR LF must not yield a
        // further empty record.
        EXPECT_EQ(parse_csv(c.bytes), Records{c.fields});
    }
}

// A whole input text and every record parse_csv must return for it, in order.
struct ParseCase {
    const char* name;
    std::string text;
    Records records;
};

TEST(CsvTest, ParsesWholeTexts) {
    // The parser is lenient rather than strict: a quote opens quoting only at the start of a
    // field, text after a closing quote is appended to the field, so "ab"cd gives abcd, and an
    // unclosed quote takes the rest of the text into the field instead of failing. A line holding
    // only a comma is a record of two empty fields, while a truly empty line gives no record.
    const ParseCase cases[] = {
        {"empty text", "", {}},
        {"byte-order mark is dropped",
         "\xEF\xBB\xBFMediaFolder,Filename\r\nF1,a.jpg\r\n",
         {{"MediaFolder", "Filename"}, {"F1", "a.jpg"}}},
        {"byte-order mark alone", "\xEF\xBB\xBF", {}},
        {"no final line break", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"bare line feeds", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"bare carriage return", "a\rb", {{"a"}, {"b"}}},
        {"empty lines are skipped", "a\r\n\r\n\n\r\nb\r\n\r\n", {{"a"}, {"b"}}},
        {"a line of commas is a record", "a\r\n,\r\n", {{"a"}, {"", ""}}},
        {"trailing comma gives an empty last field", "a,\r\n", {{"a", ""}}},
        {"quoted line breaks and commas stay in the field",
         "\"x,\r\ny\",\"\n\",z\r\nnext\r\n",
         {{"x,\r\ny", "\n", "z"}, {"next"}}},
        {"empty quoted field at the end of the text", "a,\"\"", {{"a", ""}}},
        {"quote inside an unquoted field is a character", "a\"b,c\r\n", {{"a\"b", "c"}}},
        {"text after a closing quote joins the field", "\"ab\"cd,e\r\n", {{"abcd", "e"}}},
        {"an open quote runs to the end", "a,\"bc\r\nd", {{"a", "bc\r\nd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_csv(c.text), c.records);
    }
}

TEST(CsvTest, FileRoundTripKeepsEveryRecord) {
    const testing::TempDir dir;
    // The last record begins with the byte-order mark bytes but does not start the text, so they
    // must survive. The all-empty record must come back as three empty fields rather than being
    // skipped.
    const Records records{
        {"MediaFolder", "Filename", "Note"},
        {"F0001-x-OF300", "a, b.jpg", "first \"line\"\r\nsecond"},
        {"", "", ""},
        {"\xEF\xBB\xBF starts like a mark", "x", "\n"},
    };
    std::string bytes;
    for (const auto& record : records) append_csv_record(bytes, record);
    testing::write_file(dir / "log.csv", bytes);

    EXPECT_EQ(read_csv_file(dir / "log.csv"), records);
}

TEST(CsvTest, UnreadableFileThrowsWithItsPath) {
    const testing::TempDir dir;
    try {
        (void)read_csv_file(dir / "missing.csv");
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& e) {
        // The error carries the errc for a missing file and the exact path that was asked for.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), dir / "missing.csv");
    }
    // A path naming a directory is refused with the same exception type.
    EXPECT_THROW((void)read_csv_file(dir.path()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tollbeck
