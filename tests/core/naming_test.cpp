/*
 * Checks the naming rules of the batch pipeline: parsers for batch, folder, media and capture
 * names, the canonical spellings that those parsers must read back, a natural sort key, slugify,
 * repair-issue normalisation, document titles, PDF filename detection and three issue-list join
 * and split pairs. Each parser test walks a table of inputs with a reason, which SCOPED_TRACE
 * attaches to any failure, and compares the optional result, where nullopt means the name must be
 * refused. The PrintTo overloads let failures show parsed parts instead of raw bytes. One test
 * feeds 10,000-character names to each parser to check that long inputs with many near-matches
 * still parse.
 */
#include "core/naming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace tollbeck {

// Readable failure messages for the parsed parts.
namespace {
// Renders an optional part for failure output: "-" when empty, a string in quotes, and a number
// through std::to_string, so an absent part is never confused with an empty string.
template <class T>
std::string show(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, std::string>) {
        return '"' + *v + '"';
    } else {
        return std::to_string(*v);
    }
}
}  // namespace

// Googletest looks for PrintTo through argument-dependent lookup in the type's own namespace, so
// these overloads sit in tollbeck rather than the anonymous namespace.
void PrintTo(const BatchName& b, std::ostream* os) {
    *os << "{id=" << b.batch_id << " date=" << b.date << " letter=" << show(b.letter) << " name=\""
        << b.name << "\"}";
}
void PrintTo(const FolderName& f, std::ostream* os) {
    *os << "{index=" << show(f.folder_index) << " slug=\"" << f.slug << "\" set=" << f.item_set_id
        << "}";
}
void PrintTo(const MediaName& m, std::ostream* os) {
    *os << "{slug=\"" << m.place_slug << "\" doc=" << m.doc_index << " page=" << m.page_index
        << " type=" << show(m.doc_type) << " place=" << show(m.place_id) << "}";
}
void PrintTo(const CaptureName& c, std::ostream* os) {
    *os << "{slug=\"" << c.place_slug << "\" seq=" << c.capture_seq << " type=" << show(c.doc_type)
        << " place=" << show(c.place_id) << "}";
}

