/*
 * Parses and builds the names of batch folders, item-set folders and media files, and normalizes
 * texts for sorting and storage. The file-name parsers read a stem from its end with the Backward
 * cursor. They try each combination of optional type and place suffixes and keep the match that
 * leaves the longest slug. The builders assemble canonical names and ids, zero-padding document
 * and page numbers to four digits. The remaining helpers make sort keys, slugs, issue tokens and
 * titles, and join and split issue lists.
 */
#include "core/naming.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/ascii.h"
#include "core/constants.h"
#include "core/file_kind.h"

namespace tollbeck {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Simple lower-case mapping of the letters of Latin-1, Latin Extended-A, Greek and Cyrillic, the
// scripts that turn up in place and file names. Every mapping stays within two-byte UTF-8, so
// lower-casing never changes a text's length. U+0130 is left alone: its lower case is two code
// points.
std::uint32_t lower_code_point(std::uint32_t c) {
    // Latin-1 capitals lie 0x20 below their small letters; U+00D7 is skipped because it is a sign,
    // not a letter. For example U+00C9 gives U+00E9.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // In these ranges a capital is even and its small letter is the next odd code point, so
    // setting bit 0 lowers it (U+0100 to U+0101) and leaves small letters unchanged.
    if ((c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177)) return c | 1u;
    // Here capitals are odd, so an odd code point gains one (U+0139 to U+013A) and an even one
    // stays as it is.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c + (c & 1u);
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    // Cyrillic U+0400 to U+040F lower by 0x50 into U+0450 to U+045F; the main capitals U+0410 to
    // U+042F lower by 0x20.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

// Bytes that are not well-formed UTF-8 are kept as they are.
std::string lower(std::string_view text) {
    // Works on a copy. ASCII bytes are lowered. A lead byte 0xC2 to 0xDF followed by a
    // continuation byte is decoded, lowered and re-encoded into the same two bytes. Bytes of
    // longer sequences and stray continuation bytes fall through unchanged, one at a time.
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(out[i]);
        if (b0 < 0x80) {
            out[i] = ascii_lower(out[i]);
        } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < out.size()) {
            const auto b1 = static_cast<unsigned char>(out[i + 1]);
            if ((b1 & 0xC0u) != 0x80u) continue;
            const std::uint32_t cp = lower_code_point(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu));
            out[i] = static_cast<char>(0xC0u | (cp >> 6));
            out[i + 1] = static_cast<char>(0x80u | (cp & 0x3Fu));
            ++i;
        }
    }
    return out;
}

// The value of a run of decimal digits, or nothing when it does not fit: such a run cannot stand
// for a number in any grammar.
std::optional<std::int64_t> digits_value(std::string_view digits) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : digits) {
        const std::int64_t d = c - '0';
        // This check is exact: value * 10 + d fits int64 only if value <= (max - d) / 10. So
        // "9223372036854775808" fails on its last digit instead of wrapping.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Consumes a name's tail from its end towards its start. Every digit part of a tail is bounded by
// non-digits, so it is always the whole run of digits that ends where the cursor stands; reading
// backwards therefore settles each tail in one pass without backtracking.
class Backward {
public:
    explicit Backward(std::string_view text) : text_(text), end_(text.size()) {}

    [[nodiscard]] std::size_t end() const { return end_; }

    // Takes the whole run of digits that ends at the cursor. With no run, or one that overflows,
    // it fails without moving. On "a12b34" it takes 34 and stops before the b.
    bool digits(std::int64_t& value) {
        std::size_t start = end_;
        while (start > 0 && is_digit(text_[start - 1])) --start;
        if (start == end_) return false;
        const auto parsed = digits_value(text_.substr(start, end_ - start));
        if (!parsed) return false;
        value = *parsed;
        end_ = start;
        return true;
    }

    bool one_of(char a, char b) {
        if (end_ == 0 || (text_[end_ - 1] != a && text_[end_ - 1] != b)) return false;
        --end_;
        return true;
    }
    bool is(char c) { return one_of(c, c); }

    // Two ASCII letters, returned upper-cased.
    bool two_letters(std::string& code) {
        if (end_ < 2 || !is_ascii_letter(text_[end_ - 2]) || !is_ascii_letter(text_[end_ - 1])) {
            return false;
        }
        code = {ascii_upper(text_[end_ - 2]), ascii_upper(text_[end_ - 1])};
        end_ -= 2;
        return true;
    }

    // "-OP<digits>" in either case.
    bool place(std::int64_t& id) {
        // Reads right to left: the digits, then P, O and the hyphen, each letter in either case.
        // So "-OP123" and "-op123" both give 123.
        return digits(id) && one_of('p', 'P') && one_of('o', 'O') && is('-');
    }
    // "-<two letters>".
    bool type(std::string& code) { return two_letters(code) && is('-'); }

private:
    std::string_view text_;
    std::size_t end_;
};

// The optional type and place parts of the file grammars, in order of preference: both, type
// only, place only, neither. The different combinations can never match the same text (they
// differ in the last characters), but the longest free part and then the preference decide
// anyway, so the result does not lean on that.
constexpr std::pair<bool, bool> OPTIONAL_TAIL_PARTS[] = {
    {true, true}, {true, false}, {false, true}, {false, false}};

// A failed part can leave the cursor and the name partly advanced, which is why each caller starts
// every combination on a fresh cursor and record. The place is read first because it stands last:
// "...-LT-OP12" gives place 12, then type "LT".
template <class Name>
bool take_optional_tail(Backward& cursor, bool with_type, bool with_place, Name& name) {
    if (with_place) {
        std::int64_t id = 0;
        if (!cursor.place(id)) return false;
        name.place_id = id;
    }
    if (with_type) {
        std::string code;
        if (!cursor.type(code)) return false;
        name.doc_type = std::move(code);
    }
    return true;
}

// Pads the magnitude to at least four digits, keeping any minus sign in front: 7 gives "0007",
// 12345 stays "12345", -7 gives "-0007".
void append_padded(std::string& out, std::int64_t number) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, number);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    if (text.size() < 4) out.append(4 - text.size(), '0');
    out += text;
}

