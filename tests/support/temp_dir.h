// A fresh folder under the system's temporary directory, removed with everything in it when the
// owner goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace tollbeck::testing {

class TempDir {
public:
    TempDir();
    // A folder under `base` instead of the system's temporary directory.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// A memory file system (/dev/shm) when one is writable, else the system's temporary directory:
// for tests that kill a copy at random moments, where flushing to a busy disk would take most of
// the run, so that the kills land in the copy itself.
std::filesystem::path memory_temp_base();

// The folder of test fixtures kept in the repository (tests/data).
std::filesystem::path test_data_dir();
// The folder where the build puts every program.
std::filesystem::path bin_dir();

// Whole-file helpers for tests.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tollbeck::testing
