/*
 * Runs the programs under test as child processes through posix_spawn. run_program blocks until
 * the child exits, sends its output and error streams to files in a temporary directory and reads
 * them back; start_program returns the pid at once with all three streams on /dev/null, leaving
 * the wait to the caller. Both build file actions that spawn consumes and destroys, and spawn
 * passes the parent's environment with the caller's overrides.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace tollbeck::testing {

namespace {

// Spawns `program` (a name in bin_dir() or a path) with `args` and the parent's environment
// under `env`, its standard streams opened as `actions` says. Throws when it cannot start.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, posix_spawn_file_actions_t& actions) {
    // A bare name such as "tool" is looked up in bin_dir(), while anything with a directory part,
    // such as "./tool", is used as given.
    const std::filesystem::path exe = program.has_parent_path() ? program : bin_dir() / program;
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argv_text, which stay alive until posix_spawn
    // returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A map lets an override replace an inherited value of the same name; inherited entries
    // without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The actions are destroyed here whether the spawn succeeded or not, so callers must not
    // destroy or reuse them.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
    TempDir capture;
    const auto out_path = capture / "stdout";
    const auto err_path = capture / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With standard input on /dev/null, a child that reads input gets end of file instead of
    // waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const pid_t pid = spawn(program, args, env, actions);

    int status = 0;
    // waitpid is retried when a signal interrupts it, so the exit status is never read before the
    // child has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramResult result;
    // A child that did not exit normally, for example one killed by a signal, reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output is discarded because nothing reads it back for a program left running.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    return spawn(program, args, env, actions);
}

}  // namespace tollbeck::testing
