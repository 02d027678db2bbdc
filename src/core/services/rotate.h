// Quarter turns of the operator's selected media files: a JPEG by its orientation tag, a TIFF by
// its pixels (with a backup), through the repair engine; the folders of turned files are
// rescanned. Runs on the background worker.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class ScanService;
class ScreeningService;

class RotateService {
public:
    RotateService(Session& session, ScanService& scan, ScreeningService& screening)
        : session_(session), scan_(scan), screening_(screening) {}

    // The ids, in the given order, of JPEG and TIFF files (by name, any letter case) that are
    // not flagged Reject.
    [[nodiscard]] std::vector<std::int64_t> rotatable_media_ids(
        const std::vector<std::int64_t>& media_ids) const;
    // Turns each file clockwise for "cw", counter-clockwise for "ccw"; the engine refuses what
    // it cannot turn, and such a refusal counts as a failure.
    // Returns the pass's counts.
    OperationCounts rotate_media_files(const std::vector<std::int64_t>& media_ids,
                                       std::string_view direction);

private:
    Session& session_;
    ScanService& scan_;
    ScreeningService& screening_;
};

}  // namespace tollbeck
