// The screening service: the batch's file cache in front of the screening rules, so a re-scan
// screens again only the files whose size or modification time changed. A hit is
// indistinguishable from a fresh screening. Runs on the background worker only.
//
// ExifTool costs about 0.2 s per start, while one run over a few dozen files costs about the same
// as one run over one. A caller that is about to screen a whole folder therefore calls
// prefetch_tags() with the folder's files first: the tags of every image that will miss the
// cache are then read in one run per MAX_PREFETCH_FILES files, and screen() takes them from there
// instead of starting ExifTool once per image. Results are the same with or without a prefetch.
//
// A folder scan screens through a FolderScreening instead: the files' own work (reading,
// decoding, checking) runs on a pool of threads while the folder's ExifTool run goes on beside
// it, and the scan thread takes the results in the folder's order, writing the cache as it takes
// them. Everything the scan does with a result therefore happens in the order of a serial scan.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_hash.h"
#include "core/media/exiftool_util.h"
#include "core/media/prescreener.h"
#include "core/models.h"

namespace tollbeck {

class Session;

// How the service runs ExifTool: for one file, or for many in one run (matched back by path).
// The defaults are read_tags and read_tags_many; tests wrap them to count the runs.
struct ExifToolReaders {
    std::function<TagMap(const std::filesystem::path&)> one;
    std::function<std::map<std::filesystem::path, TagMap>(
        const std::vector<std::filesystem::path>&)>
        many;
};
[[nodiscard]] ExifToolReaders default_exiftool_readers();

class FolderScreening;

class ScreeningService {
public:
    // Files per ExifTool run of a prefetch: keeps the command line and a run's time bounded.
    static constexpr std::size_t MAX_PREFETCH_FILES = 100;

    explicit ScreeningService(Session& session);
    ScreeningService(Session& session, ExifToolReaders readers);

    // `filepath` is an absolute path inside the batch folder. A file that cannot be examined, or
    // that lies outside the batch folder, is screened without the cache; so is one that could not
    // be read through (its result is returned but not kept). Throws
    // std::logic_error when no batch database is open; database errors pass through.
    ScreenResult screen(const std::filesystem::path& filepath);

    // Reads ahead the ExifTool tags of those `files` (JPEG and TIFF by their suffix) that the
    // cache does not hold in their present state, replacing any earlier prefetch. screen() uses
    // a prefetched entry once, and only while the file's size and modification time are those
    // seen here; a file whose run failed is read on its own when screened. Same contract as
    // screen().
    void prefetch_tags(const std::vector<std::filesystem::path>& files);

    // Flags the file Reject for `reason`, a fault that no repair can remove and that screening
    // did not see: its screening as stored (screened now if the cache does not hold it) becomes
    // refused, with "Reject" as its only repair code and `reason` added to its format issues.
    // The flag lasts while the file keeps its size and modification time. False when the file
    // cannot be examined or lies outside the batch folder, so that no verdict could be kept.
    bool flag_reject(const std::filesystem::path& filepath, const std::string& reason);

    // How many threads a FolderScreening screens on; 0 stands for one per core.
    void set_threads(unsigned threads) { threads_ = threads; }
    [[nodiscard]] unsigned threads() const;

    // Whether screening also takes the SHA-256 of each file it screens (on by default). Only the
    // benchmark turns it off, to measure what hashing adds; without it results carry no hash.
    void set_hashing(bool on) { hashing_ = on; }

    // The file-cache key: the path relative to the batch folder, with the platform's separator;
    // empty for a path outside the batch folder.
    [[nodiscard]] std::optional<std::string> cache_key(const std::filesystem::path& filepath) const;

    using FileStamp = tollbeck::FileStamp;
    // What the cache knows of one file before it is screened: a hit carries its result.
    struct Lookup {
        std::filesystem::path file;
        std::optional<FileStamp> stamp;
        std::optional<std::string> key;
        std::optional<ScreenResult> cached{};
        // Whether screening it would ask ExifTool for its tags.
        [[nodiscard]] bool wants_tags() const;
    };
    // A fresh screening, and whether it may be kept in the cache.
    struct Screened {
        ScreenResult result;
        bool keep = false;
    };

    // The three steps of screen(), which a FolderScreening runs apart: the cache lookup and the
    // cache write on the thread that owns the database, the screening itself on any thread.
    [[nodiscard]] Lookup look_up(const std::filesystem::path& filepath);
    [[nodiscard]] Screened screen_missed(const Lookup& lookup, const TagReader& read) const;
    void keep(const Lookup& lookup, const Screened& screened);

