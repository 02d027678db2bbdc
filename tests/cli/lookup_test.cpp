// Runs the real tollbeck-lookup program against the fake catalog served by this process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_catalog/fake_catalog.h"
#include "support/fake_catalog_server.h"
#include "support/temp_dir.h"

// Declared here so `run_lookup` can copy the test process's own environment into the child's.
extern char** environ;

namespace {

using tollbeck::testing::FakeCatalogServer;

// Result of one run. `exit_code` stays -1 when the program did not end through a normal exit, for
// example when a signal killed it. `out` holds standard output only, because standard error is not
// redirected.
struct ProgramRun {
    int exit_code = -1;
    std::string out;
};

// Runs the lookup program with `args`, the catalog address in its environment, and returns its
// exit status and standard output.
ProgramRun run_lookup(const std::vector<std::string>& args, const std::string& api_url) {
    const std::string program = (tollbeck::testing::bin_dir() / "tollbeck-lookup").string();
    std::vector<std::string> env_strings;
    // Copies every inherited entry except any existing catalog address (25 is the length of the
    // prefix). This leaves the address appended on the next line as the only one the program sees.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TOLLBECK_CATALOG_API_URL=", 25) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back("TOLLBECK_CATALOG_API_URL=" + api_url);
    std::vector<char*> envp;
    // These pointers point into `env_strings` and `arg_strings`, so neither vector may change
    // until `posix_spawn` has run.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::array<int, 2> pipe_fds{};
    if (::pipe(pipe_fds.data()) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write end becomes standard output. Both original descriptors are then
    // closed so that the pipe stays open only through that stdout.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        // `posix_spawn` returns its error number instead of setting `errno`, so `spawned` is what
        // gets passed to `strerror`.
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(spawned));
    }
    ProgramRun run;
    std::array<char, 4096> buffer{};
    // Reads until end of file, which comes when the child has exited or closed stdout. Reads
    // interrupted by a signal are retried, and any other read error ends the capture with whatever
    // was collected.
    while (true) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n > 0) {
            run.out.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports -1, which matches no case's expected exit code.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string USAGE =
    "Usage: tollbeck-lookup [--catalog URL] <resource_type> <id>\n"
    "       tollbeck-lookup --version\n"
    "       resource_type: place | folder | doc\n"
    "Example: tollbeck-lookup place 196223\n";

TEST(LookupCommandTest, OutputUsageAndExitStatus) {
    FakeCatalogServer server{"place_196223.json", "place_no_marker.json", "folder_300.json",
                             "doc_5001.json"};
    // `requests` is how many catalog requests the program must make. It is 0 for argument errors,
    // which shows they are refused before any network call.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
        std::size_t requests;
    };
    // Not-found and server errors still exit 0 and are reported only on the `Status:` line. The
    // resource type is matched regardless of case, and an unknown one is echoed in lower case. An
    // id too long for an integer is rejected the same way as one with letters.
    const std::vector<Case> cases = {
        {{"place", "196223"},
         "Status: Valid QUARN place\n"
         "  place_item      : 112 Elm Street\n"
         "  place_name      : Smith House\n"
         "  place_type      : House\n"
         "  house_num       : 112\n"
         "  street_name     : Elm Street\n"
         "  street_sort     : Elm\n"
         "  neighborhood    : Quarry Hill, Petit Qu\u00e9bec\n"
         "  vmt_dist        : 3\n"
         "  item_set_ids    : 12, 34\n"
         "  lat             : 44.19712\n"
         "  lon             : -72.50268\n",
         0,
         1},
        {{"PLACE", "196224"},
         "Status: Valid QUARN place\n"
         "  place_item      : None\n"
         "  place_name      : Granite Cutters' Hall\n"
         "  place_type      : Meeting hall\n"
         "  house_num       : 46\n"
         "  street_name     : Granite Street\n"
         "  street_sort     : Granite\n"
         "  neighborhood    : North End\n"
         "  vmt_dist        : 1\n"
         "  item_set_ids    : 12\n"
         "  lat             : None\n"
         "  lon             : None\n",
         0,
         1},
        {{"place", "999999"}, "Status: Not found: place ID 999999\n", 0, 1},
        // A count without a resource behind it says nothing about the place.
        {{"place", "555"},
         "Status: ERROR: API unreachable \u2014 the answer holds no resource of place 555\n",
         0,
         1},
        // Found, but with nothing a scan could use: the scan's own refusal is named.
        {{"place", "557"},
         "Status: Valid QUARN place\n  hint: no properties \u2014 a scan refuses this place: "
         "\"Place ID 557 has no properties in Omeka.\"\n",
         0,
         1},
        {{"place", "556"}, "Status: ERROR: HTTP 500\n", 0, 1},
        {{"folder", "556"}, "Status: ERROR: HTTP 500\n  title: \n", 0, 1},
        {{"doc", "556"}, "Status: ERROR: HTTP 500\n  title: Undefined\n", 0, 1},
        {{"Folder", "300"}, "Status: Valid QUARN folder\n  title: Smith House\n", 0, 1},
        {{"folder", "999"}, "Status: Not found: item set ID 999\n  title: \n", 0, 1},
        {{"doc", "5001"},
         "Status: Valid QUARN doc\n  title: Smith House survey form & photographs, 1978\n",
         0,
         1},
        {{"doc", "999999"}, "Status: Not found: no doc with ID 999999\n  title: Undefined\n", 0, 1},
        {{}, USAGE, 1, 0},
        {{"place"}, USAGE, 1, 0},
        {{"place", "1", "2"}, USAGE, 1, 0},
        {{"place", "12a"}, "ERROR: id must be an integer, got '12a'\n" + USAGE, 1, 0},
        {{"place", "123456789012345678901234567890"},
         "ERROR: id must be an integer, got '123456789012345678901234567890'\n" + USAGE,
         1,
         0},
        {{"BOOK", "5"}, "ERROR: unknown resource type 'book'\n" + USAGE, 1, 0},
    };
    server.catalog().send_count_text(555, "1");  // a match counted over an empty array
    // Place 557 is answered with a single item that has a template but no properties.
    server.catalog().send_body(
        557, R"([{"@type":"o:Item","o:id":557,"o:resource_template":{"o:id":4}}])");
    // Id 556 answers HTTP 500 for every resource type. The three 556 cases show each type still
    // printing its own trailing `title` line.
    server.catalog().fail_with_status(556, 500);
    for (const Case& c : cases) {
        std::string label;
        // The quoted arguments label each case in failure messages, so a failing expectation names
        // the arguments that caused it.
        for (const std::string& a : c.args) label += "'" + a + "' ";
        SCOPED_TRACE(label);
        // Requests are cleared before each run so that the count compared below belongs to that
        // run alone.
        server.catalog().clear_requests();
        const ProgramRun run = run_lookup(c.args, server.base_url());
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(server.catalog().requests().size(), c.requests);
    }
}

