#include "core/services/screening.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/file_hash.h"
#include "core/file_kind.h"
#include "core/imaging/probe.h"
#include "core/media/prescreener.h"
#include "core/naming.h"
#include "core/services/session.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

BatchDB& open_db(const Session& session) {
    BatchDB* db = session.db();
    if (db == nullptr) throw std::logic_error("no batch database is open");
    return *db;
}

// Only images ask ExifTool for anything.
bool reads_tags(const fs::path& filepath) { return is_image_kind(file_kind_by_name(filepath)); }

// The folder's own path without a trailing separator, so that it compares component by
// component with the paths of the files inside it.
fs::path folder_path(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Screening reads only the capture-date keys; keeping just those keeps a prefetch of a large
// folder small.
std::string date_tags_only(const TagMap& tags) {
    TagMap kept = TagMap::object();
    if (tags.is_object()) {
        for (const auto key : CAPTURE_DATE_TAG_KEYS) {
            if (const auto it = tags.find(key); it != tags.end()) kept[std::string(key)] = *it;
        }
    }
    return kept.dump(-1, ' ', false, TagMap::error_handler_t::replace);
}

ScreenResult result_from_row(const RowMap& row) {
    ScreenResult result;
    result.accepted = row.get_bool("accepted").value_or(false);
    ScreenProps& props = result.props;
    props.file_size_mb = row.get_real("file_size_mb");
    props.pixel_width = row.get_int("pixel_width");
    props.pixel_height = row.get_int("pixel_height");
    props.format = row.get_text("format");
    props.capture_date = row.get_text("capture_date");
    props.date_source = row.get_text("date_source");
    props.format_issues = split_format_issues(row.get_text("format_issues"));
    props.repair_issues = split_repair_issues(row.get_text("repair_issues"));
    props.pdf_pages = row.get_int("pdf_pages");
    return result;
}

}  // namespace

ExifToolReaders default_exiftool_readers() {
    return {
        [](const fs::path& filepath) { return read_tags(filepath); },
        [](const std::vector<fs::path>& filepaths) { return read_tags_many(filepaths); },
    };
}

ScreeningService::ScreeningService(Session& session)
    : ScreeningService(session, default_exiftool_readers()) {}

ScreeningService::ScreeningService(Session& session, ExifToolReaders readers)
    : session_(session), readers_(std::move(readers)) {}

unsigned ScreeningService::threads() const {
    if (threads_ > 0) return threads_;
    return std::max(1U, std::thread::hardware_concurrency());
}

std::optional<std::string> ScreeningService::cache_key(const fs::path& filepath) const {
    std::error_code ec;
    const fs::path batch = fs::absolute(session_.batch_path(), ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::absolute(filepath, ec);
    if (ec) return std::nullopt;
    fs::path relative = file.lexically_normal().lexically_relative(folder_path(batch));
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
    relative.make_preferred();
    return relative.string();
}

std::optional<RowMap> ScreeningService::cached_row(const std::string& key,
                                                   const FileStamp& stamp) const {
    std::optional<RowMap> row = open_db(session_).get_file_cache(key);
    // Same size and same modification time mean the same content; nothing else is compared.
    if (row && row->get_int("file_size_bytes") == stamp.size_bytes &&
        row->get_int("mtime_ns") == stamp.mtime_ns) {
        // A row written when a zero EXIF date still counted as a date is screened again.
        const std::optional<std::string> date = row->get_text("capture_date");
        if (date && !date->empty() && is_unset_date(*date)) return std::nullopt;
        return row;
    }
    return std::nullopt;
}

bool ScreeningService::read_through(const fs::path& filepath, const FileStamp& stamp,
                                    const ScreenResult& result) {
    // A file that changed or vanished while it was screened was not screened as it is now.
    if (file_stamp(filepath) != stamp) return false;
    const int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // permission denied, gone, ...: the verdict says nothing
    bool whole = true;
    if (!result.accepted) {
        // A refusal may come from a read that failed halfway (an I/O error) rather than from the
        // bytes: it stands only when the whole file reads back. Refusals are few, and the file
        // has just been read, so this costs little.
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                whole = false;
                break;
            }
        }
    }
    ::close(fd);
    return whole;
}