namespace {

using std::nullopt;

// A digit run one past the largest 64-bit value, and the largest value itself.
constexpr const char* TOO_BIG = "9223372036854775808";
// Used as a pair to pin the overflow edge: the folder parser takes INT64_MAX_TEXT as an item set
// but refuses TOO_BIG, and the media and capture parsers refuse TOO_BIG in any number.
constexpr const char* INT64_MAX_TEXT = "9223372036854775807";

// One row of the batch table; an expected nullopt means the name must be refused.
struct BatchCase {
    const char* why;
    std::string input;
    std::optional<BatchName> expected;
};

// The rows fix the grammar: upper-case "QRB", exactly six digits kept as the date with no calendar
// check, at most one lower-case letter that joins the id, a hyphen, then a non-empty name that
// takes the rest, hyphens included. The whole string must match, so leading text or a missing
// hyphen fails.
TEST(ParseBatchName, MatchesTheWholeNameWithCaseSensitiveLetters) {
    const BatchCase cases[] = {
        {"plain", "QRB260430-Test_batch", BatchName{"QRB260430", "260430", nullopt, "Test_batch"}},
        {"letter joins the id", "QRB260430b-Main St",
         BatchName{"QRB260430b", "260430", "b", "Main St"}},
        {"no calendar test", "QRB999999-x", BatchName{"QRB999999", "999999", nullopt, "x"}},
        {"name may begin with a hyphen", "QRB260430--x",
         BatchName{"QRB260430", "260430", nullopt, "-x"}},
        {"name keeps later hyphens", "QRB260430-a-b",
         BatchName{"QRB260430", "260430", nullopt, "a-b"}},
        {"lower-case prefix", "qrb260430-x", nullopt},
        {"upper-case letter", "QRB260430B-x", nullopt},
        {"five digits", "QRB26043-x", nullopt},
        {"seven digits", "QRB2604301-x", nullopt},
        {"two letters", "QRB260430ab-x", nullopt},
        {"empty name", "QRB260430-", nullopt},
        {"empty name after letter", "QRB260430b-", nullopt},
        {"no hyphen", "QRB260430", nullopt},
        {"leading text", " QRB260430-x", nullopt},
        {"empty", "", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The input is streamed as well because the reason alone does not show which spelling
        // failed.
        EXPECT_EQ(parse_batch_name(c.input), c.expected) << c.input;
    }
}

struct FolderCase {
    const char* why;
    std::string input;
    std::optional<FolderName> expected;
};

// The tail "-OF<digits>" must end the name and the last one wins ("A-OF1-OF2" keeps "A-OF1" as
// slug). An upper-case "F<digits>-" prefix is the index only when a non-empty slug is left and the
// number fits; otherwise it stays in the slug, so "F3-OF123" gives slug "F3". An item set that
// overflows refuses the whole name instead.
TEST(ParseFolderName, ReadsIndexSlugAndItemSet) {
    const FolderCase cases[] = {
        {"canonical", "F3-Main_St-OF123", FolderName{3, "Main_St", 123}},
        {"no index", "Main_St-OF123", FolderName{nullopt, "Main_St", 123}},
        {"index would leave no slug", "F3-OF123", FolderName{nullopt, "F3", 123}},
        {"index would leave only a hyphen", "F3--OF1", FolderName{nullopt, "F3-", 1}},
        {"last tail wins", "A-OF1-OF2", FolderName{nullopt, "A-OF1", 2}},
        {"leading zeros", "F03-x-OF0005", FolderName{3, "x", 5}},
        {"lower-case f is slug", "f3-x-OF5", FolderName{nullopt, "f3-x", 5}},
        {"only the first prefix is the index", "F3-F4-x-OF9", FolderName{3, "F4-x", 9}},
        {"F without digits is slug", "F-x-OF9", FolderName{nullopt, "F-x", 9}},
        {"largest item set", std::string("x-OF") + INT64_MAX_TEXT,
         FolderName{nullopt, "x", 9223372036854775807}},
        {"too big index stays in the slug", std::string("F") + TOO_BIG + "-x-OF5",
         FolderName{nullopt, std::string("F") + TOO_BIG + "-x", 5}},
        {"too big item set", std::string("x-OF") + TOO_BIG, nullopt},
        {"lower-case tail", "F3-x-of5", nullopt},
        {"tail must end the name", "F3-Main-OF12x", nullopt},
        {"no item set digits", "F3-x-OF", nullopt},
        {"empty slug", "-OF5", nullopt},
        {"empty", "", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parse_folder_name(c.input), c.expected) << c.input;
    }
}

// One row of the media table; expected type codes are upper-case because the parser upper-cases
// them.
struct MediaCase {
    const char* why;
    std::string input;
    std::optional<MediaName> expected;
};

// Rows show the form slug, hyphen or underscore, doc index, "p" in either case, page, then an
// optional two-ASCII-letter type and an optional "OP<digits>" place, both case-insensitive. The
// slug is as long as it can be, so "A-1p2-3p4" keeps "A-1p2"; "OP-OP12" reads as type OP then
// place 12. Leading zeros of any length are accepted, but a value past 64 bits refuses the name.
TEST(ParseMediaName, ReadsTheLastTailWithOptionalTypeAndPlace) {
    const MediaCase cases[] = {
        {"canonical", "Elm_St-0001p0002-VE-OP196", MediaName{"Elm_St", 1, 2, "VE", 196}},
        {"either case, underscore separator", "Elm_St_0001P0002-ve-op123",
         MediaName{"Elm_St", 1, 2, "VE", 123}},
        {"needs a type", "Elm_St-0001p0002-OP196", MediaName{"Elm_St", 1, 2, nullopt, 196}},
        {"type without place", "x-1p2-ab", MediaName{"x", 1, 2, "AB", nullopt}},
        {"bare", "x-1p2", MediaName{"x", 1, 2, nullopt, nullopt}},
        {"longest slug", "A-1p2-3p4", MediaName{"A-1p2", 3, 4, nullopt, nullopt}},
        {"op alone is the place", "x-1p2-op7", MediaName{"x", 1, 2, nullopt, 7}},
        {"OP as type then place", "x-1p2-OP-OP12", MediaName{"x", 1, 2, "OP", 12}},
        {"slug keeps its own case", "Elm St-3p1", MediaName{"Elm St", 3, 1, nullopt, nullopt}},
        {"long zero run", "x-1p" + std::string(100, '0') + "2",
         MediaName{"x", 1, 2, nullopt, nullopt}},
        {"three letters", "x-1p2-VEX", nullopt},
        {"letter and digit", "x-1p2-V1", nullopt},
        {"no separator before index", "x1p2", nullopt},
        {"empty slug", "-1p2", nullopt},
        {"capture name", "Elm_St-10", nullopt},
        {"too big page", std::string("x-1p") + TOO_BIG, nullopt},
        {"too big place", std::string("x-1p2-OP") + TOO_BIG, nullopt},
        {"non-ASCII type letters", "x-1p2-\xc3\x89\xc3\x89", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parse_media_name(c.input), c.expected) << c.input;
    }
}

struct CaptureCase {
    const char* why;
    std::string input;
    std::optional<CaptureName> expected;
};

// Unlike media names only a hyphen separates the slug from the sequence, and an indexed stem like
// "001p001" is refused, so a capture name and a media name never parse as each other for these
// rows.
TEST(ParseCaptureName, ReadsSequenceWithOptionalTypeAndPlace) {
    const CaptureCase cases[] = {
        {"plain", "Elm_St-10", CaptureName{"Elm_St", 10, nullopt, nullopt}},
        {"place without type", "Elm_St-10-OP123", CaptureName{"Elm_St", 10, nullopt, 123}},
        {"type and place", "Elm_St-10-ve-op123", CaptureName{"Elm_St", 10, "VE", 123}},
        {"type only", "Elm_St-10-Rf", CaptureName{"Elm_St", 10, "RF", nullopt}},
        {"space in slug", "Elm St-3", CaptureName{"Elm St", 3, nullopt, nullopt}},
        {"longest slug", "a-1-2", CaptureName{"a-1", 2, nullopt, nullopt}},
        {"OP as type then place", "a-1-OP-OP2", CaptureName{"a", 1, "OP", 2}},
        {"underscore is not a separator", "Elm_St_10", nullopt},
        {"indexed stem", "Elm_St-001p001", nullopt},
        {"empty slug", "-10", nullopt},
        {"too big sequence", std::string("x-") + TOO_BIG, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(parse_capture_name(c.input), c.expected) << c.input;
    }
}

// Names built from repeated near-tails are the worst case for a parser that backtracks.
TEST(ParseNames, TenThousandCharacterNames) {
    // 2500 copies of "-1p2" give a 10,000-character name whose every piece looks like a media
    // tail.
    std::string repeated;
    for (int i = 0; i < 2500; ++i) repeated += "-1p2";

    // Ten thousand hyphens all belong to the name, since the name may begin with and keep hyphens.
    const std::string batch = "QRB260430z-" + std::string(10000, '-');
    EXPECT_EQ(parse_batch_name(batch),
              (BatchName{"QRB260430z", "260430", "z", std::string(10000, '-')}));

    std::string folder_slug;
    for (int i = 0; i < 2500; ++i) folder_slug += "-OF1";
    // The name is "F7-OF1-OF1…-OF2": index 7 is taken, the final "-OF2" is the tail, and the slug
    // is every "-OF1" between them without the first hyphen, which is "OF1" plus folder_slug from
    // offset 4.
    EXPECT_EQ(parse_folder_name("F7" + folder_slug + "-OF2"),
              (FolderName{7, "OF1" + folder_slug.substr(4), 2}));
    // The item set of 10,000 nines overflows, so the whole name is refused after the long slug.
    EXPECT_EQ(parse_folder_name(folder_slug + "-OF" + std::string(10000, '9')), nullopt);

    // Only the last "-1p2" is the tail; the slug is "A" plus every earlier repetition.
    EXPECT_EQ(parse_media_name("A" + repeated),
              (MediaName{"A" + repeated.substr(0, repeated.size() - 4), 1, 2, nullopt, nullopt}));
    EXPECT_EQ(parse_media_name("x-1p" + std::string(10000, '0') + "3-OP4"),
              (MediaName{"x", 1, 3, nullopt, 4}));
    // No digits precede "p", so nothing after the hyphens forms a tail.
    EXPECT_EQ(parse_media_name(std::string(10000, '-') + "p1"), nullopt);

    std::string captures;
    for (int i = 0; i < 5000; ++i) captures += "-1";
    // Same shape for captures: the last "-1" is the sequence and all earlier "-1" pieces stay in
    // the slug.
    EXPECT_EQ(parse_capture_name("E" + captures),
              (CaptureName{"E" + captures.substr(0, captures.size() - 2), 1, nullopt, nullopt}));
    // Ten thousand digits with no hyphen leave no separator and no slug.
    EXPECT_EQ(parse_capture_name(std::string(10000, '9')), nullopt);
}

// Checks the spelling rules: doc and page numbers are padded to four digits but wider ones are
// kept whole (12345), a nullopt or empty type is left out, and the extension is lower-cased
// (".JPG" to ".jpg"). The round trips with slug "A-1p2" and "F4-x" depend on the parsers'
// longest-slug and first-prefix rules.
TEST(CanonicalNames, SpellingsReadBackByTheGrammars) {
    EXPECT_EQ(canonical_folder_name(3, "Main_St", 123), "F3-Main_St-OF123");
    EXPECT_EQ(parse_folder_name(canonical_folder_name(12, "F4-x", 9)), (FolderName{12, "F4-x", 9}));
    EXPECT_EQ(batch_folder_id("QRB260430", 3), "QRB260430F3");

    EXPECT_EQ(canonical_media_filename("Elm_St", 1, 2, "VE", 196, ".JPG"),
              "Elm_St-0001p0002-VE-OP196.jpg");
    EXPECT_EQ(canonical_media_filename("Elm_St", 12345, 2, nullopt, 7, ".tif"),
              "Elm_St-12345p0002-OP7.tif");
    EXPECT_EQ(canonical_media_filename("Elm_St", 1, 2, "", 7, ""), "Elm_St-0001p0002-OP7");
    EXPECT_EQ(parse_media_name(canonical_media_filename("A-1p2", 10, 20, "RF", 3, "")),
              (MediaName{"A-1p2", 10, 20, "RF", 3}));
    // A canonical media name must not also read as a capture name.
    EXPECT_EQ(parse_capture_name(canonical_media_filename("Elm_St", 1, 2, "VE", 196, "")), nullopt);

    EXPECT_EQ(batch_doc_id("QRB260430F3", "Elm_St", 1, "VE"), "QRB260430F3-Elm_St-0001-VE");
    EXPECT_EQ(batch_doc_id("QRB260430F3", "Elm_St", 1, nullopt), "QRB260430F3-Elm_St-0001");
    EXPECT_EQ(batch_media_id("QRB260430F3", "Elm_St", 1, 2, "VE"),
              "QRB260430F3-Elm_St-0001p0002-VE");
    EXPECT_EQ(batch_media_id("QRB260430F3", "Elm_St", 1, 23456, nullopt),
              "QRB260430F3-Elm_St-0001p23456");
}

// Takes the list by value and uses stable_sort, so names with equal keys keep their input order,
// which the stable-sort test below relies on.
std::vector<std::string> natural_sorted(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return natural_key(a) < natural_key(b);
    });
    return names;
}

// Fed in reverse so the sort must do all the work. "Elm_St-9" comes before "Elm_St-0009p0001"
// because 9 equals 0009 and the shorter key is a prefix, then 10 follows as the larger number;
// "1abc" is last because text sorts before a leading number.
TEST(NaturalKey, OrdersDigitRunsByValueAndTextBeforeNumbers) {
    const std::vector<std::string> ordered = {
        "a1",        "a-1",     "abc",      "Elm_St-9", "Elm_St-0009p0001",
        "Elm_St-10", "x-9.jpg", "x-10.jpg", "1abc"};
    EXPECT_EQ(natural_sorted({ordered.rbegin(), ordered.rend()}), ordered);
}

// Each pair is also compared the other way round; 0 <=> expected turns less into greater, so the
// ordering must be antisymmetric.
TEST(NaturalKey, TiesAndLongRuns) {
    struct Case {
        const char* why;
        std::string a;
        std::string b;
        std::strong_ordering expected;
    };
    const std::string big(40, '9');
    // The cases show case folding covering accented capitals, leading zeros ignored even past 64
    // bits (thirty zeros then 1 stays below 2), a longer digit run being larger, equal-length runs
    // compared by value, and text compared by code point, so é (U+00E9) sorts after z.
    const Case cases[] = {
        {"leading zeros tie", "file-007", "file-7", std::strong_ordering::equal},
        {"case ties", "x-9.jpg", "X-9.JPG", std::strong_ordering::equal},
        {"accented capitals tie", "Caf\xc3\xa9 \xc5\x81\xc3\xb3\xc4\x91",
         "CAF\xc3\x89 \xc5\x82\xc3\x93\xc4\x90", std::strong_ordering::equal},
        {"zero is zero", "x0", "x000", std::strong_ordering::equal},
        {"longer run beyond 64 bits is larger", "x" + big + "0", "x" + big,
         std::strong_ordering::greater},
        {"same length beyond 64 bits by value", "x" + big + "8", "x" + big + "9",
         std::strong_ordering::less},
        {"padding beyond 64 bits", "x" + std::string(30, '0') + "1", "x2",
         std::strong_ordering::less},
        {"prefix first", "x", "x1", std::strong_ordering::less},
        {"empty first", "", "0", std::strong_ordering::less},
        {"text by code point", "x\xc3\xa9", "xz", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const NaturalKey a = natural_key(c.a);
        const NaturalKey b = natural_key(c.b);
        EXPECT_TRUE((a <=> b) == c.expected) << c.a << " vs " << c.b;
        EXPECT_TRUE((b <=> a) == (0 <=> c.expected)) << c.b << " vs " << c.a;
    }
}

// "F-7", "f-007" and "f-7" have equal keys, so they must come out in the order they went in.
TEST(NaturalKey, StableSortKeepsTiedNamesInOrder) {
    EXPECT_EQ(natural_sorted({"b", "F-7", "f-007", "a", "f-7"}),
              (std::vector<std::string>{"a", "b", "F-7", "f-007", "f-7"}));
}

// Rows show non-ASCII letters, punctuation and tabs dropped, spaces turned into underscores, and
// the exact output around space and hyphen runs fixed by the three whitespace rows.
TEST(Slugify, KeepsLettersDigitsUnderscoreAndHyphen) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"Main St - Rear", "Main_St-Rear"},
        {"12 O'Brien St.", "12_OBrien_St"},
        {"Elm St, 12-14", "Elm_St_12-14"},
        {"Caf\xc3\xa9", "Caf"},
        {"a\tb", "ab"},
        {"A  - B", "A_-B"},
        {" - - ", "--_"},
        {"a__--b", "a__--b"},
        {"???", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.input), c.expected) << c.input;
}

