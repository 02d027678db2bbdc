// The catalog export: the five catalog CSV files of a ready batch (batch, folder, place,
// document, media) in the batch's `catalog` folder, and a copy of the mapping files that describe
// their columns. Runs on the background worker only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/models.h"

namespace tollbeck {

class Session;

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

    // Writes the five files and copies the mapping files; a batch that is not ready is refused
    // with a warning and nothing is written. Every outcome is a log line. Each CSV file is
    // written to a temporary file beside it and renamed into place, so a failure leaves the
    // earlier file whole. Database and file-system failures are thrown and stop the export
    // where they happen; files finished before stay.
    void export_csv();

private:
    void write_batch_csv(const Batch& batch) const;
    void write_folder_csv() const;
    void write_place_csv() const;
    void write_document_csv() const;
    void write_media_csv() const;
    // Returns the number of files copied; a file already present at its target is left alone.
    std::size_t copy_csv_mappings() const;

    Session& session_;
    std::filesystem::path mappings_source_;
};

}  // namespace tollbeck
