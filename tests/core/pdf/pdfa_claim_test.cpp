/*
 * Tests judge_pdfa_claim, which reads the pdfaid part and conformance markers from XMP text and
 * returns a PdfaVerdict. The verdict holds an accepted flag, a profile label such as "PDF/A-2B",
 * and a list of issues. A single table covers element and attribute forms, quoting, white space
 * and letter case. It also covers incomplete, unrecognised and unaccepted profiles, and text
 * lacking either the namespace or the markers.
 */
#include "core/pdf/pdfa_claim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollbeck {
namespace {

// Declares the pdfaid namespace as an attribute; the trailing space lets attribute-form markers
// follow directly after it.
const std::string NS = R"(xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/" )";

// An empty part or level leaves that child out, so a case can test a missing marker.
std::string element(const std::string& part, const std::string& level) {
    std::string text = "<rdf:Description " + NS + ">";
    if (!part.empty()) text += "<pdfaid:part>" + part + "</pdfaid:part>";
    if (!level.empty()) text += "<pdfaid:conformance>" + level + "</pdfaid:conformance>";
    return text + "</rdf:Description>";
}

// verdict is compared whole, so the accepted flag, the label and the exact issues in order all
// matter.
struct ClaimCase {
    const char* name;
    std::string xmp;
    PdfaVerdict verdict;
};

// In the cases, a missing part or level shows as "?" in the label. Part 2 without a level is still
// accepted with an issue, while part 5 without a level gets two issues. 3B, 4E and 4F are "not
// accepted", 1U and 4A are "not recognised", and the first marker in the text decides the part.
TEST(PdfaClaim, JudgesEveryKindOfClaim) {
    const ClaimCase cases[] = {
        {"element form, level in lower case", element("2", "b"), {true, "PDF/A-2B", {}}},
        {"attribute form in double quotes",
         NS + R"(pdfaid:part="1" pdfaid:conformance="A")",
         {true, "PDF/A-1A", {}}},
        {"attribute form in single quotes, as Ghostscript writes it",
         NS + "pdfaid:part='1' pdfaid:conformance='B'",
         {true, "PDF/A-1B", {}}},
        {"white space around values and equals signs",
         NS + "<pdfaid:part>\n 2 \n</pdfaid:part> pdfaid:conformance = \"u\"",
         {true, "PDF/A-2U", {}}},
        {"letter case of the markers ignored",
         NS + "<PDFAID:PART>2</PDFAID:PART><X:CONFORMANCE>A<",
         {true, "PDF/A-2A", {}}},
        {"part 4 alone is complete", element("4", ""), {true, "PDF/A-4", {}}},
        {"part without level",
         element("2", ""),
         {true, "PDF/A-2?", {"PDF/A marker incomplete: part 2 with no conformance level"}}},
        {"level without part admits any part",
         element("", "E"),
         {true, "PDF/A-?E", {"PDF/A marker incomplete: conformance level E with no part"}}},
        {"PDF/A-3 allows embedded files",
         element("3", "B"),
         {false, "PDF/A-3B", {"PDF/A-3B is not an accepted PDF/A profile"}}},
        {"PDF/A-4e allows 3D content",
         element("4", "E"),
         {false, "PDF/A-4E", {"PDF/A-4E is not an accepted PDF/A profile"}}},
        {"PDF/A-4f allows embedded files",
         element("4", "F"),
         {false, "PDF/A-4F", {"PDF/A-4F is not an accepted PDF/A profile"}}},
        {"unknown part without level",
         element("5", ""),
         {false,
          "PDF/A-5?",
          {"PDF/A marker incomplete: part 5 with no conformance level",
           "PDF/A-5? is not an accepted PDF/A profile"}}},
        {"level that part 1 does not define",
         element("1", "U"),
         {false, "PDF/A-1U", {"PDF/A-1U is not a recognised PDF/A profile"}}},
        {"level that part 4 does not define",
         element("4", "A"),
         {false, "PDF/A-4A", {"PDF/A-4A is not a recognised PDF/A profile"}}},
        {"namespace without markers", NS, {false, "PDF", {"Non-archival PDF"}}},
        {"markers without the namespace",
         "<pdfaid:part>2</pdfaid:part>",
         {false, "PDF", {"Non-archival PDF"}}},
        {"no packet at all", "", {false, "PDF", {"Non-archival PDF"}}},
        {"mismatched quotes are no marker",
         NS + R"(pdfaid:part="2' pdfaid:conformance="B")",
         {true, "PDF/A-?B", {"PDF/A marker incomplete: conformance level B with no part"}}},
        {"a value of two digits is no marker",
         element("12", "B"),
         {true, "PDF/A-?B", {"PDF/A marker incomplete: conformance level B with no part"}}},
        {"the first marker in the text wins",
         NS + R"(pdfaid:part="3" <pdfaid:part>2</pdfaid:part> pdfaid:conformance="B")",
         {false, "PDF/A-3B", {"PDF/A-3B is not an accepted PDF/A profile"}}},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, since all cases run in one test.
        EXPECT_EQ(judge_pdfa_claim(c.xmp), c.verdict) << c.name;
    }
}

}  // namespace
}  // namespace tollbeck
