// The report for the staff who delivered a batch: catalog/report.html, one page that a browser
// shows without anything else (no scripts, no style sheets or images from elsewhere). Under a
// heading with the batch and the date: the batch summary; per folder that is not ready its own
// causes with their actions, then its files that are not ready, each under its stored and its
// delivered name with what is wrong and what to do; the files moved out of the batch (rejected)
// or repaired, from catalog/repair_reject.csv; and the files that are copies of others. Every
// text that comes from a file name or the catalog is escaped. Runs on the background worker only.
#pragma once

#include <string>
#include <string_view>

namespace tollbeck {

class Session;

inline constexpr std::string_view REPORT_NAME = "report.html";

// `text` with the characters that mean something in HTML written as references, and control
// characters shown as escapes (escape_control_characters), so that it reads as the same text.
[[nodiscard]] std::string html_text(std::string_view text);

class ReportService {
public:
    explicit ReportService(Session& session) : session_(session) {}

    // The whole page for the open batch.
    [[nodiscard]] std::string report_html() const;
    // Writes the page to catalog/report.html, replacing the report written before in one step;
    // logs where it went. Throws on file-system failures.
    void save_report() const;

private:
    Session& session_;
};

}  // namespace tollbeck
