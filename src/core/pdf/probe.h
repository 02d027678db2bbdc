// The two passes of MuPDF over a PDF that screening needs. Neither drains the MuPDF message
// buffer: the caller takes the messages of each pass (describe_pdf_defects) right after it, so
// that they stay attributed to the pass that caused them. Neither throws for a damaged file, and
// both close the file before they return.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tollbeck {

struct PdfXmp {
    bool opened = false;  // false when MuPDF could not open the file or read its metadata
    std::string xmp;      // the XMP packet as text; empty when the file has none
    std::string error;    // MuPDF's reason when not opened
};

// Opens the file, reads the XMP packet of its document catalog and closes it.
[[nodiscard]] PdfXmp read_pdf_xmp(const std::filesystem::path& path);

// Far above any scanned document: a page tree claiming more is refused from its count alone,
// before a single page is loaded.
inline constexpr std::int64_t MAX_PDF_PAGES = 20'000;
// How long loading the pages of one file may take before the examination gives up on it.
inline constexpr std::chrono::milliseconds PDF_PAGE_LOADING_BUDGET = std::chrono::seconds(20);

struct PdfExamination {
    bool completed = false;
    // Why the file was refused without examining every page (too many pages, or loading them
    // took longer than the budget); empty otherwise.
    std::string refusal;
    // The document information's CreationDate as written (a PDF date, "D:YYYYMMDD..."); empty
    // text when there is none. No value when the pass failed before reading it.
    std::optional<std::string> creation_date;
    std::optional<std::int64_t> pages;  // no value when the pass failed before counting
};

// Opens the file, reads the creation date, counts the pages, loads every page, renders the
// first at a scale of 0.15 (and discards the bitmap) and closes it. Whatever was read before a
// failure is kept. A file of more than MAX_PDF_PAGES pages, or whose pages take longer than
// `budget` to load, is refused with the reason and not examined further.
[[nodiscard]] PdfExamination examine_pdf(
    const std::filesystem::path& path, std::chrono::milliseconds budget = PDF_PAGE_LOADING_BUDGET);

struct PdfDetails {
    bool opened = false;  // false when MuPDF could not open the file or read what follows
    std::string error;    // MuPDF's reason when not opened
    std::int64_t pages = 0;
    // The document metadata MuPDF reports ("format", "encryption", "title", "author",
    // "subject", "keywords", "creator", "producer", "creationDate", "modDate"), in that order,
    // leaving out what the document does not have; a value is cut after METADATA_VALUE_BYTES.
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string xmp;  // the XMP packet of the document catalog as text; empty when there is none
};

inline constexpr std::size_t METADATA_VALUE_BYTES = 4096;

// Opens the file, counts its pages, reads its metadata and XMP packet and closes it; for the
// inspection report. Does not drain the MuPDF message buffer.
[[nodiscard]] PdfDetails read_pdf_details(const std::filesystem::path& path);

}  // namespace tollbeck