std::optional<std::string> ScreeningService::hash_unchanged(const fs::path& filepath,
                                                            const FileStamp& stamp) {
    std::optional<std::string> hash = sha256_file(filepath);
    // The hash of a file that changed while it was read belongs to no version of it.
    if (!hash || file_stamp(filepath) != stamp) return std::nullopt;
    return hash;
}

bool ScreeningService::keep_verdict(const fs::path& filepath, const FileStamp& stamp,
                                    ScreenResult& result) const {
    if (!hashing_) return read_through(filepath, stamp, result);
    // The file has just passed through its decoder and is read again from memory: reading it to
    // its end is also the proof read_through asks of a refusal.
    std::optional<std::string> hash = hash_unchanged(filepath, stamp);
    if (!hash) return false;
    result.sha256 = std::move(*hash);
    return true;
}

ScreenResult ScreeningService::cached_result(const RowMap& row, const fs::path& filepath,
                                             const std::string& key, const FileStamp& stamp) {
    ScreenResult result = result_from_row(row);
    result.sha256 = row.get_text("sha256").value_or("");
    // A row screened before files were hashed keeps its verdict and gains its hash.
    if (result.sha256.empty() && hashing_) {
        if (std::optional<std::string> hash = hash_unchanged(filepath, stamp)) {
            open_db(session_).set_file_cache_sha256(key, stamp.size_bytes, stamp.mtime_ns, *hash);
            result.sha256 = std::move(*hash);
        }
    }
    return result;
}

bool ScreeningService::Lookup::wants_tags() const { return !cached && stamp && reads_tags(file); }

ScreeningService::Lookup ScreeningService::look_up(const fs::path& filepath) {
    static_cast<void>(open_db(session_));  // refused without a batch, cacheable or not
    Lookup lookup{.file = filepath, .stamp = file_stamp(filepath), .key = cache_key(filepath)};
    if (lookup.stamp && lookup.key) {
        if (const std::optional<RowMap> row = cached_row(*lookup.key, *lookup.stamp)) {
            lookup.cached = cached_result(*row, filepath, *lookup.key, *lookup.stamp);
        }
    }
    return lookup;
}

ScreeningService::Screened ScreeningService::screen_missed(const Lookup& lookup,
                                                           const TagReader& read) const {
    Screened screened{.result = screen_file(lookup.file, read)};
    // A file that cannot be examined, or lies outside the batch folder, is never cached.
    screened.keep =
        lookup.stamp && lookup.key && keep_verdict(lookup.file, *lookup.stamp, screened.result);
    return screened;
}

void ScreeningService::keep(const Lookup& lookup, const Screened& screened) {
    if (!screened.keep) return;
    open_db(session_).upsert_file_cache(*lookup.key, lookup.stamp->size_bytes,
                                        lookup.stamp->mtime_ns, screened.result.accepted,
                                        screened.result.props, screened.result.sha256);
}

ScreenResult ScreeningService::screen(const fs::path& filepath) {
    // A prefetched entry serves this one screening, or is dropped as stale.
    auto prefetched = prefetched_.extract(filepath);
    const Lookup lookup = look_up(filepath);
    if (lookup.cached) return *lookup.cached;
    const TagReader read = [&](const fs::path& path) {
        if (!prefetched.empty() && lookup.stamp && prefetched.mapped().stamp == *lookup.stamp) {
            return TagMap::parse(prefetched.mapped().date_tags);
        }
        return readers_.one(path);
    };
    Screened screened = screen_missed(lookup, read);
    keep(lookup, screened);
    return std::move(screened.result);
}

