// The PDF/A identification that a PDF's XMP packet claims, read from the packet's text. Only the
// claim is read: whether the file conforms to the profile is not examined.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

// PDF/A-3 in every level and PDF/A-4f allow embedded files of any format, PDF/A-4e 3D and rich
// media, so they are defined but not admitted.
inline constexpr std::array<std::string_view, 6> PDFA_ADMITTED{"1A", "1B", "2A", "2B", "2U", "4"};
inline constexpr std::array<std::string_view, 11> PDFA_DEFINED{"1A", "1B", "2A", "2B", "2U", "3A",
                                                               "3B", "3U", "4",  "4E", "4F"};

struct PdfaClaim {
    // A part digit followed by a conformance letter ("2B"), "4" alone, or a partial code with "?"
    // for the missing half ("2?", "?B").
    std::string code;
    std::optional<std::string> note;  // says what a partial code lacks
    bool operator==(const PdfaClaim&) const = default;
};

// The claim in an XMP packet, in element form (<pdfaid:part>2</pdfaid:part>) or attribute form
// (pdfaid:part="2", double or single quotes), letter case ignored; empty when the packet does not
// use the PDF/A identification namespace or names neither a part nor a conformance level.
[[nodiscard]] std::optional<PdfaClaim> read_pdfa_claim(std::string_view xmp);

struct PdfaVerdict {
    bool admitted = false;
    std::string format;               // "PDF/A-{code}", or "PDF" when nothing is claimed
    std::vector<std::string> issues;  // the claim's note, then why it is refused
    bool operator==(const PdfaVerdict&) const = default;
};

// Whether the claimed profile is one the archive admits (see PDFA_ADMITTED).
[[nodiscard]] PdfaVerdict judge_pdfa_claim(std::string_view xmp);

}  // namespace tollbeck
