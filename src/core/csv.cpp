/*
 * Writes and reads records in the dialect of csv.h. Writing quotes a field only when it holds a
 * delimiter, a quote or a line break, and ends every record with CR LF. Reading is a small state
 * machine over a string_view. Quoted text is copied in runs between quotes and unquoted text in
 * runs between delimiters. record_start_ remembers where each record began, so that its line can
 * be counted and a damaged record skipped.
 */
#include "core/csv.h"

#include <algorithm>
#include <ostream>
#include <system_error>

#include "core/fs_util.h"

namespace tollbeck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view RECORD_END = "\r\n";

void append_field(std::string& out, std::string_view field) {
    // Example: ab stays bare, a"b becomes "a""b" and a,b becomes "a,b".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

void append_csv_record(std::string& out, const CsvRecord& fields) {
    // A lone empty field written bare would be an empty line, which readers skip.
    if (fields.size() == 1 && fields.front().empty()) {
        out += "\"\"";
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            append_field(out, fields[i]);
        }
    }
    out += RECORD_END;
}

std::string format_csv_record(const CsvRecord& fields) {
    std::string out;
    append_csv_record(out, fields);
    return out;
}

void write_csv_record(std::ostream& out, const CsvRecord& fields) {
    out << format_csv_record(fields);
}

CsvReader::CsvReader(std::string_view text) : text_(text) {
    if (text_.starts_with(UTF8_BOM)) text_.remove_prefix(UTF8_BOM.size());
}

bool CsvReader::next(CsvRecord& record) {
    // FieldStart means nothing of the field has been read yet. Quoted lies between the opening and
    // closing quote. AfterQuote is just past the closing quote, where only a delimiter or a line
    // end keeps the record well formed.
    enum class State { FieldStart, Unquoted, Quoted, AfterQuote };
    State state = State::FieldStart;
    record.clear();
    record_start_ = pos_;
    well_formed_ = true;
    std::string field;
    const std::size_t size = text_.size();
    while (pos_ < size) {
        if (state == State::Quoted) {
            const std::size_t quote = text_.find('"', pos_);
            if (quote == std::string_view::npos) {
                field.append(text_.substr(pos_));
                pos_ = size;
                well_formed_ = false;
            } else if (quote + 1 < size && text_[quote + 1] == '"') {
                field.append(text_.substr(pos_, quote + 1 - pos_));
                pos_ = quote + 2;
            } else {
                field.append(text_.substr(pos_, quote - pos_));
                pos_ = quote + 1;
                state = State::AfterQuote;
            }
            continue;
        }
        const char c = text_[pos_];
        switch (c) {
            case ',':
                record.push_back(std::move(field));
                field.clear();
                state = State::FieldStart;
                ++pos_;
                break;
            case '\r':
            case '\n':
                ++pos_;
                if (c == '\r' && pos_ < size && text_[pos_] == '\n') ++pos_;
                // A line with nothing on it is not a record.
                if (state != State::FieldStart || !record.empty()) {
                    record.push_back(std::move(field));
                    return true;
                }
                // Moving record_start_ past the blank line makes record_line() and
                // resume_after_record_start() point at the record that follows it.
                record_start_ = pos_;
                break;
            case '"':
                if (state == State::FieldStart) {
                    state = State::Quoted;
                } else {
                    field += c;
                    state = State::Unquoted;
                    well_formed_ = false;
                }
                ++pos_;
                break;
            default: {
                if (state == State::AfterQuote) well_formed_ = false;
                // find_first_of gives npos when no stop character remains; min turns that into the
                // end of the text.
                const std::size_t end = std::min(text_.find_first_of(",\r\n\"", pos_), size);
                field.append(text_.substr(pos_, end - pos_));
                pos_ = end;
                state = State::Unquoted;
                break;
            }
        }
    }
    // Reached only at the end of a text with no trailing line break. An empty text, or one ending
    // right after a line break, has no further record, while a final line a, still yields the two
    // fields a and empty.
    if (state == State::FieldStart && record.empty()) return false;
    record.push_back(std::move(field));
    return true;
}

std::size_t CsvReader::record_line() const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < record_start_ && i < text_.size(); ++i) {
        if (text_[i] == '\n' ||
            (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
            ++line;
        }
    }
    return line;
}

void CsvReader::resume_after_record_start() {
    const std::size_t end = text_.find_first_of("\r\n", record_start_);
    if (end == std::string_view::npos) {
        pos_ = text_.size();
        return;
    }
    // A CR LF pair is stepped over as one break, the way next() ends a record.
    pos_ = end + (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n' ? 2 : 1);
}

std::vector<CsvRecord> parse_csv(std::string_view text) {
    std::vector<CsvRecord> records;
    CsvReader reader(text);
    for (CsvRecord record; reader.next(record);) records.push_back(std::move(record));
    return records;
}

std::vector<CsvRecord> read_csv_file(const fs::path& path) {
    return parse_csv(read_file_bytes(path));
}

}  // namespace tollbeck
