// The shared vocabulary of the program: identity, document types, repair codes, notes and
// separators. Everything here is a compile-time constant; no layer below it exists.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tollbeck {

inline constexpr std::string_view VERSION = "1.2";
inline constexpr std::string_view BUILD_DATE = "2026-09-09";

struct DocType {
    std::string_view code;
    std::string_view description;
};

// In the order in which lists of document types are offered to the operator.
inline constexpr std::array<DocType, 15> DOC_TYPES{{
    {"VE", "Exterior View"},
    {"VI", "Interior View"},
    {"RF", "Research Form"},
    {"AI", "Architectural Inventory Form"},
    {"VP", "Plan View"},
    {"CD", "Correspondence"},
    {"RN", "Research Notes"},
    {"HS", "Historic American Buildings Survey"},
    {"CS", "Contact Sheet"},
    {"AM", "Published Material"},
    {"SM", "Supplemental Material"},
    {"VD", "Detail View"},
    {"EP", "Ephemera"},
    {"DM", "Demolition Memo"},
    {"UC", "Uncategorized"},
}};

inline constexpr std::string_view UNCATEGORIZED_DESCRIPTION = "Uncategorized";

inline constexpr std::string_view NEEDS_DOC_TYPE_NOTE = "Needs Doc Type";
inline constexpr std::string_view PDF_SOLE_MEDIA_NOTE =
    "A PDF must be the only media file in its document.";
inline constexpr std::string_view DOC_TITLE_SEP = " - ";
inline constexpr std::string_view DOC_INDEX_DELIM = "-";
inline constexpr std::string_view FILENAME_ISSUE_SEP = ", ";
inline constexpr std::string_view REPAIR_ISSUE_SEP = ", ";
inline constexpr std::string_view FORMAT_ISSUE_SEP = "|";

// Repair codes in their stored form (what screening writes and the window shows) ...
inline constexpr std::string_view REPAIR_REJECT = "Reject";
inline constexpr std::string_view REPAIR_FLATTEN = "Flatten";
inline constexpr std::string_view REPAIR_CHECK_MBS = "Check MBs";
inline constexpr std::string_view REPAIR_UNSUPPORTED_COMPRESSION = "Unsupported Compression";
inline constexpr std::string_view REPAIR_MULTIFRAME_TIFF = "multiframe-tiff";
inline constexpr std::string_view REPAIR_COMPRESS_LZW = "Compress LZW";

// ... and in their normal form, which is only ever compared, never stored or shown.
inline constexpr std::string_view REJECT_TOKEN = "reject";
inline constexpr std::string_view FLATTEN_TOKEN = "flatten";
inline constexpr std::string_view CHECK_MBS_TOKEN = "check_mbs";
inline constexpr std::string_view UNSUPPORTED_COMPRESSION_TOKEN = "unsupported_compression";
inline constexpr std::string_view MULTIFRAME_TIFF_TOKEN = "multiframe_tiff";
inline constexpr std::string_view COMPRESS_LZW_TOKEN = "compress_lzw";

// The columns shared by place rows and the place cache, and the keys of a catalog place.
inline constexpr std::array<std::string_view, 11> PLACE_PROP_KEYS{
    "place_item",   "place_name", "place_type",   "house_num", "street_name", "street_sort",
    "neighborhood", "vmt_dist",   "item_set_ids", "lat",       "lon",
};

// The description of a known code, or an empty view for any other code.
constexpr std::string_view doc_type_description(std::string_view code) {
    for (const DocType& t : DOC_TYPES) {
        if (t.code == code) return t.description;
    }
    return {};
}

}  // namespace tollbeck
