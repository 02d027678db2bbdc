/*
 * Reads the PDF/A part and conformance level from the text of an XMP packet, then judges the
 * resulting code against the admitted and defined profile lists. find_marker scans the packet one
 * offset at a time, trying the element form and then the attribute form. The first offset where
 * either form yields an accepted character gives the value. read_pdfa_claim joins the two
 * characters, either of which may be missing, into a code, adding a note when the code is partial;
 * judge_pdfa_claim turns that claim into a verdict. Each value is a single character, so a
 * two-digit part never matches.
 */
#include "core/pdf/pdfa_claim.h"

#include <algorithm>

#include "core/ascii.h"

namespace tollbeck {
namespace {

// The namespace only has to appear somewhere in the packet before the markers are searched for.
constexpr std::string_view PDFA_ID_NAMESPACE = "aiim.org/pdfa/ns/id/";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_part_digit(char c) { return c >= '0' && c <= '9'; }

// Either case is accepted here; read_pdfa_claim upper-cases the letter afterwards.
bool is_conformance_letter(char c) {
    const char u = ascii_upper(c);
    return u == 'A' || u == 'B' || u == 'U' || u == 'E' || u == 'F';
}

bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
    // pos may equal the size, giving an empty tail; a larger pos returns false instead of letting
    // substr throw.
    return pos <= text.size() && starts_with_ignoring_ascii_case(text.substr(pos), word);
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

// Element form ":name>", optional space, the value, optional space, "<".
std::optional<char> element_value_at(std::string_view text, std::size_t pos, std::string_view name,
                                     bool (*accepts)(char)) {
    // pos must lie inside text, which find_marker guarantees. Example: "<pdfaid:part> 2
    // </pdfaid:part>" matched at the colon yields '2'.
    if (text[pos] != ':' || !word_at(text, pos + 1, name)) return std::nullopt;
    std::size_t p = pos + 1 + name.size();
    if (p >= text.size() || text[p] != '>') return std::nullopt;
    p = skip_space(text, p + 1);
    if (p >= text.size() || !accepts(text[p])) return std::nullopt;
    const char value = text[p];
    p = skip_space(text, p + 1);
    if (p >= text.size() || text[p] != '<') return std::nullopt;
    return value;
}

// Attribute form "name", optional space, "=", optional space, the value in matching quotes.
// Single quotes count as well as double ones: XMP writers such as Ghostscript use them.
std::optional<char> attribute_value_at(std::string_view text, std::size_t pos,
                                       std::string_view name, bool (*accepts)(char)) {
    if (!word_at(text, pos, name)) return std::nullopt;
    std::size_t p = skip_space(text, pos + name.size());
    if (p >= text.size() || text[p] != '=') return std::nullopt;
    p = skip_space(text, p + 1);
    // The quote, the value and the closing quote must all lie inside the text.
    if (p + 2 >= text.size()) return std::nullopt;
    const char quote = text[p];
    if ((quote != '"' && quote != '\'') || !accepts(text[p + 1]) || text[p + 2] != quote) {
        return std::nullopt;
    }
    return text[p + 1];
}

// The value of the leftmost place where either form matches. A plain scan rather than a regular
// expression: XMP packets can carry large embedded thumbnails.
std::optional<char> find_marker(std::string_view text, std::string_view name,
                                bool (*accepts)(char)) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (auto value = element_value_at(text, pos, name, accepts)) return value;
        if (auto value = attribute_value_at(text, pos, name, accepts)) return value;
    }
    return std::nullopt;
}

// The comparison is exact and case-sensitive, which is why codes are upper-cased before they are
// looked up.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::optional<PdfaClaim> read_pdfa_claim(std::string_view xmp) {
    // Without the namespace there is no claim, even if part or conformance markers appear.
    if (xmp.find(PDFA_ID_NAMESPACE) == std::string_view::npos) return std::nullopt;
    const auto part = find_marker(xmp, "part", is_part_digit);
    auto level = find_marker(xmp, "conformance", is_conformance_letter);
    if (level) level = ascii_upper(*level);

    // Example: part '2' and level 'b' give "2B" with no note.
    if (part && level) return PdfaClaim{std::string{*part, *level}, std::nullopt};
    // PDF/A-4's base profile has no conformance level.
    if (part == '4') return PdfaClaim{"4", std::nullopt};
    if (part) {
        return PdfaClaim{std::string{*part, '?'}, "PDF/A marker incomplete: part " +
                                                      std::string(1, *part) +
                                                      " with no conformance level"};
    }
    if (level) {
        return PdfaClaim{std::string{'?', *level}, "PDF/A marker incomplete: conformance level " +
                                                       std::string(1, *level) + " with no part"};
    }
    return std::nullopt;
}

PdfaVerdict judge_pdfa_claim(std::string_view xmp) {
    const auto claim = read_pdfa_claim(xmp);
    // A packet with no claim is refused as a plain PDF.
    if (!claim) return {false, "PDF", {"Non-archival PDF"}};

    PdfaVerdict verdict;
    verdict.format = "PDF/A-" + claim->code;
    if (claim->note) verdict.issues.push_back(*claim->note);

    const bool partial = claim->code.find('?') != std::string::npos;
    if (partial) {
        // A partial code is given the benefit of the doubt when the part it names is admitted.
        const char first = claim->code.front();
        // A leading '?' means the part is unknown, so the code is admitted. Example: "2?" is
        // admitted because "2A" begins with '2'; "3?" is refused.
        verdict.admitted = first == '?' || std::any_of(PDFA_ADMITTED.begin(), PDFA_ADMITTED.end(),
                                                       [first](std::string_view admitted) {
                                                           return admitted.front() == first;
                                                       });
    } else {
        verdict.admitted = listed(PDFA_ADMITTED, claim->code);
    }
    if (!verdict.admitted) {
        // Partial codes count as known, so "3?" is reported as not accepted. A full code outside
        // PDFA_DEFINED, such as "5B", is reported as not recognised.
        const bool known = partial || listed(PDFA_DEFINED, claim->code);
        verdict.issues.push_back(verdict.format + (known ? " is not an accepted PDF/A profile"
                                                         : " is not a recognised PDF/A profile"));
    }
    return verdict;
}

}  // namespace tollbeck
