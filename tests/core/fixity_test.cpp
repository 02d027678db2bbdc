// Checksums, the rename journal, the manifest's line format and the report's escaping: the
// pieces an archive relies on to prove years later what it received and under which names.
#include "core/services/fixity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/csv.h"
#include "core/file_hash.h"
#include "core/rename_journal.h"
#include "core/services/report.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each case is checked three ways: the streamed file hash, the in-memory text hash, and the shape
// test on the expected digest itself.
TEST(FileHash, FilesAndTextsHashAsTheStandardVectorsSay) {
    // FIPS 180-2 examples, and a file larger than one read buffer.
    struct Case {
        std::string bytes;
        std::string sha256;
    };
    const std::vector<Case> cases{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        // The same file is rewritten each round, so every hash is taken over just that case's
        // bytes.
        write_file(dir / "f", c.bytes);
        EXPECT_EQ(sha256_file(dir / "f"), c.sha256) << c.bytes.size() << " bytes";
        EXPECT_EQ(sha256_text(c.bytes), c.sha256);
        EXPECT_TRUE(is_sha256_text(c.sha256));
    }
    // A missing file gives nullopt, which differs from the empty file's digest in the first case,
    // so a caller can tell "unreadable" from "empty".
    EXPECT_EQ(sha256_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(sha256_file(dir.path()), std::nullopt) << "a folder reads as an error";
    // The shape test accepts only lowercase hex of exactly 64 characters: 64 uppercase A's and 63
    // lowercase a's both fail.
    EXPECT_FALSE(is_sha256_text(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_text(std::string(63, 'a')));
}

// Each test gets an empty catalog folder in a new batch; the journal file is not made here, so the
// first append has to create it and write its header.
class RenameJournalTest : public ::testing::Test {
protected:
    RenameJournalTest() { fs::create_directories(catalog_); }
    void add(const std::string& from, const std::string& to, const std::string& operation,
             const std::string& sha = {}) const {
        // An empty string from append_rename_record means success; any other string is the error
        // text.
        ASSERT_EQ(append_rename_record(catalog_, from, to, operation, sha), "");
    }
    // Renders a history as its first old path followed by each new path tagged with its operation,
    // so n steps give n + 1 strings and no history gives an empty list.
    [[nodiscard]] std::vector<std::string> chain(std::string_view name) const {
        std::vector<std::string> names;
        for (const RenameRecord& step : rename_history(read_rename_journal(catalog_), name)) {
            if (names.empty()) names.push_back(step.old_path);
            names.push_back(step.new_path + " (" + step.operation + ")");
        }
        return names;
    }

    testing::TempDir batch_;
    fs::path catalog_ = batch_ / "catalog";
    fs::path journal_ = catalog_ / "renames.csv";
};

TEST_F(RenameJournalTest, RecordsAreAppendedInTheCsvDialectWithAHeaderOnce) {
    add("media/F1/IMG 1,a.jpg", "media/F1/Elm-0001p0001-VE-OP8.jpg", "scan", std::string(64, 'a'));
    add("media/F1/Elm-0001p0001-VE-OP8.jpg", "media/F1/Elm-0002p0001-VE-OP8.jpg", "assignment");
    const std::vector<CsvRecord> rows = read_csv_file(journal_);
    // Three rows: the header written once, then the two records.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], (CsvRecord{"time", "old_path", "new_path", "operation", "sha256"}));
    // The comma inside "IMG 1,a.jpg" must come back as part of one field, not split it.
    EXPECT_EQ(rows[1][1], "media/F1/IMG 1,a.jpg") << "a comma in a name is quoted";
    EXPECT_EQ(rows[1][4], std::string(64, 'a'));
    EXPECT_EQ(rows[2][3], "assignment");
    EXPECT_EQ(rows[2][4], "");
    // The time field is a date and time joined by T, with no zone suffix.
    EXPECT_THAT(rows[1][0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}"));
    EXPECT_TRUE(read_file(journal_).ends_with("\r\n"));
    // The reader skips the header and returns only the two records.
    EXPECT_EQ(read_rename_journal(catalog_).size(), 2U);
}

TEST_F(RenameJournalTest, AJournalWithoutItsLastLineBreakGetsOneBeforeTheNextRecord) {
    // The last record lacks its CRLF; without a line break inserted first, the next record would
    // run on into that record's empty sha256 field.
    write_file(journal_, "time,old_path,new_path,operation,sha256\r\nt,a,b,scan,");
    add("media/F1/b", "media/F1/c", "rescan");
    const std::vector<RenameRecord> records = read_rename_journal(catalog_);
    ASSERT_EQ(records.size(), 2U);
    // The unterminated row still reads as a record of its own.
    EXPECT_EQ(records[0].new_path, "b");
    EXPECT_EQ(records[1].old_path, "media/F1/b");
}

TEST_F(RenameJournalTest, ARecordThatDoesNotFitIsLeftOutWhole) {
    add("media/F1/a.jpg", "media/F1/b.jpg", "scan");
    const std::string before = read_file(journal_);
    // Forked so that the file-size limit and the ignored signal apply to the child alone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Room for 40 more bytes: less than a record holding a 500-character path, so the record
        // can fit only in part.
        const rlimit limit{static_cast<rlim_t>(before.size() + 40),
                           static_cast<rlim_t>(before.size() + 40)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string failure = append_rename_record(
            catalog_, "media/F1/" + std::string(500, 'x'), "media/F1/y.jpg", "scan");
        // Exit code 0 means the append reported its failure; 1 means it claimed success.
        _exit(failure.empty() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
    EXPECT_EQ(read_file(journal_), before) << "no part of the record stays";
}

TEST_F(RenameJournalTest, AJournalThatIsALinkIsNeverWrittenThrough) {
    write_file(batch_ / "outside.csv", "keep");
    // The journal name is a symbolic link to a file outside the catalog.
    fs::create_symlink(batch_ / "outside.csv", journal_);
    EXPECT_NE(append_rename_record(catalog_, "a", "b", "scan"), "");
    EXPECT_EQ(read_file(batch_ / "outside.csv"), "keep");
}

TEST_F(RenameJournalTest, HistoryFollowsTheFileThroughItsOwnAndItsFoldersRenames) {
    add("media/F1-old/IMG_7.jpg", "media/F1-old/Elm-0001p0001-VE-OP8.jpg", "scan");
    add("media/F1-old/IMG_8.jpg", "media/F1-old/Elm-0001p0002-VE-OP8.jpg", "scan");
    // A folder rename, which the history has to carry onto every file recorded inside that folder.
    add("media/F1-old", "media/F1-Elm-OF3", "scan");
    add("media/F1-Elm-OF3/Elm-0001p0001-VE-OP8.jpg", "media/F1-Elm-OF3/Elm-0004p0001-VE-OP8.jpg",
        "assignment");
    const std::vector<std::string> expected{
        "media/F1-old/IMG_7.jpg",
        "media/F1-old/Elm-0001p0001-VE-OP8.jpg (scan)",
        "media/F1-Elm-OF3/Elm-0001p0001-VE-OP8.jpg (scan)",
        "media/F1-Elm-OF3/Elm-0004p0001-VE-OP8.jpg (assignment)",
    };
    // Found from the present name, a name in between, the delivered name, or a full path.
    for (const std::string_view name :
         {"Elm-0004p0001-VE-OP8.jpg", "media/F1-Elm-OF3/Elm-0004p0001-VE-OP8.jpg", "IMG_7.jpg",
          "media/F1-old/IMG_7.jpg", "Elm-0001p0001-VE-OP8.jpg"}) {
        // Every one of these names leads to the same four-entry chain, with the folder's rename
        // showing up as a step of its own for this file.
        EXPECT_EQ(chain(name), expected) << name;
    }
    EXPECT_EQ(chain("IMG_8.jpg").back(), "media/F1-Elm-OF3/Elm-0001p0002-VE-OP8.jpg (scan)");
    EXPECT_TRUE(chain("never-renamed.jpg").empty());
    // A trailing part of a path matches nothing: a lookup is either a bare file name or a whole
    // stored path.
    EXPECT_TRUE(chain("F1/IMG_7.jpg").empty()) << "a path must be whole";
}

TEST_F(RenameJournalTest, ACaseOnlyRenameIsAStepOfItsOwn) {
    // Names that differ only in letter case are kept as two names, so the change is recorded as a
    // step.
    add("media/F1/img_1.JPG", "media/F1/IMG_1.jpg", "scan");
    EXPECT_EQ(chain("IMG_1.jpg"),
              (std::vector<std::string>{"media/F1/img_1.JPG", "media/F1/IMG_1.jpg (scan)"}));
}

TEST(Manifest, LinesAreWrittenAndReadBackAsSha256sumDoes) {
    const std::string hash(64, 'c');
    struct Case {
        std::string path;
        std::string line;
    };
    const std::vector<Case> cases{
        {"media/F1/a b.jpg", hash + "  media/F1/a b.jpg\n"},
        {"media/F1/back\\slash.jpg", "\\" + hash + "  media/F1/back\\\\slash.jpg\n"},
        {"media/F1/line\nfeed.jpg", "\\" + hash + "  media/F1/line\\nfeed.jpg\n"},
    };
    std::string all;
    for (const Case& c : cases) {
        EXPECT_EQ(manifest_line(hash, c.path), c.line);
        all += c.line;
    }
    // A null line pointer is allowed when the caller does not need the failing line number.
    const auto entries = parse_manifest(all, nullptr);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*entries)[i].path, cases[i].path);

    // Each is malformed: one space as separator, non-hex digest, an unknown escape, an empty path.
    for (const std::string& bad : {hash + " one-space.jpg\n", std::string(64, 'g') + "  x\n",
                                   "\\" + hash + "  bad\\escape\n", hash + "  \n"}) {
        std::size_t line = 0;
        // The bad line always follows one good line, so the reported 1-based line number must be
        // 2.
        EXPECT_FALSE(parse_manifest(hash + "  ok\n" + bad, &line).has_value()) << bad;
        EXPECT_EQ(line, 2U) << bad;
    }
}

TEST(ReportText, EveryCharacterThatMeansSomethingInHtmlIsEscaped) {
    // All five of &, <, >, " and ' are replaced by entities.
    EXPECT_EQ(html_text("<script>alert('x & \"y\"')</script>"),
              "&lt;script&gt;alert(&#39;x &amp; &quot;y&quot;&#39;)&lt;/script&gt;");
    EXPECT_EQ(html_text("caf\xC3\xA9 scan"), "caf\xC3\xA9 scan") << "UTF-8 passes";
    // A newline is turned into the visible two characters backslash and n.
    EXPECT_EQ(html_text("a\nb"), "a\\nb") << "a control character is shown, not obeyed";
}

}  // namespace
}  // namespace tollbeck