// Rows show lower-casing, outer whitespace dropped, each run of spaces and hyphens turned into one
// underscore, and existing underscores kept, so "_a_ - b" becomes "_a__b" and " - " becomes empty.
TEST(NormalizeRepairIssue, GivesOneNormalFormForEverySpelling) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {" Compress  - LZW ", "compress_lzw"},
        {"Compress LZW", "compress_lzw"},
        {"compress-lzw", "compress_lzw"},
        {"compress_lzw", "compress_lzw"},
        {"multiframe-tiff", "multiframe_tiff"},
        {"Check MBs", "check_mbs"},
        {"\tReject\n", "reject"},
        {"_a_ - b", "_a__b"},
        {" - ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_repair_issue(c.input), c.expected) << c.input;
}

// The code lookup is case-sensitive: "ve" is not matched and is shown as written, while an empty
// or missing code gives "Uncategorized".
TEST(FormatDocTitle, DescribesKnownCodesAndFallsBack) {
    EXPECT_EQ(format_doc_title("Main St 12", "VE"), "Main St 12 - Exterior View");
    EXPECT_EQ(format_doc_title("Main St 12", "XY"), "Main St 12 - XY");
    EXPECT_EQ(format_doc_title("Main St 12", "ve"), "Main St 12 - ve");
    EXPECT_EQ(format_doc_title("Main St 12", ""), "Main St 12 - Uncategorized");
    EXPECT_EQ(format_doc_title("Main St 12", nullopt), "Main St 12 - Uncategorized");
}