    [[nodiscard]] const ExifToolReaders& readers() const { return readers_; }

private:
    struct PrefetchedTags {
        FileStamp stamp;
        std::string date_tags;  // the capture-date tags as a JSON object
    };

    // Whether the screening `result` of the file stamped `stamp` came from reading the file as
    // it is: only then is it a verdict to keep. A file that could not be opened or read through
    // (permission denied, an I/O error) or that changed or vanished meanwhile is screened again
    // next time instead of being remembered as refused.
    [[nodiscard]] static bool read_through(const std::filesystem::path& filepath,
                                           const FileStamp& stamp, const ScreenResult& result);
    // The SHA-256 of the file while it still has `stamp`; empty when it cannot be read through or
    // changed meanwhile.
    [[nodiscard]] static std::optional<std::string> hash_unchanged(
        const std::filesystem::path& filepath, const FileStamp& stamp);
    // Whether the fresh `result` is a verdict to keep (see read_through); with hashing on, the
    // file's hash is taken into `result` in the same pass.
    [[nodiscard]] bool keep_verdict(const std::filesystem::path& filepath, const FileStamp& stamp,
                                    ScreenResult& result) const;
    // The result a cache row holds, hashing the file first when the row has no hash yet.
    [[nodiscard]] ScreenResult cached_result(const RowMap& row,
                                             const std::filesystem::path& filepath,
                                             const std::string& key, const FileStamp& stamp);
    // The cache row of the key when it was written for a file of exactly this size and time.
    [[nodiscard]] std::optional<RowMap> cached_row(const std::string& key,
                                                   const FileStamp& stamp) const;

    Session& session_;
    ExifToolReaders readers_;
    std::map<std::filesystem::path, PrefetchedTags> prefetched_;
    unsigned threads_ = 0;
    bool hashing_ = true;
};

// The most memory the screening threads of a folder hold for decoding at once, beyond a few rows
// each. A progressive JPEG keeps every DCT coefficient until its last scan (about 600 MB for a
// 100-megapixel master), so files are started only while their needs, known from their headers,
// fit beside those of the files already being decoded; a file larger than the budget is decoded
// alone. A folder of such files thus never needs more than the budget, or one file.
inline constexpr std::uint64_t SCREENING_MEMORY_BUDGET = std::uint64_t{1} << 30;

// The screening of one folder's files, in the order given. Files the cache does not hold are
// screened ahead on `threads` threads (none with one: each is then screened when taken), at most
// a few per thread ahead of the one taken last, so at most one file per thread is being decoded
// at a time, and together within `memory_budget` (see SCREENING_MEMORY_BUDGET). The tags of the
// missed images are read by ExifTool on a thread of their own, in runs of MAX_PREFETCH_FILES files,
// while the pool decodes; a file whose run failed is read on its own. Not thread-safe: one thread
// constructs it and takes every result.
class FolderScreening {
public:
    FolderScreening(ScreeningService& service, const std::vector<std::filesystem::path>& files,
                    unsigned threads, std::uint64_t memory_budget = SCREENING_MEMORY_BUDGET);
    // Waits for the threads, discarding what was screened ahead and not taken.
    ~FolderScreening();
    FolderScreening(const FolderScreening&) = delete;
    FolderScreening& operator=(const FolderScreening&) = delete;

    // The result of the next file in order, kept in the cache as screen() would keep it. An
    // exception that a screening thread met passes through here.
    ScreenResult next();

private:
    struct Slot {
        ScreeningService::Lookup lookup;
        std::optional<ScreeningService::Screened> screened{};
        std::exception_ptr failure{};
    };

    // Wakes and joins every thread; what was screened ahead and not taken is dropped.
    void stop();
    void run_pool_thread();
    void run_tag_reads(std::vector<std::size_t> wanting);
    [[nodiscard]] TagMap tags_for(std::size_t index);
    [[nodiscard]] ScreeningService::Screened screen_slot(std::size_t index);

    ScreeningService& service_;
    std::vector<Slot> slots_;
    std::size_t window_ = 1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_to_start_ = 0;  // the pool's next file
    std::size_t next_to_take_ = 0;   // the caller's next file
    bool stopping_ = false;
    std::uint64_t memory_budget_;
    std::uint64_t memory_in_use_ = 0;  // what the files being decoded need together
    // Tags read ahead, by slot; a slot is listed in tag_run_of_ when a run will cover it.
    std::map<std::size_t, std::size_t> tag_run_of_;
    std::size_t tag_runs_done_ = 0;
    std::map<std::size_t, std::string> tags_;

    std::vector<std::jthread> pool_;
    std::jthread tag_thread_;
};

}  // namespace tollbeck
