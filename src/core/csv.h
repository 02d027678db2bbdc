// The one CSV dialect that every file this program writes or reads uses: UTF-8 without a
// byte-order mark, comma delimiter, a field quoted with double quotes only when it holds a comma,
// a double quote, a carriage return or a line feed, inner quotes doubled, CR LF after every
// record, the header record first and absent values written as empty fields.
//
// Text is handled as bytes: nothing is transcoded or validated, so whatever a file holds comes
// back unchanged through a read and a write.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

using CsvRecord = std::vector<std::string>;

// One record in the dialect, CR LF included.
[[nodiscard]] std::string format_csv_record(const CsvRecord& fields);
// Appends one record, CR LF included, to `out`.
void append_csv_record(std::string& out, const CsvRecord& fields);
// Writes one record, CR LF included; the stream's error state is the caller's to check.
void write_csv_record(std::ostream& out, const CsvRecord& fields);

// Reads records one at a time. Outside quotes CR LF, a bare LF and a bare CR each end a record;
// inside quotes they belong to the field. A leading UTF-8 byte-order mark is dropped, completely
// empty lines are not records, and the last record needs no line break. Input that breaks the
// dialect is read leniently rather than refused, keeping every byte of text: a quote inside an
// unquoted field is kept as a character, text after a closing quote is added to the field, and a
// quote left open runs to the end of the text. Time is linear in the length of the text.
class CsvReader {
public:
    // The text must outlive the reader.
    explicit CsvReader(std::string_view text);
    // Replaces `record` with the next record; false, with `record` empty, at the end of the text.
    bool next(CsvRecord& record);

    // Whether the last record kept to the dialect: every quoted field closed and followed by a
    // delimiter or the record's end, and no quote inside an unquoted field. A quote left open by
    // a damaged record swallows the lines after it, which a strict reader takes back with
    // resume_after_record_start().
    [[nodiscard]] bool well_formed() const { return well_formed_; }
    // The line, counted from 1, on which the last record started.
    [[nodiscard]] std::size_t record_line() const;
    // Reads on from the line after the one on which the last record started.
    void resume_after_record_start();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t record_start_ = 0;
    bool well_formed_ = true;
};

// All records of a whole text, read as CsvReader does.
[[nodiscard]] std::vector<CsvRecord> parse_csv(std::string_view text);

// Reads and parses a whole file; throws as read_file_bytes does.
[[nodiscard]] std::vector<CsvRecord> read_csv_file(const std::filesystem::path& path);

}  // namespace tollbeck
