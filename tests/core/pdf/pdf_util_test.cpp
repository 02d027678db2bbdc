/*
 * Tests the per-thread MuPDF message buffer and memory budget that PDF screening depends on. Tests
 * either push raw lines with push_pdf_message or make MuPDF warn through pdf_context(). They then
 * read the lines back with drain_pdf_messages, which is expected to cut one leading prefix, drop
 * repair chatter and blank lines, split on line breaks and keep each text once in first-seen
 * order. describe_pdf_defects is expected to return the same texts prefixed with "PDF structure:
 * ". Each read is expected to empty the buffer, so a test must drain before the next one can start
 * clean. open_load_and_render and CapturedStdStreams check real fixture PDFs, including from
 * several threads at once.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/pdf/util.h"
#include "support/temp_dir.h"

namespace tollbeck {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::test_data_dir;

// The tests expect this file to still open as one page, leaving "expected object number" among its
// messages. CLEAN_PDF opens as three pages and leaves none.
const std::string BROKEN_PDF = (test_data_dir() / "media" / "pdfa-2b-broken-xref.pdf").string();
const std::string CLEAN_PDF =
    (test_data_dir() / "media" / "pdfa-2b-three-pages-creationdate-20230115.pdf").string();

// What screening does with a PDF: open it, load every page, render the first one small.
// Returns the page count, or -1 when MuPDF gives up on the file.
int open_load_and_render(const char* path) {
    // The tests treat this context as belonging to the calling thread, so each thread that calls
    // it gets its own context and message buffer.
    fz_context* ctx = pdf_context();
    fz_document* doc = nullptr;
    int pages = -1;
    // fz_try is built on setjmp/longjmp, so locals changed inside it must be marked with fz_var to
    // keep their values in fz_always and fz_catch.
    fz_var(doc);
    fz_var(pages);
    fz_try(ctx) {
        doc = fz_open_document(ctx, path);
        const int count = fz_count_pages(ctx, doc);
        // Loading each page makes MuPDF parse every page object, where a damaged structure shows
        // up as warnings; each page is dropped at once.
        for (int i = 0; i < count; ++i) fz_drop_page(ctx, fz_load_page(ctx, doc, i));
        // Renders page 0 at 15% scale into RGB with no alpha, then frees the result; only the
        // messages it provokes matter here.
        fz_drop_pixmap(ctx, fz_new_pixmap_from_page_number(ctx, doc, 0, fz_scale(0.15f, 0.15f),
                                                           fz_device_rgb(ctx), 0));
        // Set only after every step has succeeded, so a throw at any step leaves -1.
        pages = count;
    }
    // Runs whether or not the try block threw; doc is still null if fz_open_document failed.
    fz_always(ctx) { fz_drop_document(ctx, doc); }
    fz_catch(ctx) { pages = -1; }
    return pages;
}

// name labels a failure; pushed lines go in raw, and expected is the exact drained result.
struct DrainCase {
    const char* name;
    std::vector<std::string> pushed;
    std::vector<std::string> expected;
};

// All cases share this thread's buffer; the draining at the end of each case empties it, so no
// case sees lines left over from an earlier one.
TEST(PdfMessageDrain, CleansDropsAndDeduplicates) {
    const std::vector<DrainCase> cases = {
        {"empty buffer", {}, {}},
        {"same message under different prefixes kept once",
         {"warning: bad stream length", "error: bad stream length", "bad stream length"},
         {"bad stream length"}},
        {"only the first prefix is cut",
         {"format error: syntax error: unexpected token"},
         {"syntax error: unexpected token"}},
        {"prefixes ignore case and surrounding space",
         {"   WARNING:   object 12 is missing  ", "Format Error:  no structure tree "},
         {"object 12 is missing", "no structure tree"}},
        {"repair chatter dropped in any case",
         {"warning: REPAIRING PDF document", "Repairing pdf document now", "trying to repair",
          "warning: Trying To Repair broken xref", "repaired 3 objects", "... repeated 4 times...",
          "warning: ... repeated 2 times..."},
         {}},
        {"empty and prefix-only lines dropped", {"", "   ", "error:", "warning:  \t"}, {}},
        {"order of first appearance",
         {"b second", "a first", "b second", "c third", "a first"},
         {"b second", "a first", "c third"}},
        {"every kind of line break splits",
         {"one\r\ntwo\rthree\n\nfour"},
         {"one", "two", "three", "four"}},
        {"dropped text must begin the message", {"object was repaired"}, {"object was repaired"}},
        {"comparison of cleaned texts is exact",
         {"Bad xref", "bad xref"},
         {"Bad xref", "bad xref"}},
    };
    for (const auto& c : cases) {
        for (const auto& line : c.pushed) push_pdf_message(line);
        // For example, "warning: bad stream length", "error: bad stream length" and "bad stream
        // length" all clean to the same text, so it is kept once.
        EXPECT_THAT(drain_pdf_messages(), ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(PdfMessageDrain, EmptiesTheBuffer) {
    push_pdf_message("error: expected object number");
    EXPECT_THAT(drain_pdf_messages(), ElementsAre("expected object number"));
    EXPECT_THAT(drain_pdf_messages(), IsEmpty());
}

TEST(PdfMessageDrain, DescribesDefects) {
    push_pdf_message("format error: structure tree broken");
    push_pdf_message("warning: repairing PDF document");
    push_pdf_message("cannot find page tree");
    EXPECT_THAT(describe_pdf_defects(), ElementsAre("PDF structure: structure tree broken",
                                                    "PDF structure: cannot find page tree"));
    // describe_pdf_defects empties the buffer just as a drain does.
    EXPECT_THAT(describe_pdf_defects(), IsEmpty());
}

// MuPDF counts a warning identical to the previous one as a repeat instead of reporting it; a
// drain must end that run, or the next file's first warning would be lost.
TEST(PdfMessageDrain, SameWarningIsReportedAgainAfterADrain) {
    fz_context* ctx = pdf_context();
    fz_warn(ctx, "invalid page object");
    fz_warn(ctx, "invalid page object");
    fz_warn(ctx, "invalid page object");
    // Three identical warnings are reported once.
    EXPECT_THAT(drain_pdf_messages(), ElementsAre("invalid page object"));
    // Sent after the drain, this warning must be reported again rather than counted as a fourth
    // repeat.
    fz_warn(ctx, "invalid page object");
    EXPECT_THAT(drain_pdf_messages(), ElementsAre("invalid page object"));
}

// Points standard output and standard error at a file until restored.
class CapturedStdStreams {
public:
    // Saves duplicates of both original descriptors before anything is redirected, so restore()
    // can put them back.
    explicit CapturedStdStreams(const std::filesystem::path& file)
        : file_(file), saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Throws before any redirection, so a failure leaves both streams untouched.
        if (fd < 0 || saved_out_ < 0 || saved_err_ < 0) throw std::runtime_error("cannot capture");
        // Flushes stdio buffers so output written before the capture goes to the old target, not
        // into the file.
        std::fflush(nullptr);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStdStreams() { restore(); }
    CapturedStdStreams(const CapturedStdStreams&) = delete;
    CapturedStdStreams& operator=(const CapturedStdStreams&) = delete;

    // Restores both streams and returns everything written to them meanwhile.
    std::string restore() {
        if (saved_out_ >= 0) {
            // Flushes what was buffered during the capture so it lands in the file before the
            // descriptors switch back.
            std::fflush(nullptr);
            ::dup2(saved_out_, STDOUT_FILENO);
            ::dup2(saved_err_, STDERR_FILENO);
            ::close(saved_out_);
            ::close(saved_err_);
            // Marks the streams as restored so that later calls do not reuse closed descriptors.
            saved_out_ = saved_err_ = -1;
        }
        return testing::read_file(file_);
    }

private:
    std::filesystem::path file_;
    int saved_out_;
    int saved_err_;
};

// MuPDF decodes the images of a page itself; what it may hold is bounded per thread, and every
// block given back returns to the budget.
TEST(PdfMemoryBudget, RefusesWhatExceedsTheBudgetAndTakesBackWhatIsFreed) {
    // Taken together, the checks bound the limit: 700 MiB alone is refused, and so is 300 more on
    // top of 400, yet 400 grown to 500 fits. The limit is therefore at least 500 MiB and under 700
    // MiB.
    fz_context* ctx = pdf_context();
    EXPECT_EQ(fz_malloc_no_throw(ctx, std::size_t{700} << 20), nullptr);
    // Three rounds show that freed memory is credited back: if 500 MiB stayed charged after
    // fz_free, the second round's 400 would not fit.
    for (int round = 0; round < 3; ++round) {
        void* big = fz_malloc_no_throw(ctx, std::size_t{400} << 20);
        ASSERT_NE(big, nullptr) << "round " << round;
        EXPECT_EQ(fz_malloc_no_throw(ctx, std::size_t{300} << 20), nullptr) << "round " << round;
        void* grown = fz_realloc_no_throw(ctx, big, std::size_t{500} << 20);
        ASSERT_NE(grown, nullptr);
        fz_free(ctx, grown);
    }
}

// The capture starts before the thread, so anything printed while the thread's context is created
// is caught too.
TEST(PdfDiagnostics, MalformedPdfGivesDefectsAndPrintsNothing) {
    testing::TempDir dir;
    int pages = 0;
    std::vector<std::string> defects;
    std::vector<std::string> after;
    CapturedStdStreams capture(dir / "streams.txt");
    // A fresh thread, so that creating its MuPDF context is captured too.
    std::thread worker([&] {
        pages = open_load_and_render(BROKEN_PDF.c_str());
        defects = describe_pdf_defects();
        // This drain is expected to be empty because describe_pdf_defects already emptied the
        // buffer.
        after = drain_pdf_messages();
    });
    worker.join();
    const auto printed = capture.restore();

    EXPECT_EQ(printed, "");
    // The damaged file still yields one page.
    EXPECT_EQ(pages, 1);
    EXPECT_THAT(defects, Contains("PDF structure: expected object number"));
    EXPECT_THAT(defects, Each(StartsWith("PDF structure: ")));
    EXPECT_THAT(defects, Each(::testing::Not(HasSubstr("repair"))));
    EXPECT_THAT(after, IsEmpty());
}

TEST(PdfDiagnostics, CleanPdfGivesNoDefects) {
    EXPECT_EQ(open_load_and_render(CLEAN_PDF.c_str()), 3);
    EXPECT_THAT(describe_pdf_defects(), IsEmpty());
}

TEST(PdfDiagnostics, EachThreadKeepsItsOwnMessages) {
    constexpr int ROUNDS = 20;
    // With the latch, both threads create their contexts before either starts its rounds, so the
    // two runs overlap.
    std::latch start(2);
    std::vector<std::vector<std::string>> broken_drains(ROUNDS);
    std::vector<std::vector<std::string>> clean_drains(ROUNDS);
    std::vector<int> broken_pages(ROUNDS);
    std::vector<int> clean_pages(ROUNDS);
    auto run = [&start](const std::string& path, std::vector<int>& pages,
                        std::vector<std::vector<std::string>>& drains) {
        pdf_context();
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            pages[i] = open_load_and_render(path.c_str());
            drains[i] = drain_pdf_messages();
        }
    };
    // BROKEN_PDF and CLEAN_PDF are passed by reference; the threads only read them.
    std::thread broken(run, std::cref(BROKEN_PDF), std::ref(broken_pages), std::ref(broken_drains));
    std::thread clean(run, std::cref(CLEAN_PDF), std::ref(clean_pages), std::ref(clean_drains));
    broken.join();
    clean.join();

    EXPECT_THAT(broken_pages, Each(1));
    EXPECT_THAT(clean_pages, Each(3));
    // If messages crossed between threads, some clean drains would hold the broken file's message,
    // or some broken drains would miss it.
    EXPECT_THAT(broken_drains, Each(Contains("expected object number")));
    EXPECT_THAT(clean_drains, Each(IsEmpty()));
    // The main thread never opened a file, so its own buffer must be empty.
    EXPECT_THAT(drain_pdf_messages(), IsEmpty()) << "nothing reached the test's own thread";
}

}  // namespace
}  // namespace tollbeck
