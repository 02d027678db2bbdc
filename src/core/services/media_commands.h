// The operator's commands on selected media files, as both the window and the command line give
// them: Assign Metadata, and Repair, Reject and Rotate. Each checks and narrows the selection,
// says in the log what will run and what is skipped, runs the operation and has the touched
// folders scanned again. The front ends differ only in how they ask and how they show the answer.
//
// Runs on the background worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class AssignmentService;
class ValidationService;
class ScanService;
class RepairService;
class RejectService;
class RotateService;

enum class MediaCommand { repair, reject, rotate_cw, rotate_ccw };

// What a command says when none of the selected files qualifies: a title for a message box and
// the sentence itself.
struct NothingEligible {
    std::string_view title;
    std::string_view message;
};

struct MediaCommandResult {
    bool ran = false;  // false: none of the selection qualified, nothing was logged or run
    OperationCounts counts{};
    [[nodiscard]] bool complete() const { return ran && counts.complete(); }
};

struct AssignRequest {
    std::vector<std::int64_t> media_ids;
    std::optional<std::int64_t> place_id;      // empty: each file keeps its place
    std::optional<std::string> doc_type_code;  // empty: each file keeps its document type
    bool is_multi_page = false;                // one document of all the files, else one each
};

struct AssignResult {
    bool assigned = false;
    // Why nothing was assigned when the request was refused (also logged as an error): the
    // catalog's answer about the place, or a rule the selection breaks. Empty otherwise.
    std::string refusal;
    bool place_refused = false;  // the refusal is the catalog's answer about the place
    bool all_renamed = true;     // false: some files keep their old names (each one logged)
    bool rescan_complete = true;
    [[nodiscard]] bool complete() const { return assigned && all_renamed && rescan_complete; }
};

class MediaCommandService {
public:
    MediaCommandService(Session& session, ValidationService& validation,
                        AssignmentService& assignment, ScanService& scan, RepairService& repair,
                        RejectService& reject, RotateService& rotate)
        : session_(session),
          validation_(validation),
          assignment_(assignment),
          scan_(scan),
          repair_(repair),
          reject_(reject),
          rotate_(rotate) {}

    // The selected ids the command applies to, in the given order.
    [[nodiscard]] std::vector<std::int64_t> eligible(MediaCommand command,
                                                     const std::vector<std::int64_t>& ids) const;
    [[nodiscard]] static NothingEligible nothing_eligible(MediaCommand command);

    // Logs "{verb} {n} selected media file(s)..." and, when some do not qualify, "Skipping {n}
    // selected file(s) {reason}.", then runs the pass, which logs every file and rescans.
    MediaCommandResult run(MediaCommand command, const std::vector<std::int64_t>& ids);

    // Refuses a selection spread over several folders, an id the batch does not hold, and one
    // document holding a PDF beside other files; checks the place with the catalog ("Place
    // validated: ..."), assigns ("Metadata assigned and files renamed.") and rescans the folder.
    AssignResult assign(const AssignRequest& request);

private:
    AssignResult refuse(std::string why);

    Session& session_;
    ValidationService& validation_;
    AssignmentService& assignment_;
    ScanService& scan_;
    RepairService& repair_;
    RejectService& reject_;
    RotateService& rotate_;
};

}  // namespace tollbeck
