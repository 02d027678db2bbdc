// End-to-end runs of the real tollbeck-batch program on batch folders in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tollbeck::testing::read_file;
using tollbeck::testing::run_program;
using tollbeck::testing::TempDir;
using tollbeck::testing::write_file;

namespace {

// Creates only the batch folder and its empty media sub-folder, with no catalog folder, so a test
// can check whether a run created one.
fs::path make_batch(const TempDir& tmp, const std::string& name) {
    const fs::path batch = tmp / name;
    fs::create_directories(batch / "media");
    return batch;
}

// Checks the help text, then checks that each usage error exits with 2 and prints one exact line
// before the batch is touched.
TEST(BatchCli, HelpAndUsageErrors) {
    const auto help = run_program("tollbeck-batch", {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out,
                HasSubstr("Usage: tollbeck-batch [--catalog URL] BATCH_FOLDER COMMAND [ARGS...]\n"
                          "       tollbeck-batch --help | --version\n"));
    // The longest synopsis and the shortest one keep their descriptions in one column.
    EXPECT_THAT(help.out,
                HasSubstr("\n  rotate --direction cw|ccw SELECTION  turn the selected JPEG"));
    // "rotate --direction cw|ccw SELECTION" is 35 characters and is followed by two spaces. "open"
    // (4 characters) plus 33 spaces also comes to 37, so both descriptions start in the same
    // column.
    EXPECT_THAT(help.out, HasSubstr("\n  open" + std::string(33, ' ') + "open the batch"));

    // The help points scripts to the field of the JSON status that tells readiness.
    EXPECT_THAT(help.out, HasSubstr("'status --json' (.batch.ready)"));

    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Test");
    const std::string b = batch.string();
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // The --catalog cases show that the option needs a value both before the folder and after the
    // command. When a URL follows it and nothing else, the URL is taken as the option's value and
    // the folder is reported missing. In the last case the escape character appears in the message
    // as the four characters \x1b.
    const Case cases[] = {
        {{}, "missing BATCH_FOLDER"},
        {{b}, "missing COMMAND"},
        {{b, "frobnicate"}, "unknown command 'frobnicate'"},
        {{b, "status", "now"}, "status: unexpected argument 'now'"},
        {{"--catalog"}, "--catalog needs a URL"},
        {{b, "status", "--catalog"}, "--catalog needs a URL"},
        {{"--catalog", "http://127.0.0.1:9/api"}, "missing BATCH_FOLDER"},
        {{"--verbose", b, "status"}, "unknown option '--verbose'"},
        {{b, "list", "--folder"}, "list: --folder needs a value"},
        {{b, "list", "--folder", "F3"}, "list: ITEM_SET_ID must be a whole number, not 'F3'"},
        {{b, "list", "--ready"}, "list: unexpected argument '--ready'"},
        {{b, "status", "--json", "--json"}, "status: unexpected argument '--json'"},
        {{b, "rescan", "3\x1b[2J"}, "rescan: ITEM_SET_ID must be a whole number, not '3\\x1b[2J'"},
    };
    // Each case must exit with 2 and print exactly one line on standard error and nothing on
    // standard output.
    for (const Case& c : cases) {
        const auto result = run_program("tollbeck-batch", c.args);
        EXPECT_EQ(result.exit_code, 2) << c.reason;
        // One line: the reason, and where to read more.
        EXPECT_EQ(result.err, "tollbeck-batch: " + c.reason + ". Try 'tollbeck-batch --help'.\n");
        EXPECT_EQ(result.out, "") << c.reason;
    }
    // Checked after all the cases, so any one of them that created the catalog folder fails the
    // test.
    EXPECT_FALSE(fs::exists(batch / "catalog")) << "a usage error must not open the batch";
}

// Each program prints its name, a space, the version the build expects, and a newline, and exits
// with 0.
TEST(BatchCli, EveryProgramTellsItsVersion) {
    for (const std::string program :
         {"tollbeck-batch", "tollbeck-lookup", "tollbeck-inspect", "tollbeck-repair"}) {
        const auto result = run_program(program, {"--version"});
        EXPECT_EQ(result.exit_code, 0) << program << result.err;
        EXPECT_EQ(result.out, program + " " + TOLLBECK_EXPECTED_VERSION + "\n");
    }
}

// --catalog is accepted before the folder, after the command, and in the --catalog=URL form. In
// all three, the address given on the command line wins over the one in TOLLBECK_CATALOG_API_URL.
TEST(BatchCli, CatalogIsTakenBeforeOrAfterTheCommand) {
    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Test");
    fs::create_directories(batch / "media" / "F1-Smith_House-OF300");
    // Port 9 answers nothing: the scan names the address it was given, wherever it stood.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--catalog", "http://127.0.0.1:9/api", batch.string(), "scan"},
          std::vector<std::string>{batch.string(), "scan", "--catalog", "http://127.0.0.1:9/api"},
          std::vector<std::string>{batch.string(), "scan", "--catalog=http://127.0.0.1:9/api"}}) {
        const auto result = run_program("tollbeck-batch", args,
                                        {{"TOLLBECK_CATALOG_API_URL", "http://127.0.0.1:7/api"}});
        // A catalog that does not answer is reported on standard output, but the scan still exits
        // with 0.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("Catalog 127.0.0.1:9 did not answer"));
        EXPECT_THAT(result.out, Not(HasSubstr("127.0.0.1:7")));
    }
}

