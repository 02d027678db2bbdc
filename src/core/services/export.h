// The catalog export: the five catalog CSV files of a ready batch (batch, folder, place,
// document, media) in the batch's `catalog` folder, and a copy of the mapping files that describe
// their columns. Runs on the background worker only.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.h"

namespace tollbeck {

class Session;

// The files of one export, all of them present or none.
inline constexpr std::array<std::string_view, 6> EXPORT_SET_NAMES{
    "batch.csv", "folder.csv", "place.csv", "document.csv", "media.csv", "manifest-sha256.txt"};
// An export writes its set into a fresh folder named with this prefix in `catalog`; one rename
// to EXPORT_PENDING_FOLDER commits it, and its files are then moved into place.
inline constexpr std::string_view EXPORT_FOLDER_PREFIX = ".export-new.";
inline constexpr std::string_view EXPORT_PENDING_FOLDER = ".export-pending";

// The folders that exports stopped by a kill or a failure left in `catalog`, sorted.
[[nodiscard]] std::vector<std::filesystem::path> unfinished_export_folders(
    const std::filesystem::path& catalog);
// Why the files of the set in `catalog` are not one whole export, or nothing when they are (or
// when there is no export at all).
[[nodiscard]] std::optional<std::string> export_set_fault(const std::filesystem::path& catalog);

// One line for each folder an unfinished export left in `catalog`, saying what it means.
[[nodiscard]] std::vector<std::string> unfinished_export_notes(
    const std::filesystem::path& catalog);

// The archive's citation sentence in every document record; fixed when the program is built.
[[nodiscard]] std::string_view export_citation_text();

// A real in the shortest plain decimal form that reads back to the same value, always with a
// decimal point: 42.0, 0.1, -73.98765, 0.00001 (never an exponent).
[[nodiscard]] std::string format_export_real(double value);

// The folder that holds the running program, found through /proc/self/exe; empty when it
// cannot be read.
[[nodiscard]] std::filesystem::path program_dir();
// The `csv_mappings` folder shipped with the program: beside it (the build copies it to
// build/bin), or in share/tollbeck where the install puts it.
[[nodiscard]] std::filesystem::path default_csv_mappings_dir();

class CatalogExportService {
public:
    // `mappings_source` is the folder whose files are copied to catalog/csv_mappings.
    explicit CatalogExportService(
        Session& session, std::filesystem::path mappings_source = default_csv_mappings_dir())
        : session_(session), mappings_source_(std::move(mappings_source)) {}

    // Writes the five files as one set and copies the mapping files; a batch that is not ready is
    // refused with a warning and nothing is written. Every outcome is a log line; returns whether
    // the set was written. The whole set is written into a fresh hidden folder before any file
    // takes its place, so a failure while writing leaves the earlier set untouched; a set whose
    // move into place was stopped is marked by its folder and finished by the next export (see
    // export.cpp). A file name held by a link or a folder is refused before anything is
    // replaced. Database and file-system failures are thrown and stop the export.
    bool export_csv();

private:
    // Each returns the file's whole content.
    [[nodiscard]] std::string batch_csv(const Batch& batch) const;
    [[nodiscard]] std::string folder_csv() const;
    [[nodiscard]] std::string place_csv() const;
    [[nodiscard]] std::string document_csv() const;
    [[nodiscard]] std::string media_csv() const;
    // Returns the number of files copied; a file already present at its target is left alone.
    std::size_t copy_csv_mappings() const;

    Session& session_;
    std::filesystem::path mappings_source_;
};

}  // namespace tollbeck