// An empty type counts as none, so no lone hyphen is written.
void append_type(std::string& out, std::optional<std::string_view> doc_type) {
    if (doc_type && !doc_type->empty()) {
        out += '-';
        out += *doc_type;
    }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Accepts "QRB", six digits, an optional lower-case letter, a hyphen and a non-empty name. For
// example "QRB123456b-North" gives date "123456", letter "b", batch_id "QRB123456b" and name
// "North". The digits are not checked further.
std::optional<BatchName> parse_batch_name(std::string_view folder_name) {
    constexpr std::string_view prefix = "QRB";
    constexpr std::size_t date_len = 6;
    if (!folder_name.starts_with(prefix) || folder_name.size() < prefix.size() + date_len) {
        return std::nullopt;
    }
    const std::string_view date = folder_name.substr(prefix.size(), date_len);
    if (!std::all_of(date.begin(), date.end(), is_digit)) return std::nullopt;

    std::size_t pos = prefix.size() + date_len;
    BatchName batch;
    batch.date = date;
    // A lower-case letter here can only be the optional letter: the hyphen must follow the date.
    if (pos < folder_name.size() && folder_name[pos] >= 'a' && folder_name[pos] <= 'z') {
        batch.letter = std::string(1, folder_name[pos]);
        ++pos;
    }
    // The name after the hyphen may hold anything, including more hyphens; "QRB123456-" is
    // rejected.
    if (pos >= folder_name.size() || folder_name[pos] != '-' || pos + 1 == folder_name.size()) {
        return std::nullopt;
    }
    batch.batch_id = folder_name.substr(0, pos);
    batch.name = folder_name.substr(pos + 1);
    return batch;
}

// Takes the "-OF<digits>" suffix from the end first; it must be upper-case. For example
// "F3-Main_St-OF42" gives item set 42, index 3 and slug "Main_St", while "Main_St-OF42" gives no
// index.
std::optional<FolderName> parse_folder_name(std::string_view folder_name) {
    FolderName folder;
    Backward tail(folder_name);
    if (!tail.digits(folder.item_set_id) || !tail.is('F') || !tail.is('O') || !tail.is('-')) {
        return std::nullopt;
    }
    const std::string_view head = folder_name.substr(0, tail.end());
    if (head.empty()) return std::nullopt;

    // "F<digits>-" counts as the index only when it leaves a slug behind it.
    std::size_t slug_start = 0;
    if (head.front() == 'F') {
        std::size_t i = 1;
        while (i < head.size() && is_digit(head[i])) ++i;
        // So "F3-" alone, or an index too large for int64, leaves the whole head as the slug.
        if (i > 1 && i + 1 < head.size() && head[i] == '-') {
            if (const auto index = digits_value(head.substr(1, i - 1))) {
                folder.folder_index = index;
                slug_start = i + 1;
            }
        }
    }
    folder.slug = head.substr(slug_start);
    return folder;
}

// Before the tail it requires a "-" or "_" delimiter, the document digits, "p" and the page
// digits, with a non-empty slug in front. Of the matches, the strict comparison keeps the longest
// slug and, on a tie, the earlier combination. For example "Main_St-0003p0002-LT-OP12" gives slug
// "Main_St", document 3, page 2, type "LT" and place 12.
std::optional<MediaName> parse_media_name(std::string_view stem) {
    std::optional<MediaName> best;
    std::size_t best_slug_len = 0;
    for (const auto& [with_type, with_place] : OPTIONAL_TAIL_PARTS) {
        Backward tail(stem);
        MediaName media;
        if (!take_optional_tail(tail, with_type, with_place, media)) continue;
        if (!tail.digits(media.page_index) || !tail.one_of('p', 'P') ||
            !tail.digits(media.doc_index) || !tail.one_of('-', '_') || tail.end() == 0) {
            continue;
        }
        if (!best || tail.end() > best_slug_len) {
            media.place_slug = stem.substr(0, tail.end());
            best_slug_len = tail.end();
            best = std::move(media);
        }
    }
    return best;
}

// Same search as parse_media_name, with "-<sequence digits>" in place of the document and page
// parts. For example "Main_St-17-OP5" matches only the place-only combination and gives slug
// "Main_St", sequence 17 and place 5.
std::optional<CaptureName> parse_capture_name(std::string_view stem) {
    std::optional<CaptureName> best;
    std::size_t best_slug_len = 0;
    for (const auto& [with_type, with_place] : OPTIONAL_TAIL_PARTS) {
        Backward tail(stem);
        CaptureName capture;
        if (!take_optional_tail(tail, with_type, with_place, capture)) continue;
        if (!tail.digits(capture.capture_seq) || !tail.is('-') || tail.end() == 0) continue;
        if (!best || tail.end() > best_slug_len) {
            capture.place_slug = stem.substr(0, tail.end());
            best_slug_len = tail.end();
            best = std::move(capture);
        }
    }
    return best;
}

// Text parts sort before number parts, since false is less than true. Number parts compare by
// length and then digit by digit, which is numeric order because natural_key strips leading zeros,
// so "9" comes before "10".
std::strong_ordering NaturalKeyPart::operator<=>(const NaturalKeyPart& other) const {
    if (const auto c = is_number <=> other.is_number; c != 0) return c;
    // Without leading zeros, a longer run of digits is the larger number.
    if (const auto c = digits.size() <=> other.digits.size(); c != 0) return c;
    if (const auto c = digits <=> other.digits; c != 0) return c;
    return text <=> other.text;
}

// Splits the text into maximal runs of digits and non-digits. Digit runs lose leading zeros, and
// an all-zero run becomes empty; other runs are lower-cased. "IMG_0010.jpg" gives "img_", 10 and
// ".jpg", so it compares after "img_9.jpg" and equal to "img_010.jpg".
NaturalKey natural_key(std::string_view text) {
    NaturalKey key;
    std::size_t start = 0;
    while (start < text.size()) {
        const bool number = is_digit(text[start]);
        std::size_t end = start + 1;
        while (end < text.size() && is_digit(text[end]) == number) ++end;
        std::string_view run = text.substr(start, end - start);
        NaturalKeyPart part;
        part.is_number = number;
        if (number) {
            run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
            part.digits = run;
        } else {
            part.text = lower(run);
        }
        key.push_back(std::move(part));
        start = end;
    }
    return key;
}

// Turns " - " into one hyphen and other spaces into underscores. It keeps ASCII letters with their
// case, digits, "_" and "-", and drops all else, including non-ASCII bytes and tabs. "Oak St -
// North #2" gives "Oak_St-North_2".
std::string slugify(std::string_view text) {
    constexpr std::string_view spaced_hyphen = " - ";
    std::string slug;
    slug.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, spaced_hyphen.size()) == spaced_hyphen) {
            slug += '-';
            i += spaced_hyphen.size();
            continue;
        }
        const char c = text[i++];
        if (c == ' ') {
            slug += '_';
        } else if (is_ascii_letter(c) || is_digit(c) || c == '_' || c == '-') {
            slug += c;
        }
    }
    return slug;
}

