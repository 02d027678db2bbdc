// The history of a master's names and places: what the rename journal says of it, followed by
// the file's identity (its checksum and its creation time) rather than by its path, with its
// move to rejects/ and its repairs from catalog/repair_reject.csv. Reads only.
#pragma once

#include <string_view>
#include <vector>

#include "core/rename_journal.h"

namespace tollbeck {

class Session;

class HistoryService {
public:
    explicit HistoryService(const Session& session) : session_(session) {}

    // The history of every file that `name` names: a path relative to the batch folder, or a
    // bare file name matched against every file of media/ and rejects/ and every name the
    // journal recorded. Empty when nothing matches. Throws when the journal cannot be read.
    [[nodiscard]] std::vector<FileHistory> histories(std::string_view name) const;

private:
    const Session& session_;
};

}  // namespace tollbeck
