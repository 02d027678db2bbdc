// End-to-end runs of `tollbeck-batch BATCH_FOLDER export` on batch databases prepared here, with
// the mapping files the build puts beside the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/csv.h"
#include "support/batch_fixtures.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::CsvRecord;
using tollbeck::read_csv_file;
using tollbeck::testing::bin_dir;
using tollbeck::testing::make_screened_batch;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;
using tollbeck::testing::TempDir;

// The five CSV files the export writes. Each has a mapping file named after it with the suffix
// ".mapping.csv".
const std::vector<std::string> CSV_STEMS{"batch", "folder", "place", "document", "media"};

// Counts the regular files at any depth and skips directories, so the count can match the number
// in the export's "Copied … file(s)" line.
std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) ++n;
    }
    return n;
}

// The second argument to make_screened_batch gives a ready batch here and a not-ready one in the
// test below.
TEST(BatchExportCli, ExportsAReadyBatchWithTheShippedMappingFiles) {
    TempDir tmp;
    const fs::path batch = make_screened_batch(tmp.path(), true);
    const auto result = run_program("tollbeck-batch", {batch.string(), "export"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

    const fs::path shipped = bin_dir() / "csv_mappings";
    ASSERT_TRUE(fs::is_directory(shipped)) << "the build copies csv_mappings beside the program";
    // The number in the message must equal the number of files shipped beside the program.
    EXPECT_THAT(result.out, HasSubstr("[INFO   ] Copied " + std::to_string(count_files(shipped)) +
                                      " CSV-mapping file(s) to catalog/csv_mappings/."));
    // The summary counts one folder and one media file, and no places or documents.
    EXPECT_THAT(result.out, HasSubstr("[INFO   ] CSV files written to catalog/.  \nBatch Summary\n"
                                      "  Folders:   1\n  Places:    0\n  Documents: 0\n"
                                      "  Media:     1\n"));
    // The CSV files end each row with CRLF and start with a header row.
    EXPECT_EQ(read_file(batch / "catalog" / "media.csv"),
              "ResourceTemplate,Title,identifier,Relation,type,Source,number,dateAccepted,"
              "format_issues,doc_pages\r\n"
              "QUARN Media,scan.tif,,,,QRB260430-Elm Street/media/F1-elm-OF300/scan.tif,0,"
              "2026-04-01,,\r\n");
    EXPECT_THAT(read_file(batch / "catalog" / "batch.csv"),
                HasSubstr(",2026-04-30,go,,1,0,0,1,0,0\r\n"));

    // Each shipped mapping file lists exactly the columns of the file it describes, in order.
    for (const std::string& stem : CSV_STEMS) {
        const auto data = read_csv_file(batch / "catalog" / (stem + ".csv"));
        const auto mapping =
            read_csv_file(batch / "catalog" / "csv_mappings" / (stem + ".mapping.csv"));
        // ASSERT rather than EXPECT, so that front() is never called on an empty result.
        ASSERT_FALSE(data.empty()) << stem;
        ASSERT_FALSE(mapping.empty()) << stem;
        EXPECT_EQ(mapping.front(), (CsvRecord{"column", "target", "property", "data_type", "note"}))
            << stem;
        CsvRecord columns;
        // Skips the mapping's header row and collects the first cell of each other row, which
        // names a column. The result must equal the header row of the data file.
        for (std::size_t i = 1; i < mapping.size(); ++i) columns.push_back(mapping[i].at(0));
        EXPECT_EQ(columns, data.front()) << stem;
    }
}

// A batch that is not ready is refused with exit code 1 and a warning. No CSV file and no mapping
// folder is written.
TEST(BatchExportCli, NotReadyBatchIsRefusedWithExitCodeOne) {
    TempDir tmp;
    const fs::path batch = make_screened_batch(tmp.path(), false);
    const auto result = run_program("tollbeck-batch", {batch.string(), "export"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(result.out, HasSubstr("[WARNING] Batch is not Ready \u2014 CSV export skipped.\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("CSV files written")));
    for (const std::string& stem : CSV_STEMS) {
        EXPECT_FALSE(fs::exists(batch / "catalog" / (stem + ".csv"))) << stem;
    }
    EXPECT_FALSE(fs::exists(batch / "catalog" / "csv_mappings"));
}

}  // namespace