// Lower-cases the text, treats hyphens as spaces, and joins the words with single underscores. "
// Re-Encoded  file" gives "re_encoded_file", and blank input gives an empty string.
std::string normalize_repair_issue(std::string_view issue) {
    std::string text = lower(issue);
    std::replace(text.begin(), text.end(), '-', ' ');
    std::string normal;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i == start) break;
        if (!normal.empty()) normal += '_';
        normal.append(text, start, i - start);
    }
    return normal;
}

// After the separator comes the known description of the code, or else the raw code. The
// uncategorized description is used when the code is absent or empty.
std::string format_doc_title(std::string_view place,
                             std::optional<std::string_view> doc_type_code) {
    std::string title(place);
    title += DOC_TITLE_SEP;
    if (!doc_type_code || doc_type_code->empty()) {
        title += UNCATEGORIZED_DESCRIPTION;
    } else if (const std::string_view known = doc_type_description(*doc_type_code);
               !known.empty()) {
        title += known;
    } else {
        title += *doc_type_code;
    }
    return title;
}

// Keeps only the text after the last separator; backslash counts as one only on Windows.
// "scans/a.PDF/" is judged as "a.PDF".
bool is_pdf_filename(std::string_view name) {
#ifdef _WIN32
    constexpr std::string_view separators = "/\\";
#else
    constexpr std::string_view separators = "/";
#endif
    // Like a path's file name, the last component ignores trailing separators.
    while (!name.empty() && separators.find(name.back()) != std::string_view::npos) {
        name.remove_suffix(1);
    }
    if (const auto sep = name.find_last_of(separators); sep != std::string_view::npos) {
        name.remove_prefix(sep + 1);
    }
    return file_kind_by_name(std::filesystem::path(name)) == FileKind::Pdf;
}