bool ScreeningService::flag_reject(const fs::path& filepath, const std::string& reason) {
    Lookup lookup = look_up(filepath);
    if (!lookup.cached) {
        static_cast<void>(screen(filepath));
        lookup = look_up(filepath);
    }
    if (!lookup.cached) return false;
    ScreenResult& result = *lookup.cached;
    result.accepted = false;
    result.props.repair_issues.assign(1, std::string(REPAIR_REJECT));
    auto& issues = result.props.format_issues;
    if (std::find(issues.begin(), issues.end(), reason) == issues.end()) issues.push_back(reason);
    open_db(session_).upsert_file_cache(*lookup.key, lookup.stamp->size_bytes,
                                        lookup.stamp->mtime_ns, false, result.props, result.sha256);
    return true;
}

void ScreeningService::prefetch_tags(const std::vector<fs::path>& files) {
    prefetched_.clear();
    std::vector<std::pair<fs::path, FileStamp>> misses;
    for (const fs::path& file : files) {
        if (!reads_tags(file)) continue;
        const std::optional<FileStamp> stamp = file_stamp(file);
        if (!stamp) continue;  // screened without the cache; reads its own tags if it gets so far
        if (const auto key = cache_key(file); key && cached_row(*key, *stamp)) continue;
        misses.emplace_back(file, *stamp);
    }

    for (std::size_t begin = 0; begin < misses.size(); begin += MAX_PREFETCH_FILES) {
        const std::size_t end = std::min(misses.size(), begin + MAX_PREFETCH_FILES);
        std::vector<fs::path> run;
        run.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) run.push_back(misses[i].first);
        const std::map<fs::path, TagMap> tags = readers_.many(run);
        // Nothing at all back means the run failed (ExifTool missing, timed out, ...): those
        // files are read one by one when screened, as without a prefetch.
        if (tags.empty()) continue;
        for (std::size_t i = begin; i < end; ++i) {
            const auto found = tags.find(misses[i].first);
            // ExifTool printed nothing for this file: on its own it would give no tags either.
            prefetched_.insert_or_assign(
                misses[i].first,
                PrefetchedTags{misses[i].second, found == tags.end()
                                                     ? std::string("{}")
                                                     : date_tags_only(found->second)});
        }
    }
}

FolderScreening::FolderScreening(ScreeningService& service, const std::vector<fs::path>& files,
                                 unsigned threads, std::uint64_t memory_budget)
    : service_(service), memory_budget_(memory_budget) {
    slots_.reserve(files.size());
    std::vector<std::size_t> wanting;
    for (const fs::path& file : files) {
        slots_.push_back(Slot{.lookup = service_.look_up(file)});
        if (slots_.back().lookup.wants_tags()) wanting.push_back(slots_.size() - 1);
    }
    const unsigned pool_size = std::max(1U, threads);
    // A few files per thread ahead of the caller keeps every thread busy while the caller
    // commits, and holds back the results waiting to be taken.
    window_ = 2 * static_cast<std::size_t>(pool_size);
    if (!wanting.empty()) {
        // The first run is short so that the first decodes do not wait long for their tags.
        const std::size_t first = std::min(ScreeningService::MAX_PREFETCH_FILES, 2 * window_);
        for (std::size_t i = 0; i < wanting.size(); ++i) {
            tag_run_of_[wanting[i]] =
                i < first ? 0 : 1 + (i - first) / ScreeningService::MAX_PREFETCH_FILES;
        }
        tag_thread_ = std::jthread(
            [this, wanting = std::move(wanting)]() mutable { run_tag_reads(std::move(wanting)); });
    }
    // One thread screens each file when it is taken; more screen ahead of the taker.
    if (pool_size > 1) {
        try {
            for (unsigned i = 0; i < pool_size; ++i) {
                pool_.emplace_back([this] { run_pool_thread(); });
            }
        } catch (...) {
            // The destructor does not run for a half-built object: stop what did start.
            stop();
            throw;
        }
    }
}

FolderScreening::~FolderScreening() { stop(); }

