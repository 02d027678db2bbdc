/*
 * Tests the repair/reject log kept in the catalog folder. append_repair_reject_csv adds one row
 * per repair, rotation or rejection and returns a warning text, which is empty on success;
 * count_repair_reject_actions reads the log back as a pair of (rejected, repaired) counts. Each
 * test either seeds the log's raw bytes with write_log or starts with no file, then appends
 * through the fixture and compares exact bytes, parsed records or counts. A log with an older,
 * reordered or marked header is expected to come out with the current five-column header, and the
 * temporary file used for that rewrite must be gone afterwards, or left alone when something else
 * holds its name. A failed write is expected to leave the existing log bytes as they were.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/csv.h"
#include "core/media/repair_media.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The header every log is expected to carry after an append; it ends in CRLF, like every row.
constexpr std::string_view HEADER =
    "MediaFolder,Filename,Repair_Issues,Repair_Action,Format_Issues\r\n";
// The UTF-8 byte order mark; a log that starts with it must still have its header recognised.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

class RepairLogTest : public ::testing::Test {
protected:
    RepairLogTest() { fs::create_directories(catalog_); }

    // Appends one row for a file in media_ and returns the warning, which is empty when the row
    // was written; the issues are joined with "|" in the Repair_Issues column.
    [[nodiscard]] std::string append(const std::string& file, std::string_view action,
                                     const std::vector<std::string>& issues = {},
                                     std::optional<std::string_view> format_issues = {}) const {
        return append_repair_reject_csv(catalog_, media_ / file, issues, action, format_issues);
    }
    [[nodiscard]] std::string log_bytes() const { return read_file(log_); }
    void write_log(std::string_view bytes) const { write_file(log_, std::string(bytes)); }
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> counts() const {
        return count_repair_reject_actions(log_);
    }

    testing::TempDir batch_;
    fs::path catalog_ = batch_ / "catalog";
    // Only the last component of this folder reaches the MediaFolder column, as the expected rows
    // show.
    fs::path media_ = batch_ / "media" / "F0001-town-hall-OF300";
    fs::path log_ = catalog_ / "repair_reject.csv";
    // Where a rewritten log is written first; tests check that it is gone afterwards, or untouched
    // when it was not the code's own.
    fs::path tmp_ = catalog_ / "repair_reject.csv.tmp";
};

TEST_F(RepairLogTest, FirstAppendWritesHeaderThenRowsEachEndingInCrLf) {
    EXPECT_EQ(append("a.tif", "Repaired: flattened|compressed LZW", {"flatten", "compress_lzw"},
                     "Colour mode CMYK|Alpha channel"),
              "");
    EXPECT_EQ(log_bytes(),
              std::string(HEADER) +
                  "F0001-town-hall-OF300,a.tif,flatten|compress_lzw,"
                  "Repaired: flattened|compressed LZW,Colour mode CMYK|Alpha channel\r\n");

    // A rotation without repair codes or format issues, then an action holding commas.
    const std::string shrunk = "Repaired: size now 9.5 MB, within 10 MB limit";
    EXPECT_EQ(append("b.jpg", "Rotated: orientation 1 -> 6"), "");
    // Passing "" and leaving format_issues out both give an empty fifth column.
    EXPECT_EQ(append("c.jpg", shrunk, {"check_mbs"}, ""), "");
    const std::string bytes = log_bytes();
    // Only the action that holds commas is quoted; the other values go out bare.
    EXPECT_TRUE(
        bytes.ends_with("F0001-town-hall-OF300,b.jpg,,Rotated: orientation 1 -> 6,\r\n"
                        "F0001-town-hall-OF300,c.jpg,check_mbs,\"" +
                        shrunk + "\",\r\n"))
        << bytes;

    const auto records = read_csv_file(log_);
    // The header plus three rows; the quoted action reads back without its quotes.
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[3][3], shrunk);
    // "Rotated: ..." counts as neither, so only the two "Repaired: " rows are counted.
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{2}));
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(RepairLogTest, FourColumnLogGainsEmptyFormatIssues) {
    // A four-column log whose last row has a quoted comma, doubled quotes and a CRLF inside its
    // action.
    write_log(
        "MediaFolder,Filename,Repair_Issues,Repair_Action\r\n"
        "F1,a.jpg,reject,Rejected\r\n"
        "F1,b.tif,flatten,\"Repaired: flattened, \"\"ok\"\"\r\nsee note\"\r\n");
    EXPECT_EQ(append("c.jpg", "Rejected", {"reject"}, "Bad"), "");
    // Each old row gains an empty Format_Issues field, and the quoted row keeps its bytes exactly.
    EXPECT_EQ(log_bytes(),
              std::string(HEADER) +
                  "F1,a.jpg,reject,Rejected,\r\n"
                  "F1,b.tif,flatten,\"Repaired: flattened, \"\"ok\"\"\r\nsee note\",\r\n"
                  "F0001-town-hall-OF300,c.jpg,reject,Rejected,Bad\r\n");
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(RepairLogTest, ColumnsInAnotherOrderAreRewrittenByName) {
    // Columns are matched by name; Note has no place in the new header and is dropped.
    write_log(
        "Format_Issues,Note,Repair_Action,Filename,Repair_Issues,MediaFolder\r\n"
        "fmt,dropped,Rejected,a.jpg,reject,F1\r\n"
        "\r\n"
        "|x,,\"Repaired: a, b\",b.tif\n");  // short row, bare LF, an empty line before it
    EXPECT_EQ(append("c.jpg", "Rejected"), "");
    // The short LF-ended row is filled by name (|x into Format_Issues, b.tif into Filename). The
    // missing MediaFolder and Repair_Issues stay empty, the row comes out with CRLF, and the empty
    // line is gone.
    EXPECT_EQ(log_bytes(), std::string(HEADER) +
                               "F1,a.jpg,reject,Rejected,fmt\r\n"
                               ",b.tif,,\"Repaired: a, b\",|x\r\n"
                               "F0001-town-hall-OF300,c.jpg,,Rejected,\r\n");
}

TEST_F(RepairLogTest, LogStartingWithByteOrderMarkKeepsEveryValue) {
    // With the current header the file is left as it is and the row is appended.
    const std::string current = std::string(BOM) + std::string(HEADER) + "F1,a.jpg,,Rejected,\r\n";
    write_log(current);
    EXPECT_EQ(append("b.jpg", "Rejected"), "");
    // The mark does not hide the current header, so nothing is rewritten and the mark stays.
    EXPECT_EQ(log_bytes(), current + "F0001-town-hall-OF300,b.jpg,,Rejected,\r\n");
    // Two "Rejected" rows and none repaired.
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{2}, std::int64_t{0}));

    // With an older header it is migrated without the mark and MediaFolder keeps its values.
    write_log(std::string(BOM) +
              "MediaFolder,Filename,Repair_Issues,Repair_Action\r\nF1,a.jpg,,Rejected\r\n");
    EXPECT_EQ(append("b.jpg", "Rejected"), "");
    // Migrating drops the mark while keeping the old MediaFolder value F1.
    EXPECT_EQ(log_bytes(), std::string(HEADER) +
                               "F1,a.jpg,,Rejected,\r\n"
                               "F0001-town-hall-OF300,b.jpg,,Rejected,\r\n");
}

TEST_F(RepairLogTest, ExistingFilesWithoutRecordsOrFinalLineBreak) {
    write_log("");
    // An existing empty file is treated as a new log and gets the header.
    EXPECT_EQ(append("a.jpg", "Rejected"), "");
    EXPECT_EQ(log_bytes(), std::string(HEADER) + "F0001-town-hall-OF300,a.jpg,,Rejected,\r\n");

    // As a spreadsheet may save it: the new row must not run into the last record.
    write_log(std::string(HEADER) + "F1,a.jpg,,Rejected,");
    EXPECT_EQ(append("b.jpg", "Rejected"), "");
    // A CRLF closes the last record before the new row is added.
    EXPECT_EQ(log_bytes(), std::string(HEADER) +
                               "F1,a.jpg,,Rejected,\r\n"
                               "F0001-town-hall-OF300,b.jpg,,Rejected,\r\n");
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{2}, std::int64_t{0}));
}

TEST_F(RepairLogTest, MissingCatalogFolderWarnsAndCreatesNothing) {
    const fs::path missing = batch_ / "gone";
    const std::string warning =
        append_repair_reject_csv(missing, media_ / "a.jpg", {"reject"}, "Rejected");
    // The warning starts with a space and is bracketed, with the system's error text inside.
    EXPECT_TRUE(warning.starts_with(" [repair_reject.csv write failed: ")) << warning;
    EXPECT_TRUE(warning.ends_with("]")) << warning;
    EXPECT_NE(warning.find("No such file or directory"), std::string::npos) << warning;
    // The missing catalog folder is not created.
    EXPECT_FALSE(fs::exists(missing));

    // Without a catalog folder at all, nothing is written and nothing is said.
    EXPECT_EQ(append_repair_reject_csv(std::nullopt, media_ / "a.jpg", {}, "Rejected"), "");
    // With nullopt no log is kept, and the empty return is not a failure.
    EXPECT_TRUE(fs::is_empty(catalog_));
}

TEST_F(RepairLogTest, FailedMigrationLeavesTheLogUntouched) {
    const std::string old_log =
        "MediaFolder,Filename,Repair_Issues,Repair_Action\r\nF1,a.jpg,,Rejected\r\n";
    // Something that is not ours stands where the temporary file would go: a folder, or a link
    // to a file that writing through the link would have overwritten.
    const fs::path other = batch_ / "someone-elses.csv";
    const std::vector<std::pair<const char*, std::function<void()>>> obstacles{
        {"folder", [&] { fs::create_directory(tmp_); }},
        {"link", [&] { fs::create_symlink(other, tmp_); }},
    };
    for (const auto& [what, place_obstacle] : obstacles) {
        write_log(old_log);
        write_file(other, "keep me");
        // The obstacle goes in after the old four-column log is written, so the append has to
        // migrate through the temporary name.
        place_obstacle();

        const std::string warning = append("b.jpg", "Rejected");
        EXPECT_TRUE(warning.starts_with(" [repair_reject.csv write failed: ")) << what << warning;
        EXPECT_EQ(log_bytes(), old_log) << what;
        EXPECT_EQ(read_file(other), "keep me") << what;
        // symlink_status still sees a dangling link; the obstacle is removed so that the next case
        // starts clean.
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmp_))) << what << ": left alone";
        fs::remove(tmp_);
    }
}

TEST_F(RepairLogTest, ARecordThatDoesNotFitIsLeftOutWhole) {
    ASSERT_EQ(append("a.tif", "Rejected", {"reject"}), "");
    const std::string before = log_bytes();
    const std::string long_action = "Repaired: " + std::string(4096, 'x');

    // A disk that fills up mid-record, as a size limit on this one child process: the kernel
    // writes what fits, then refuses.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Allows 100 bytes past the current log, well short of the record of more than 4096 bytes,
        // so the kernel takes only part of it.
        const rlimit limit{static_cast<rlim_t>(before.size() + 100),
                           static_cast<rlim_t>(before.size() + 100)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string warning = append("b.tif", long_action);
        // The child reports its result through its exit code.
        _exit(warning.starts_with(" [repair_reject.csv write failed: ") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
    // The part of the record that the kernel accepted must have been removed again.
    EXPECT_EQ(log_bytes(), before) << "no part of the record stays";

    ASSERT_EQ(append("c.tif", long_action), "");
    // Without the limit the same record fits: the header, a.tif and c.tif.
    EXPECT_EQ(read_csv_file(log_).size(), 3U);
    // a.tif's "Rejected" and c.tif's "Repaired: " give (1, 1).
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST_F(RepairLogTest, ALogThatIsALinkIsNeverWrittenThrough) {
    const fs::path outside = batch_ / "outside.csv";
    write_file(outside, std::string(HEADER));
    fs::create_symlink(outside, log_);
    const std::string warning = append("a.tif", "Rejected", {"reject"});
    EXPECT_TRUE(warning.starts_with(" [repair_reject.csv write failed: ")) << warning;
    // The log is refused because it is a link, and the file it points to keeps only its header.
    EXPECT_NE(warning.find("symbolic link"), std::string::npos) << warning;
    EXPECT_EQ(read_file(outside), HEADER);
    EXPECT_TRUE(fs::is_symlink(log_));
}

TEST_F(RepairLogTest, CountsMatchActionsExactlyAndFindTheColumnByName) {
    write_log(
        "Repair_Action,MediaFolder,Filename\r\n"
        "Rejected,F1,a\r\n"
        "Repaired: flattened,F1,b\r\n"
        "Repaired: ,F1,c\r\n"
        "\"Repaired: size now 9.5 MB, within 10 MB limit\",F1,d\r\n"
        "\r\n"
        "rejected,F1,e\n"
        "Rejected ,F1,f\r\n"
        "Repaired:,F1,g\r\n"
        " Rejected,F1,h\r\n"
        "Rotated: orientation 1 -> 6,F1,i\r\n"
        "Rotation does not apply to PDF files,F1,j\r\n"
        "\"Rejected\r\nRejected\",F1,k\r\n"
        ",F1,l\r\n"
        "Rejected");
    // "Rejected" counts only as the whole value and "Repaired: " as a prefix that includes its
    // space. So a and the final unterminated row make 2, and b, c and d make 3. Lowercase, padded,
    // space-less, two-line and empty values count for nothing.
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{2}, std::int64_t{3}));
}

TEST_F(RepairLogTest, CountsOfLogsWithoutCountableRows) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"header only", std::string(HEADER)},
        {"short rows lack the action", std::string(HEADER) + "F1,a.jpg\r\nF1\r\n"},
        {"no Repair_Action column", "MediaFolder,Filename,Action\r\nF1,a.jpg,Rejected\r\n"},
        {"column name differs in case",
         "MediaFolder,Filename,Repair_Issues,repair_action\r\nF1,a.jpg,,Rejected\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_log(c.bytes);
        // No case has a row with a Repair_Action column, and the name is matched case-sensitively.
        EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    }
    fs::remove(log_);
    // A missing log counts as empty rather than failing.
    EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

// A row cut short inside a quoted field must not swallow the rows written after it.
TEST_F(RepairLogTest, DamagedRowsAreSkippedAndReadingResumesOnTheNextLine) {
    const struct {
        const char* name;
        std::string rows;
        std::pair<std::int64_t, std::int64_t> counts;
        std::vector<std::size_t> broken_lines;
    } cases[] = {
        {"cut inside a quote, whole rows after it",
         "F1,a.jpg,,\"Repaired: size now 9.5 MB, within\r\n"
         "F1,b.jpg,,Rejected,\r\n"
         "F1,c.jpg,,\"Repaired: size now 1 MB, within 10 MB limit\",\r\n"
         "F1,d.jpg,,Rejected,\r\n",
         {2, 1},
         {2}},
        {"text after a closing quote",
         "F1,a.jpg,,\"Rejected\"x,\r\nF1,b.jpg,,Rejected,\r\n",
         {1, 0},
         {2}},
        {"the last row cut inside a quote",
         "F1,b.jpg,,Rejected,\r\nF1,a.jpg,,\"Repaired: x",
         {1, 0},
         {3}},
        {"a quoted line break is a whole row",
         "F1,a.jpg,,\"Repaired: two\r\nlines\",\r\nF1,b.jpg,,Rejected,\r\n",
         {1, 1},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_log(std::string(HEADER) + c.rows);
        std::vector<std::size_t> broken;
        EXPECT_EQ(count_repair_reject_actions(log_, &broken), c.counts);
        EXPECT_EQ(broken, c.broken_lines);
    }
}

TEST_F(RepairLogTest, UnreadableLogIsAnError) {
    fs::create_directory(log_);
    // Counting a log that is a folder throws, while appending to it returns a warning instead.
    EXPECT_THROW((void)counts(), fs::filesystem_error);
    EXPECT_TRUE(append("a.jpg", "Rejected").starts_with(" [repair_reject.csv write failed: "));
}

}  // namespace
}  // namespace tollbeck