// The suffix match ignores case and a trailing slash, but the last component needs a stem, so
// ".pdf" alone is false; "scan.pdf/x" is false because only the last component counts.
TEST(IsPdfFilename, ComparesTheLastComponentsSuffix) {
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {"scan.pdf", true}, {"scan.PDF", true},        {"dir.x/scan.Pdf", true},
        {"a..pdf", true},   {"media/scan.pdf/", true}, {".pdf", false},
        {"scan.", false},   {"scan.pdf.jpg", false},   {"scan.pdfx", false},
        {"pdf", false},     {"scan.pdf/x", false},     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pdf_filename(c.name), c.expected) << c.name;
}

using Items = std::vector<std::string>;

// Pieces are joined with "|" and never trimmed; empty pieces survive a split, so a joined list
// reads back as written, while an empty or missing string gives no items.
TEST(IssueLists, FormatIssuesKeepEveryPiece) {
    EXPECT_EQ(join_format_issues({"a", "b c"}), "a|b c");
    EXPECT_EQ(join_format_issues({}), "");
    EXPECT_EQ(split_format_issues("a||b"), (Items{"a", "", "b"}));
    EXPECT_EQ(split_format_issues(" a |"), (Items{" a ", ""}));
    EXPECT_EQ(split_format_issues(""), Items{});
    EXPECT_EQ(split_format_issues(nullopt), Items{});
    const Items issues{"Not RGB", " spaced ", "Too big, really"};
    EXPECT_EQ(split_format_issues(join_format_issues(issues)), issues);
}

