// One writer per batch: an exclusive advisory lock (flock) on catalog/batch.lock, on the catalog
// folder and on the media folder, held for as long as a batch is open. The folders' locks keep
// a second opener out when the lock file was deleted, and keep two batches that reach one media
// folder apart. The kernel releases it when the holder closes the file or dies, so a killed
// program never blocks the next one. The holder writes its program name and process id into the
// file, so that a refused opener can say what holds the batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tollbeck {

inline constexpr const char* BATCH_LOCK_FILE_NAME = "batch.lock";

// What the lock file says about the program that holds the batch.
struct BatchLockHolder {
    std::string program;  // empty when the holder wrote nothing (yet)
    std::optional<std::int64_t> pid;
};

// "{program} (process {pid})", or what of it is known.
[[nodiscard]] std::string describe_holder(const BatchLockHolder& holder);
// The refusal of a second opener: "Batch is already open in {holder} — cannot open batch."
[[nodiscard]] std::string batch_in_use_message(const BatchLockHolder& holder);

class BatchLock {
public:
    BatchLock() = default;
    ~BatchLock();
    BatchLock(BatchLock&& other) noexcept;
    BatchLock& operator=(BatchLock&& other) noexcept;
    BatchLock(const BatchLock&) = delete;
    BatchLock& operator=(const BatchLock&) = delete;

    // Takes the lock of the batch whose catalog folder is `catalog_path` (which must exist),
    // creating the lock file when needed, and records `program` and this process's id in it.
    // Also locks the catalog folder and the batch's media folder (when it exists).
    // Returns the holder when another open file description holds the lock (another process, or
    // another opening of the batch in this one); nothing is written then. Other failures
    // (the lock file cannot be created, or is a link) are thrown as filesystem_error.
    [[nodiscard]] std::optional<BatchLockHolder> acquire(const std::filesystem::path& catalog_path,
                                                         const std::string& program);

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    // Gives the lock up; the file stays, holding the last holder's name.
    void release();

private:
    int fd_ = -1;
    int catalog_fd_ = -1;
    int media_fd_ = -1;
};

// The short name of the running program ("tollbeck-batch", "tollbeck").
[[nodiscard]] std::string current_program_name();

}  // namespace tollbeck
