// Name grammars of batches, folders and files, their canonical spellings, the natural sort
// order, the slug rule and the text encodings of the three issue lists.
// Every function is pure and total: a parser that does not match returns an empty optional,
// which callers treat as "not yet canonical", never as an error.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

struct BatchName {
    std::string batch_id;               // "QRB" + date + letter
    std::string date;                   // the six digits as written
    std::optional<std::string> letter;  // one lower-case letter
    std::string name;
    bool operator==(const BatchName&) const = default;
};

struct FolderName {
    std::optional<std::int64_t> folder_index;
    std::string slug;
    std::int64_t item_set_id = 0;
    bool operator==(const FolderName&) const = default;
};

struct MediaName {
    std::string place_slug;
    std::int64_t doc_index = 0;
    std::int64_t page_index = 0;
    std::optional<std::string> doc_type;  // upper-cased
    std::optional<std::int64_t> place_id;
    bool operator==(const MediaName&) const = default;
};

struct CaptureName {
    std::string place_slug;
    std::int64_t capture_seq = 0;
    std::optional<std::string> doc_type;  // upper-cased
    std::optional<std::int64_t> place_id;
    bool operator==(const CaptureName&) const = default;
};

// All parsers run in time linear in the length of the text and follow the same rules: the whole
// text must match; a free part (name, slug) is the longest that leaves a matching tail; optional
// parts are taken whenever the text allows them; digit parts are read as integers, leading zeros
// allowed. A run of digits whose value does not fit in a 64-bit integer never matches a digit
// part: the name does not parse, except that an over-long folder index prefix is simply not taken
// (it becomes part of the slug).
[[nodiscard]] std::optional<BatchName> parse_batch_name(std::string_view folder_name);
[[nodiscard]] std::optional<FolderName> parse_folder_name(std::string_view folder_name);
[[nodiscard]] std::optional<MediaName> parse_media_name(std::string_view stem);
[[nodiscard]] std::optional<CaptureName> parse_capture_name(std::string_view stem);

// One element of a natural sort key: a digit run (ordered by value, whatever its length) or a
// lower-cased text run. Text runs sort before digit runs at the same position. Lower-casing covers
// ASCII and the letters of Latin-1, Latin Extended-A, Greek and Cyrillic; other characters compare
// as written, in code-point order. Sort with std::stable_sort so that tied names keep their order.
struct NaturalKeyPart {
    bool is_number = false;
    std::string digits;  // the run without leading zeros ("" for zero); empty for text runs
    std::string text;    // the lower-cased run; empty for digit runs
    std::strong_ordering operator<=>(const NaturalKeyPart& other) const;
    bool operator==(const NaturalKeyPart&) const = default;
};
using NaturalKey = std::vector<NaturalKeyPart>;

[[nodiscard]] NaturalKey natural_key(std::string_view text);
[[nodiscard]] std::string slugify(std::string_view text);
// White space, here and in split_repair_issues, means ASCII white space.
[[nodiscard]] std::string normalize_repair_issue(std::string_view issue);
[[nodiscard]] std::string format_doc_title(std::string_view place,
                                           std::optional<std::string_view> doc_type_code);
// Looks at the last component of a path ("/" separates components, "\\" too on Windows).
[[nodiscard]] bool is_pdf_filename(std::string_view name);

// Canonical spellings. Document and page numbers are zero-padded to at least four digits; other
// numbers are written plainly. Numbers are expected to be non-negative. Slugs are used as given
// (callers slugify them). An empty doc_type counts as absent. `extension` includes its leading
// dot, as std::filesystem::path::extension() gives it (".JPG", or empty for none), and is
// lower-cased.
[[nodiscard]] std::string canonical_folder_name(std::int64_t folder_index, std::string_view slug,
                                                std::int64_t item_set_id);
[[nodiscard]] std::string batch_folder_id(std::string_view batch_id, std::int64_t folder_index);
[[nodiscard]] std::string canonical_media_filename(std::string_view place_slug,
                                                   std::int64_t doc_index, std::int64_t page_index,
                                                   std::optional<std::string_view> doc_type,
                                                   std::int64_t place_id,
                                                   std::string_view extension);
[[nodiscard]] std::string batch_doc_id(std::string_view batch_folder_id,
                                       std::string_view place_slug, std::int64_t doc_index,
                                       std::optional<std::string_view> doc_type);
[[nodiscard]] std::string batch_media_id(std::string_view batch_folder_id,
                                         std::string_view place_slug, std::int64_t doc_index,
                                         std::int64_t page_index,
                                         std::optional<std::string_view> doc_type);

// Issue lists as stored in single text columns.
[[nodiscard]] std::string join_format_issues(const std::vector<std::string>& issues);
[[nodiscard]] std::string join_repair_issues(const std::vector<std::string>& issues);
[[nodiscard]] std::vector<std::string> split_format_issues(std::optional<std::string_view> text);
[[nodiscard]] std::vector<std::string> split_repair_issues(std::optional<std::string_view> text);
// Cut at every ", " exactly, dropping empty pieces; nothing is trimmed.
[[nodiscard]] std::vector<std::string> split_filename_issues(std::optional<std::string_view> text);
[[nodiscard]] std::string join_filename_issues(const std::vector<std::string>& issues);

}  // namespace tollbeck