// A mistyped batch path exits with 1, prints the error in log form on standard output, and is not
// created.
TEST(BatchCli, AMissingBatchPathSaysSo) {
    TempDir tmp;
    const fs::path missing = tmp / "QRB260430-Typo";
    const auto result = run_program("tollbeck-batch", {missing.string(), "status"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.out, HasSubstr("[ERROR  ] No such folder: '" + missing.string() +
                                      "' \u2014 cannot open batch."));
    EXPECT_FALSE(fs::exists(missing));

    // A regular file at the batch path is refused as not a folder.
    write_file(tmp / "QRB260430-File", "not a folder");
    const auto file = run_program("tollbeck-batch", {(tmp / "QRB260430-File").string(), "open"});
    EXPECT_EQ(file.exit_code, 1);
    EXPECT_THAT(file.out, HasSubstr("Not a folder: '"));
}

// The batch name holds non-ASCII characters, so the run also shows that such a path opens.
TEST(BatchCli, FirstAndSecondOpeningLogEveryLineInBatchLogForm) {
    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Caf\u00e9 M\u00fcller St");

    const auto first = run_program("tollbeck-batch", {batch.string(), "open"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Every output line must have the log form, timestamp then padded level. substr(21) removes
    // "[hh:mm:ss] " (11 characters) and "[INFO   ] " (10 characters) and keeps the message.
    const std::regex line_form(R"(^\[\d\d:\d\d:\d\d\] \[INFO   \] .*$)");
    std::istringstream lines(first.out);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        seen.push_back(line.substr(21));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Created catalog folder.",
                                              "Batch QRB260430 initialised."}));
    EXPECT_TRUE(fs::exists(batch / "catalog" / "batch_db.sqlite"));

    // The second run finds the existing catalog. The status report holds embedded newlines, so
    // only its first line carries the timestamp and level.
    const auto status = run_program("tollbeck-batch", {batch.string(), "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("Batch QRB260430 opened (0 not-ready file(s) on record)."));
    EXPECT_THAT(status.out, HasSubstr("] [INFO   ] Batch:   QRB260430  ready=False\n"
                                      "Folders: 0/0 ready\nRejected: 0\n\n\nBatch Summary\n"));
    // Lines logged before the batch opened reach the screen only; the report is filed.
    const std::string log = read_file(batch / "catalog" / "batch.log");
    EXPECT_THAT(log, Not(HasSubstr("opened (0 not-ready")));
    EXPECT_THAT(log, HasSubstr("] [INFO   ] Batch:   QRB260430  ready=False\n"));

    // Each run appends a session header to the batch log: a line of 60 '=' followed by "Session
    // opened".
    const auto purge = run_program("tollbeck-batch", {batch.string(), "purge"});
    ASSERT_EQ(purge.exit_code, 0) << purge.err;
    EXPECT_THAT(purge.out, HasSubstr("Purged 0 cached validation/screening entries."));
    const std::string log_after = read_file(batch / "catalog" / "batch.log");
    EXPECT_THAT(log_after, HasSubstr(std::string(60, '=') + "\nSession opened "));
    EXPECT_THAT(log_after, HasSubstr("Purged 0 cached validation/screening entries.\n"));
}

// Names are checked strictly: a lowercase prefix is refused, and the message states the expected
// form.
TEST(BatchCli, FolderThatIsNotABatchIsRefusedWithoutCreatingAnything) {
    TempDir tmp;
    const fs::path not_batch = make_batch(tmp, "qrb260430-Test");
    const auto bad_name = run_program("tollbeck-batch", {not_batch.string(), "open"});
    EXPECT_EQ(bad_name.exit_code, 1);
    EXPECT_THAT(bad_name.out, HasSubstr("[ERROR  ] Invalid batch folder name: 'qrb260430-Test' "
                                        "(expected QRB<YYMMDD>-<name>)"));

    // A valid batch name without a media sub-folder is refused too.
    const fs::path no_media = tmp / "QRB260430-Empty";
    fs::create_directories(no_media);
    const auto missing = run_program("tollbeck-batch", {no_media.string(), "status"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.out, HasSubstr("No 'media' sub-folder found \u2014 cannot open batch."));
    // Neither refusal created a catalog folder.
    EXPECT_FALSE(fs::exists(not_batch / "catalog"));
    EXPECT_FALSE(fs::exists(no_media / "catalog"));
}

// A database file that is not SQLite makes the run exit with 1 and report a DbError on standard
// error. The file's bytes stay exactly as they were written.
TEST(BatchCli, DatabaseThatIsNotSqliteIsReportedAndLeftIntact) {
    TempDir tmp;
    const fs::path batch = make_batch(tmp, "QRB260430-Test");
    fs::create_directories(batch / "catalog");
    const std::string junk = "this is not a database, it is a note someone saved here\n";
    write_file(batch / "catalog" / "batch_db.sqlite", junk);

    const auto result = run_program("tollbeck-batch", {batch.string(), "status"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, ::testing::StartsWith("ERROR: DbError: "));
    EXPECT_EQ(read_file(batch / "catalog" / "batch_db.sqlite"), junk);
}

}  // namespace
