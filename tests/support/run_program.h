// Runs one of the built programs as a child process, as a user would, and collects its output,
// or starts it and leaves it running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tollbeck::testing {

struct ProgramResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` (a name in bin_dir() or a path) with `args`, no shell involved. Entries of
// `env` are set in the child's environment on top of the parent's.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// Starts `program` as run_program does and returns its process id at once, for a test that
// kills it or watches it; its output goes nowhere, and the caller waits for it.
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});

}  // namespace tollbeck::testing
