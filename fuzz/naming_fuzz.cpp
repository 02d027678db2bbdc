// Fuzzes the name grammars, the natural sort key, the slug rule and the issue lists.
// The input is one name; split at newlines it also gives the texts that are compared and the
// items of the issue lists. Short names are checked against a backtracking regular expression
// that states each grammar in its most direct form.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/naming.h"
#include "fuzz_check.h"

namespace {

using namespace tollbeck;

// Longer names make the backtracking reference too slow to keep the fuzzer busy elsewhere.
constexpr std::size_t REFERENCE_MAX_LEN = 48;

// ASCII only and independent of the locale, unlike <cctype>; is_space takes the six characters the
// C locale counts as white space.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// Always returns at least one view: "" gives {""}, and "a\nb\n" gives "a", "b", "". The views
// point into s, so they live only as long as the caller's text.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto nl = s.find('\n');
        lines.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        s.remove_prefix(nl + 1);
    }
}

// Reads a whole group as int64; a group too large for int64, or an empty one, gives nullopt
// because from_chars fails or stops early.
std::optional<std::int64_t> to_int(const std::ssub_match& m) {
    std::int64_t v = 0;
    const std::string s = m.str();
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// nullopt for a group that took no part in the match, otherwise its text upper-cased, as parsed
// type codes are expected to be.
std::optional<std::string> upper_group(const std::ssub_match& m) {
    if (!m.matched) return std::nullopt;
    return upper_ascii(m.str());
}

// ---- parsers against the reference grammars -------------------------------------------------

void check_batch(const std::string& name) {
    // Round trip first, for names of any length: batch_id is "QRB", the date and the optional
    // letter, and batch_id, a hyphen and the name give back the input exactly.
    const auto parsed = parse_batch_name(name);
    if (parsed) {
        CHECK(parsed->batch_id == "QRB" + parsed->date + parsed->letter.value_or(""));
        CHECK(parsed->batch_id + "-" + parsed->name == name);
    }
    if (name.size() > REFERENCE_MAX_LEN) return;
    // [\s\S] takes any byte, newlines included, which '.' in ECMAScript would not. Example:
    // "QRB123456b-Box" gives date "123456", letter "b" and name "Box".
    static const std::regex grammar(R"(QRB(\d{6})([a-z])?-([\s\S]+))");
    std::smatch m;
    if (!std::regex_match(name, m, grammar)) {
        CHECK(!parsed);
        return;
    }
    CHECK(parsed);
    CHECK(parsed->date == m[1].str());
    CHECK(parsed->letter == (m[2].matched ? std::optional(m[2].str()) : std::nullopt));
    CHECK(parsed->name == m[3].str());
}

void check_folder(const std::string& name) {
    const auto parsed = parse_folder_name(name);
    if (parsed) {
        CHECK(!parsed->slug.empty());
        // A name without an F prefix has no index; 1 is put in so that canonical_folder_name has
        // one to write, and the expected value carries that 1.
        const std::int64_t index = parsed->folder_index.value_or(1);
        const auto rebuilt =
            parse_folder_name(canonical_folder_name(index, parsed->slug, parsed->item_set_id));
        CHECK(rebuilt == (FolderName{index, parsed->slug, parsed->item_set_id}));
    }
    if (name.size() > REFERENCE_MAX_LEN) return;
    // The slug group is greedy but backtracks to leave a final -OF<digits>, so "F2-a-OF3-OF4"
    // gives index 2, slug "a-OF3" and item set 4.
    static const std::regex grammar(R"((?:F(\d+)-)?([\s\S]+)-OF(\d+))");
    std::smatch m;
    if (!std::regex_match(name, m, grammar)) {
        CHECK(!parsed);
        return;
    }
    const auto item_set = to_int(m[3]);
    // An item set id too large for int64 must make the parser refuse the whole name.
    if (!item_set) {
        CHECK(!parsed);
        return;
    }
    FolderName expected{std::nullopt, m[2].str(), *item_set};
    if (m[1].matched) {
        // An index too big to read is not an index; its text stays in the slug.
        expected.folder_index = to_int(m[1]);
        // Example: "F99999999999999999999-x-OF3" expects no index and the slug
        // "F99999999999999999999-x".
        if (!expected.folder_index) expected.slug = "F" + m[1].str() + "-" + expected.slug;
    }
    CHECK(parsed == expected);
}

void check_media(const std::string& stem) {
    const auto parsed = parse_media_name(stem);
    if (parsed) {
        CHECK(!parsed->place_slug.empty());
        MediaName expected = *parsed;
        // The canonical name is built with a place id (1 when the parse had none), so its reparse
        // must carry that id.
        expected.place_id = parsed->place_id.value_or(1);
        const std::string canonical =
            canonical_media_filename(parsed->place_slug, parsed->doc_index, parsed->page_index,
                                     parsed->doc_type, *expected.place_id, "");
        CHECK(parse_media_name(canonical) == expected);
        // A canonical media name must never also read as a capture name.
        CHECK(!parse_capture_name(canonical));
    }
    if (stem.size() > REFERENCE_MAX_LEN) return;
    static const std::regex grammar(
        R"(([\s\S]+)[-_](\d+)[pP](\d+)(?:-([A-Za-z]{2}))?(?:-[oO][pP](\d+))?)");
    std::smatch m;
    if (!std::regex_match(stem, m, grammar)) {
        CHECK(!parsed);
        return;
    }
    const auto doc = to_int(m[2]);
    const auto page = to_int(m[3]);
    // Only an -OP group that is present and too large refuses the name; an absent one passes the
    // test below, and the expected place_id is then nullopt.
    const auto place = m[5].matched ? to_int(m[5]) : std::optional<std::int64_t>(0);
    if (!doc || !page || !place) {
        CHECK(!parsed);
        return;
    }
    const MediaName expected{m[1].str(), *doc, *page, upper_group(m[4]),
                             m[5].matched ? place : std::nullopt};
    CHECK(parsed == expected);
}

void check_capture(const std::string& stem) {
    const auto parsed = parse_capture_name(stem);
    if (parsed) {
        CHECK(!parsed->place_slug.empty());
        // The two file grammars never claim the same stem.
        CHECK(!parse_media_name(stem));
        // Rebuilt by hand as slug-sequence[-TYPE][-OPid]; the reparse must equal the first parse.
        std::string rebuilt = parsed->place_slug + "-" + std::to_string(parsed->capture_seq);
        if (parsed->doc_type) rebuilt += "-" + *parsed->doc_type;
        if (parsed->place_id) rebuilt += "-OP" + std::to_string(*parsed->place_id);
        CHECK(parse_capture_name(rebuilt) == parsed);
    }
    if (stem.size() > REFERENCE_MAX_LEN) return;
    // The slug group is greedy, so "a-1-2" expects slug "a-1" and sequence 2, and
    // "Smith-House-12-ve" expects slug "Smith-House", sequence 12 and type "VE".
    static const std::regex grammar(R"(([\s\S]+)-(\d+)(?:-([A-Za-z]{2}))?(?:-[oO][pP](\d+))?)");
    std::smatch m;
    if (!std::regex_match(stem, m, grammar)) {
        CHECK(!parsed);
        return;
    }
    const auto seq = to_int(m[2]);
    const auto place = m[4].matched ? to_int(m[4]) : std::optional<std::int64_t>(0);
    if (!seq || !place) {
        CHECK(!parsed);
        return;
    }
    const CaptureName expected{m[1].str(), *seq, upper_group(m[3]),
                               m[4].matched ? place : std::nullopt};
    CHECK(parsed == expected);
}

// ---- natural key ----------------------------------------------------------------------------

// Compares two ASCII texts the natural way by walking them directly, without building keys.
int reference_compare(std::string_view a, std::string_view b) {
    // Walks both texts in runs of digits and of non-digits and returns -1, 0 or 1 at the first run
    // that differs.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool na = is_digit(a[i]);
        const bool nb = is_digit(b[j]);
        // A digit run sorts after a text run at the same place, so "1x" is after "x".
        if (na != nb) return na ? 1 : -1;
        std::size_t ei = i;
        std::size_t ej = j;
        while (ei < a.size() && is_digit(a[ei]) == na) ++ei;
        while (ej < b.size() && is_digit(b[ej]) == nb) ++ej;
        std::string ra(a.substr(i, ei - i));
        std::string rb(b.substr(j, ej - j));
        if (na) {
            // Leading zeros go, and an all-zero run becomes empty, so "007" equals "7" and "000"
            // equals "0".
            ra.erase(0, ra.find_first_not_of('0') == std::string::npos ? ra.size()
                                                                       : ra.find_first_not_of('0'));
            rb.erase(0, rb.find_first_not_of('0') == std::string::npos ? rb.size()
                                                                       : rb.find_first_not_of('0'));
            // After the zeros are gone a shorter run is the smaller number, so "9" sorts before
            // "10"; equal lengths then compare digit by digit.
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
        } else {
            // Text runs compare case-folded, so "Abc" equals "abc".
            for (char& c : ra) c = ascii_lower(c);
            for (char& c : rb) c = ascii_lower(c);
        }
        if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    // When one text runs out the longer one sorts after, so "a" comes before "a1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// Maps <=> to -1, 0 or 1 so that it can be set against reference_compare.
int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// The reference is applied only when both texts are ASCII; bytes from 0x80 up are left out of that
// check.
bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Puts a zero in front of every run of digits.
std::string pad_digit_runs(std::string_view s) {
    // Example: "a7b12" becomes "a07b012", which must leave the key unchanged.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_digit(s[i]) && (i == 0 || !is_digit(s[i - 1]))) out += '0';
        out += s[i];
    }
    return out;
}

// Checks the key's shape, then that <=> is a total order over three texts, then its agreement with
// the reference, with upper-casing and with added zeros.
void check_natural_key(std::string_view a, std::string_view b, std::string_view c) {
    const NaturalKey ka = natural_key(a);
    const NaturalKey kb = natural_key(b);
    const NaturalKey kc = natural_key(c);

    bool previous_number = false;
    for (std::size_t i = 0; i < ka.size(); ++i) {
        const NaturalKeyPart& part = ka[i];
        // Parts alternate: no two neighbours are both numbers or both text.
        CHECK(i == 0 || part.is_number != previous_number);
        previous_number = part.is_number;
        if (part.is_number) {
            CHECK(part.text.empty());
            // Numbers keep their digits without leading zeros, so "0" is stored with no digits at
            // all.
            CHECK(part.digits.empty() || part.digits.front() != '0');
        } else {
            CHECK(part.digits.empty());
            CHECK(!part.text.empty());
        }
    }

    const int ab = sign(ka <=> kb);
    CHECK(sign(kb <=> ka) == -ab);
    CHECK((ab == 0) == (ka == kb));
    CHECK(sign(ka <=> ka) == 0);
    const int bc = sign(kb <=> kc);
    const int ac = sign(ka <=> kc);
    // Transitivity in both directions, and an equal pair must order the same against the third
    // text.
    if (ab <= 0 && bc <= 0) CHECK(ac <= 0);
    if (ab >= 0 && bc >= 0) CHECK(ac >= 0);
    if (ab == 0) CHECK(ac == bc);

    if (is_ascii(a) && is_ascii(b)) CHECK(ab == reference_compare(a, b));
    CHECK(natural_key(upper_ascii(a)) == ka);
    CHECK(natural_key(pad_digit_runs(a)) == ka);
}

// ---- slugs, repair codes and issue lists ----------------------------------------------------

void check_slugify(std::string_view text) {
    const std::string slug = slugify(text);
    CHECK(slug.size() <= text.size());
    for (const char c : slug) {
        // ascii_lower folds the case, so letters of either case pass.
        CHECK(is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '_' ||
              c == '-');
    }
    // Slugging is idempotent: a slug comes back unchanged.
    CHECK(slugify(slug) == slug);
}

void check_normalize(std::string_view issue) {
    const std::string normal = normalize_repair_issue(issue);
    // The normal form holds no white space, no hyphen and no upper-case ASCII letter, and the same
    // text in upper case maps to the same form.
    for (const char c : normal) CHECK(!is_space(c) && c != '-' && ascii_lower(c) == c);
    CHECK(normalize_repair_issue(normal) == normal);
    CHECK(normalize_repair_issue(upper_ascii(issue)) == normal);
}

void check_issue_lists(std::string_view text, const std::vector<std::string_view>& lines) {
    // Format issues keep every piece, so the stored text comes back exactly.
    const auto format = split_format_issues(text);
    // Only empty text splits into no format issues.
    CHECK(format.empty() == text.empty());
    CHECK(join_format_issues(format) == text);
    std::vector<std::string> items(lines.begin(), lines.end());
    // The round trip from items is required only when no item holds '|' and the list is not one
    // empty item; empty input gives that one empty item from split_lines.
    bool storable = !(items.size() == 1 && items[0].empty());
    for (const auto& item : items) storable = storable && item.find('|') == std::string::npos;
    if (storable) CHECK(split_format_issues(join_format_issues(items)) == items);

    const auto repair = split_repair_issues(text);
    for (const auto& item : repair) {
        // Repair items come out non-empty, comma-free and without white space at either end, and
        // join then split gives them back unchanged.
        CHECK(!item.empty() && item.find(',') == std::string::npos);
        CHECK(!is_space(item.front()) && !is_space(item.back()));
    }
    CHECK(split_repair_issues(join_repair_issues(repair)) == repair);

    const auto filename = split_filename_issues(text);
    // Filename items are non-empty and never hold ", ".
    for (const auto& item : filename) CHECK(!item.empty() && item.find(", ") == std::string::npos);
    CHECK(split_filename_issues(join_filename_issues(filename)) == filename);
}

}  // namespace

// The whole input goes through all four name parsers; its lines give the three texts compared by
// key, a missing line counting as empty, and the items of the issue lists.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    check_batch(text);
    check_folder(text);
    check_media(text);
    check_capture(text);

    const auto lines = split_lines(text);
    // split_lines always returns at least one line, so lines[0] here and lines.back() below exist.
    check_natural_key(lines[0], lines.size() > 1 ? lines[1] : "", lines.size() > 2 ? lines[2] : "");
    check_slugify(text);
    check_normalize(text);
    check_issue_lists(text, lines);
    (void)is_pdf_filename(text);
    (void)format_doc_title(text, lines.back());
    return 0;
}
