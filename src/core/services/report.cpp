#include "core/services/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/clock.h"
#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/log_line.h"
#include "core/naming.h"
#include "core/services/folder_scanner.h"
#include "core/session.h"

namespace tollbeck {
namespace {

constexpr std::string_view STYLE =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.5em}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.3em .6em;text-align:left;vertical-align:top}"
    "th{background:#eee}td.file{font-family:monospace;word-break:break-all}"
    ".ready{color:#1a7f37}.notready{color:#b42318}pre{background:#f6f6f6;padding:.6em}";

std::string cell(const std::optional<std::string>& text) { return html_text(text.value_or("")); }

// The issue texts of a stored list, one per line of the cell.
std::string issue_lines(const std::vector<std::string>& issues) {
    std::string out;
    for (const std::string& issue : issues) {
        if (!out.empty()) out += "<br>";
        out += html_text(issue);
    }
    return out;
}

// What the delivering staff or the operator has to do about a file that is not ready.
std::string action_needed(const Media& media) {
    std::vector<std::string> actions;
    const std::vector<std::string> codes = split_repair_issues(media.repair_issues);
    bool reject = false;
    std::vector<std::string> repairs;
    for (const std::string& code : codes) {
        if (code == REPAIR_REJECT) {
            reject = true;
        } else {
            repairs.push_back(code);
        }
    }
    if (reject) {
        actions.emplace_back("Reject: move the file to rejects/ or deliver it again");
    } else if (!repairs.empty()) {
        std::string joined;
        for (const std::string& code : repairs) joined += (joined.empty() ? "" : ", ") + code;
        actions.push_back("Repair (" + joined + ")");
    }
    if (!media.name_ready.value_or(false)) {
        actions.emplace_back("Assign a place and a document type, or fix the name");
    }
    if (actions.empty()) actions.emplace_back("Replace the file with one that passes screening");
    std::string out;
    for (const std::string& action : actions) {
        if (!out.empty()) out += "<br>";
        out += html_text(action);
    }
    return out;
}

// A text of several lines of the program's own, its line feeds kept.
std::string html_lines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (start > 0) out += '\n';
        out += html_text(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string html_text(std::string_view text) {
    const std::string visible = escape_control_characters(text);
    std::string out;
    out.reserve(visible.size());
    for (const char c : visible) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ReportService::report_html() const {
    BatchDB& db = *session_.db();
    const std::optional<Batch> batch = db.get_batch();
    const std::string name = batch ? batch->name.value_or("") : std::string();
    const bool ready = batch && batch->ready.value_or(false);

    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched, whatever a name smuggles in: the page forbids every source but its
    // own inline style.
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n";
    html +=
        fmt::format("<title>Batch report \u2014 {}</title>\n<style>{}</style>\n</head>\n<body>\n",
                    html_text(name), STYLE);
    html += fmt::format("<h1>Batch report \u2014 {}</h1>\n", html_text(name));
    html += fmt::format("<p>Written {}. Batch status: <strong class=\"{}\">{}</strong>.</p>\n",
                        html_text(local_timestamp_text()), ready ? "ready" : "notready",
                        ready ? "ready for export" : "not ready");
    html += fmt::format("<h2>Summary</h2>\n<pre>{}</pre>\n",
                        html_lines(Session::counts_summary(session_.compute_counts())));

    std::string folders_html;
    std::string copies_html;
    std::size_t not_ready_files = 0;
    for (const Folder& folder : db.get_folders()) {
        const std::string folder_name = folder.os_folder_name.value_or("");
        std::string rows;
        if (folder.item_set_id) {
            for (const MediaWithDoc& media : db.get_media_for_folder(*folder.item_set_id)) {
                const std::vector<std::string> format_issues =
                    split_format_issues(media.format_issues);
                for (const std::string& issue : format_issues) {
                    if (!issue.starts_with(SAME_CONTENT_PREFIX)) continue;
                    copies_html += fmt::format(
                        "<tr><td class=\"file\">{}/{}</td><td class=\"file\">{}</td></tr>\n",
                        html_text(folder_name), cell(media.filename),
                        html_text(issue.substr(SAME_CONTENT_PREFIX.size())));
                }
                if (media.ready.value_or(false)) continue;
                ++not_ready_files;
                rows += fmt::format(
                    "<tr><td class=\"file\">{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    cell(media.filename), issue_lines(split_filename_issues(media.filename_issues)),
                    issue_lines(format_issues), action_needed(media));
            }
        }
        const bool folder_ready =
            folder.name_ready.value_or(false) && folder.media_ready.value_or(false);
        if (rows.empty() && folder_ready) continue;
        folders_html += fmt::format("<h3 class=\"file\">{}</h3>\n", html_text(folder_name));
        if (folder.notes && !folder.notes->empty()) {
            folders_html += fmt::format("<p>Folder: {}</p>\n",
                                        issue_lines(split_filename_issues(folder.notes)));
        }
        if (!rows.empty()) {
            folders_html +=
                "<table>\n<tr><th>File</th><th>Name issues</th><th>Format issues</th>"
                "<th>Action needed</th></tr>\n" +
                rows + "</table>\n";
        }
    }

    html += fmt::format("<h2>Files not ready ({})</h2>\n", not_ready_files);
    html += folders_html.empty() ? "<p>Every folder and file is ready.</p>\n" : folders_html;
    html += "<h2>Copies</h2>\n";
    html += copies_html.empty() ? "<p>No file has the same content as another.</p>\n"
                                : "<table>\n<tr><th>File</th><th>Same content as</th></tr>\n" +
                                      copies_html + "</table>\n";
    html += "</body>\n</html>\n";
    return html;
}

void ReportService::save_report() const {
    replace_file_atomically(session_.catalog_path() / REPORT_NAME, report_html());
    session_.log(fmt::format("Report written to catalog/{}.", REPORT_NAME), "success");
}

}  // namespace tollbeck