// Split on commas, each piece trimmed, and empty pieces dropped, so ",," and a trailing comma
// leave nothing behind.
TEST(IssueLists, RepairIssuesAreTrimmedAndNeverEmpty) {
    EXPECT_EQ(join_repair_issues({"Flatten", "Check MBs"}), "Flatten, Check MBs");
    EXPECT_EQ(join_repair_issues({}), "");
    EXPECT_EQ(split_repair_issues("Flatten,, Check MBs ,"), (Items{"Flatten", "Check MBs"}));
    EXPECT_EQ(split_repair_issues("Reject,Flatten"), (Items{"Reject", "Flatten"}));
    EXPECT_EQ(split_repair_issues(" \t, "), Items{});
    EXPECT_EQ(split_repair_issues(nullopt), Items{});
}

// Only ", " splits: "a,b, , c,, d" cuts into "a,b", an empty piece that is dropped, "c," and "d";
// pieces are not trimmed, so a lone space survives as " ".
TEST(IssueLists, FilenameIssuesCutAtCommaSpaceOnly) {
    EXPECT_EQ(join_filename_issues({"Needs Doc Type", "Invalid place"}),
              "Needs Doc Type, Invalid place");
    EXPECT_EQ(split_filename_issues("Needs Doc Type, Invalid place"),
              (Items{"Needs Doc Type", "Invalid place"}));
    EXPECT_EQ(split_filename_issues("a,b, , c,, d"), (Items{"a,b", "c,", "d"}));
    EXPECT_EQ(split_filename_issues("a,  , b"), (Items{"a", " ", "b"}));
    EXPECT_EQ(split_filename_issues(", "), Items{});
    EXPECT_EQ(split_filename_issues(nullopt), Items{});
}

}  // namespace
}  // namespace tollbeck