void FolderScreening::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::jthread& thread : pool_) {
        if (thread.joinable()) thread.join();
    }
    if (tag_thread_.joinable()) tag_thread_.join();
}

void FolderScreening::run_tag_reads(std::vector<std::size_t> wanting) {
    std::size_t run = 0;
    for (std::size_t begin = 0; begin < wanting.size(); ++run) {
        std::size_t end = begin;
        while (end < wanting.size() && tag_run_of_.at(wanting[end]) == run) ++end;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        std::vector<fs::path> paths;
        paths.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) paths.push_back(slots_[wanting[i]].lookup.file);
        std::map<fs::path, TagMap> tags;
        try {
            tags = service_.readers().many(paths);
        } catch (...) {
            tags.clear();  // as a run that failed: the files read their own tags
        }
        {
            const std::lock_guard lock(mutex_);
            // Nothing at all back means the run failed (ExifTool missing, timed out, ...).
            if (!tags.empty()) {
                for (std::size_t i = begin; i < end; ++i) {
                    const auto found = tags.find(paths[i - begin]);
                    // ExifTool printed nothing for this file: on its own it would give no tags
                    // either.
                    tags_[wanting[i]] =
                        found == tags.end() ? std::string("{}") : date_tags_only(found->second);
                }
            }
            ++tag_runs_done_;
        }
        changed_.notify_all();
        begin = end;
    }
}

TagMap FolderScreening::tags_for(std::size_t index) {
    {
        std::unique_lock lock(mutex_);
        if (const auto run = tag_run_of_.find(index); run != tag_run_of_.end()) {
            changed_.wait(lock, [&] { return stopping_ || tag_runs_done_ > run->second; });
            if (const auto found = tags_.find(index); found != tags_.end()) {
                return TagMap::parse(found->second);
            }
        }
    }
    return service_.readers().one(slots_[index].lookup.file);
}

ScreeningService::Screened FolderScreening::screen_slot(std::size_t index) {
    return service_.screen_missed(slots_[index].lookup,
                                  [this, index](const fs::path&) { return tags_for(index); });
}

void FolderScreening::run_pool_thread() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || next_to_start_ >= slots_.size() ||
                       next_to_start_ < next_to_take_ + window_;
            });
            if (stopping_ || next_to_start_ >= slots_.size()) return;
            index = next_to_start_++;
            if (slots_[index].lookup.cached) continue;  // a hit needs no work
        }
        // Files start in order, so the file that waits here for memory is the oldest not yet
        // started: the ones holding memory are older and finish without waiting for it.
        const std::uint64_t need = decode_memory_estimate(slots_[index].lookup.file);
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || memory_in_use_ == 0 || memory_in_use_ + need <= memory_budget_;
            });
            if (stopping_) return;
            memory_in_use_ += need;
        }
        std::optional<ScreeningService::Screened> screened;
        std::exception_ptr failure;
        try {
            screened = screen_slot(index);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            memory_in_use_ -= need;
            slots_[index].screened = std::move(screened);
            slots_[index].failure = failure;
        }
        changed_.notify_all();
    }
}

ScreenResult FolderScreening::next() {
    const std::size_t index = next_to_take_;
    if (index >= slots_.size()) throw std::logic_error("no file left to screen in the folder");
    Slot& slot = slots_[index];
    std::optional<ScreeningService::Screened> screened;
    if (!slot.lookup.cached) {
        if (pool_.empty()) {
            screened = screen_slot(index);
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return slot.screened || slot.failure; });
            if (slot.failure) std::rethrow_exception(slot.failure);
            screened = std::move(slot.screened);
            slot.screened.reset();
        }
    }
    {
        const std::lock_guard lock(mutex_);
        ++next_to_take_;
    }
    changed_.notify_all();
    if (slot.lookup.cached) return *slot.lookup.cached;
    service_.keep(slot.lookup, *screened);
    return std::move(screened->result);
}

}  // namespace tollbeck
