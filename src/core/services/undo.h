// Takes back the renames of the batch's scans and assignments, from the rename journal, newest
// first: each file and folder gets the name it had before, never by replacing another entry, and
// only while the disk still agrees with the journal (the file is under its journalled name and,
// where the journal has it, has its journalled checksum). Names only: content is never touched.
// Every rename taken back is journalled as an "undo" of its own. Runs on the background worker.
#pragma once

#include <cstdint>
#include <optional>

#include "core/services/operation_counts.h"

namespace tollbeck {

class Session;
class ScanService;

class UndoService {
public:
    UndoService(Session& session, ScanService& scan) : session_(session), scan_(scan) {}

    // Undoes the renames of the folder of the item set, or of the whole batch when empty. Each
    // rename left undone is logged with its reason. The affected folders are registered again
    // under their restored names, without renaming anything, and stay not ready until the next
    // scan.
    OperationCounts undo(std::optional<std::int64_t> item_set_id);

private:
    Session& session_;
    ScanService& scan_;
};

}  // namespace tollbeck
