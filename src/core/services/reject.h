// Reject of the operator's selected media files: each file flagged Reject is moved out of the
// batch into `rejects/<media folder>/` and logged; a media folder left empty is removed. Runs on
// the background worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class ScanService;
struct Media;
struct MediaPass;

// Gives every file in a folder of `rejects_path` that has no "Rejected" row in the batch's log
// (a reject killed between its move and its row) a row of its own, and returns their paths
// relative to `rejects_path`. Throws when the log cannot be read or a row cannot be written.
std::vector<std::string> record_unlisted_rejects(const std::filesystem::path& rejects_path,
                                                 const std::filesystem::path& catalog_path);

class RejectService {
public:
    RejectService(Session& session, ScanService& scan) : session_(session), scan_(scan) {}

    // The ids, in the given order, whose media row carries the reject code.
    [[nodiscard]] std::vector<std::int64_t> rejectable_media_ids(
        const std::vector<std::int64_t>& media_ids) const;
    // Moves each flagged file; a move never replaces a file already in the rejects folder (the
    // newcomer takes a numbered name). A failure on one file never stops the pass. Ends with a
    // full scan when a media folder was removed, otherwise with a rescan of each folder touched.
    // Returns the pass's counts.
    OperationCounts reject_media_files(const std::vector<std::int64_t>& media_ids);

private:
    // Moves one row's file; its folder joins `source_folders` so that an emptied one is removed.
    void reject_one(const Media& row, MediaPass& counts,
                    std::vector<std::filesystem::path>& source_folders);

    Session& session_;
    ScanService& scan_;
};

}  // namespace tollbeck
