#include "core/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

namespace tollbeck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view RECORD_END = "\r\n";

void append_field(std::string& out, std::string_view field) {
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

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

std::string read_whole_file(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("cannot open file for reading", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", path);
    std::string bytes;
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read file", path);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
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

std::vector<CsvRecord> parse_csv(std::string_view text) {
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());

    enum class State { FieldStart, Unquoted, Quoted, AfterQuote };
    State state = State::FieldStart;
    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;

    const auto end_field = [&] {
        record.push_back(std::move(field));
        field.clear();
        state = State::FieldStart;
    };
    const auto end_record = [&] {
        // A line with nothing on it is not a record.
        if (state != State::FieldStart || !record.empty()) {
            end_field();
            records.push_back(std::move(record));
            record.clear();
        }
        state = State::FieldStart;
    };

    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (state == State::Quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < size && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                state = State::AfterQuote;
            }
            continue;
        }
        switch (c) {
            case ',':
                end_field();
                break;
            case '\r':
                if (i + 1 < size && text[i + 1] == '\n') ++i;
                end_record();
                break;
            case '\n':
                end_record();
                break;
            case '"':
                if (state == State::FieldStart) {
                    state = State::Quoted;
                } else {
                    field += c;
                    state = State::Unquoted;
                }
                break;
            default:
                field += c;
                state = State::Unquoted;
                break;
        }
    }
    end_record();
    return records;
}

std::vector<CsvRecord> read_csv_file(const fs::path& path) {
    return parse_csv(read_whole_file(path));
}

}  // namespace tollbeck
