/*
 * Implements a test-owned temporary folder and small path and file helpers. The constructor claims
 * a newly created, randomly named folder under a base directory, retrying on collisions. The
 * destructor makes the whole tree owner-accessible and removes it, discarding errors. The file
 * helpers move whole files as raw bytes and throw std::runtime_error when a file cannot be opened.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace tollbeck::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

// create_directory returns false when the name already exists, so a collision simply tries another
// random name; after 100 failed attempts the last error is not reported, only the throw below.
TempDir::TempDir(const std::filesystem::path& base) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("tollbeck-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// Each filesystem call here uses its error_code overload, so a failure is discarded rather than
// thrown from the destructor; if iteration fails partway, fixing permissions stops but remove_all
// is still attempted.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only entries behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // The iterator does not visit the root itself, so the root needs its own permission change.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path memory_temp_base() {
    const std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    // access() checks that this process can write there, which is_directory alone does not show.
    if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

std::filesystem::path test_data_dir() { return TOLLBECK_TEST_DATA_DIR; }
std::filesystem::path bin_dir() { return TOLLBECK_BIN_DIR; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // trunc replaces any earlier content, so the file holds exactly `bytes` afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

}  // namespace tollbeck::testing
