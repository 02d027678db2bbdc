// A fresh folder under the system's temporary directory, removed with everything in it when the
// owner goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace tollbeck::testing {

class TempDir {
public:
    TempDir();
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

// The folder of test fixtures kept in the repository (tests/data).
std::filesystem::path test_data_dir();
// The folder where the build puts every program.
std::filesystem::path bin_dir();

// Whole-file helpers for tests.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tollbeck::testing