TEST(LookupCommandTest, UnreachableCatalogIsAStatusNotAFailure) {
    int port = 0;
    {
        // The port is bound and then released when `probe` leaves the block, so nothing is
        // listening on it during the runs below.
        tollbeck::fake_catalog::FakeCatalog probe;  // a port that is free again afterwards
        port = probe.bind_loopback();
    }
    const ProgramRun run =
        run_lookup({"folder", "300"}, "http://127.0.0.1:" + std::to_string(port) + "/api");
    EXPECT_EQ(run.exit_code, 0);
    // `rfind` from position 0 returns 0 only when the output starts with this text, so this checks
    // a prefix.
    EXPECT_EQ(run.out.rfind("Status: ERROR: API unreachable — ", 0), 0u) << run.out;
    // Even when the catalog is unreachable, a folder lookup still prints its `title` line, here
    // empty.
    EXPECT_NE(run.out.find("\n  title: \n"), std::string::npos) << run.out;

    // --catalog outranks the environment's unreachable address.
    FakeCatalogServer server{"folder_300.json"};
    const ProgramRun chosen = run_lookup({"--catalog", server.base_url(), "folder", "300"},
                                         "http://127.0.0.1:" + std::to_string(port) + "/api");
    EXPECT_EQ(chosen.out, "Status: Valid QUARN folder\n  title: Smith House\n");
    // `--catalog` without its URL leaves no resource type or id, so only the usage text is
    // printed.
    EXPECT_EQ(run_lookup({"--catalog"}, server.base_url()).out, USAGE);
}

}  // namespace
