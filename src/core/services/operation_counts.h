// What one repair, reject or rotate pass over a selection came to, for the caller that has to
// tell whether it did all it was asked (the command line's exit status).
#pragma once

namespace tollbeck {

struct OperationCounts {
    int done = 0;
    int failed = 0;
    int skipped = 0;
    bool refused = false;  // the pass did not run at all (no open batch)

    // Every selected file was handled or rightly skipped; none failed.
    [[nodiscard]] bool complete() const { return !refused && failed == 0; }
    bool operator==(const OperationCounts&) const = default;
};

}  // namespace tollbeck
