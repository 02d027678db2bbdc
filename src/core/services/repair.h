// Repair of the operator's selected media files: each file's recorded repair codes are applied
// by the repair engine, every outcome is logged, and the folders of repaired files are rescanned
// so that the database describes the rewritten files. Runs on the background worker.
#pragma once

#include <cstdint>
#include <vector>

#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class ScanService;
class ScreeningService;

class RepairService {
public:
    RepairService(Session& session, ScanService& scan, ScreeningService& screening)
        : session_(session), scan_(scan), screening_(screening) {}

    // The ids, in the given order, whose media row holds at least one repair code (a file
    // flagged Reject passes too: the engine refuses it and says why).
    [[nodiscard]] std::vector<std::int64_t> repairable_media_ids(
        const std::vector<std::int64_t>& media_ids) const;
    // Repairs each file in turn; a failure on one never stops the pass. Database and file-system
    // failures of the bookkeeping (counts, rescan) are thrown.
    // Returns the pass's counts.
    OperationCounts repair_media_files(const std::vector<std::int64_t>& media_ids);

private:
    Session& session_;
    ScanService& scan_;
    ScreeningService& screening_;
};

}  // namespace tollbeck