// Builds the shape parse_folder_name reads, with unpadded numbers: index 3, slug "Main_St" and
// item set 42 give "F3-Main_St-OF42".
std::string canonical_folder_name(std::int64_t folder_index, std::string_view slug,
                                  std::int64_t item_set_id) {
    std::string name = "F";
    name += std::to_string(folder_index);
    name += '-';
    name += slug;
    name += "-OF";
    name += std::to_string(item_set_id);
    return name;
}

std::string batch_folder_id(std::string_view batch_id, std::int64_t folder_index) {
    std::string id(batch_id);
    id += 'F';
    id += std::to_string(folder_index);
    return id;
}

// The type appears only when non-empty, and the place id always follows "-OP". The extension is
// lower-cased and appended as given, so ".JPG" becomes ".jpg" and must bring its own dot.
std::string canonical_media_filename(std::string_view place_slug, std::int64_t doc_index,
                                     std::int64_t page_index,
                                     std::optional<std::string_view> doc_type,
                                     std::int64_t place_id, std::string_view extension) {
    std::string name(place_slug);
    name += DOC_INDEX_DELIM;
    append_padded(name, doc_index);
    name += 'p';
    append_padded(name, page_index);
    append_type(name, doc_type);
    name += "-OP";
    name += std::to_string(place_id);
    name += lower(extension);
    return name;
}

// Unlike batch_media_id, this always puts a hyphen before the document number and has no page
// part.
std::string batch_doc_id(std::string_view batch_folder_id, std::string_view place_slug,
                         std::int64_t doc_index, std::optional<std::string_view> doc_type) {
    std::string id(batch_folder_id);
    id += '-';
    id += place_slug;
    id += '-';
    append_padded(id, doc_index);
    append_type(id, doc_type);
    return id;
}

std::string batch_media_id(std::string_view batch_folder_id, std::string_view place_slug,
                           std::int64_t doc_index, std::int64_t page_index,
                           std::optional<std::string_view> doc_type) {
    std::string id(batch_folder_id);
    id += '-';
    id += place_slug;
    id += DOC_INDEX_DELIM;
    append_padded(id, doc_index);
    id += 'p';
    append_padded(id, page_index);
    append_type(id, doc_type);
    return id;
}

std::string join_format_issues(const std::vector<std::string>& issues) {
    return join(issues, FORMAT_ISSUE_SEP);
}

std::string join_repair_issues(const std::vector<std::string>& issues) {
    return join(issues, REPAIR_ISSUE_SEP);
}

std::string join_filename_issues(const std::vector<std::string>& issues) {
    return join(issues, FILENAME_ISSUE_SEP);
}

// Empty or absent text gives no items. Otherwise every piece is kept, including empty ones between
// adjacent separators, so splitting a joined list restores it unless the list was one empty
// string.
std::vector<std::string> split_format_issues(std::optional<std::string_view> text) {
    std::vector<std::string> items;
    if (!text || text->empty()) return items;
    std::string_view rest = *text;
    while (true) {
        const auto bar = rest.find(FORMAT_ISSUE_SEP);
        items.emplace_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + FORMAT_ISSUE_SEP.size());
    }
    return items;
}

// Splits on commas alone, trims each piece and drops blank ones: "a, ,b " gives "a" and "b".
std::vector<std::string> split_repair_issues(std::optional<std::string_view> text) {
    std::vector<std::string> items;
    if (!text) return items;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        if (const std::string_view item = trim(rest.substr(0, comma)); !item.empty()) {
            items.emplace_back(item);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

// Drops empty pieces without trimming, so leading or doubled separators add nothing.
std::vector<std::string> split_filename_issues(std::optional<std::string_view> text) {
    std::vector<std::string> items;
    if (!text) return items;
    std::string_view rest = *text;
    while (true) {
        const auto sep = rest.find(FILENAME_ISSUE_SEP);
        if (const std::string_view item = rest.substr(0, sep); !item.empty()) {
            items.emplace_back(item);
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + FILENAME_ISSUE_SEP.size());
    }
    return items;
}

}  // namespace tollbeck
