/*
 * Builds the batch report page as one string and saves it. report_html reads the batch row, the
 * counts summary, the file listing grouped by item set id, the folders and the repair/reject CSV,
 * and emits each section in that order. Every outside text passes through html_text before it
 * joins the markup. save_report renders the page, replaces the stored report with it and logs
 * where it went.
 */
#include "core/services/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "core/clock.h"
#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/log_line.h"
#include "core/media/repair_media.h"
#include "core/naming.h"
#include "core/services/batch_listing.h"
#include "core/services/folder_scanner.h"
#include "core/services/session.h"

namespace tollbeck {
namespace {

// This is the page's only styling. It sits inline in the style element because the policy header
// allows no other source.
constexpr std::string_view STYLE =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.5em}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{border:1px solid #bbb;padding:.3em .6em;text-align:left;vertical-align:top}"
    "th{background:#eee}td.file{font-family:monospace;word-break:break-all}"
    ".ready{color:#1a7f37}.notready{color:#b42318}pre{background:#f6f6f6;padding:.6em}";

// An absent value renders as an empty cell.
std::string cell(const std::optional<std::string>& text) { return html_text(text.value_or("")); }

// The issue texts of a stored list, one per line of the cell.
std::string issue_lines(const std::vector<std::string>& issues) {
    std::string out;
    for (const std::string& issue : issues) {
        // "<br>" goes only between items, so one issue gives no break and an empty list gives an
        // empty string.
        if (!out.empty()) out += "<br>";
        out += html_text(issue);
    }
    return out;
}

// The actions of a file or folder, one per line of the cell.
std::string action_lines(const std::vector<Action>& actions) {
    std::vector<std::string> texts;
    for (const Action& action : actions) texts.push_back(action.text);
    return issue_lines(texts);
}

// The format issues of a file; a file refused without any (a CMYK or grey JPEG) names its
// format, which says why.
std::string format_cell(const Media& media, const std::vector<std::string>& format_issues) {
    // Recorded format issues win. Otherwise a file with repair issues and a known format shows
    // "Not accepted: <format>", and with neither the cell stays empty.
    if (!format_issues.empty()) return issue_lines(format_issues);
    if (media.repair_issues && !media.repair_issues->empty() && media.format) {
        return html_text("Not accepted: " + *media.format);
    }
    return {};
}

// The rows of catalog/repair_reject.csv that moved a file out of the batch or repaired it.
std::string moved_out_html(const std::filesystem::path& csv_path) {
    std::vector<RepairRejectRow> rows;
    // A CSV that cannot be read becomes a paragraph of the page instead of failing the whole
    // report. Only filesystem_error is caught here; other exceptions still propagate.
    try {
        rows = read_repair_reject_moves(csv_path);
    } catch (const std::filesystem::filesystem_error& error) {
        return fmt::format("<p>catalog/{} could not be read: {}</p>\n",
                           html_text(REPAIR_REJECT_CSV_NAME), html_text(error.code().message()));
    }
    if (rows.empty()) return "<p>No file was rejected or repaired.</p>\n";
    std::string html =
        "<table>\n<tr><th>Folder</th><th>File</th><th>What was done</th><th>Reason</th></tr>\n";
    for (const RepairRejectRow& row : rows) {
        const bool rejected = row.action == REPAIR_REJECT_ACTION_REJECTED;
        std::vector<std::string> reasons = split_format_issues(row.format_issues);
        // When the row has no format issues, its repair issues text stands as the single reason.
        if (reasons.empty() && !row.repair_issues.empty()) {
            reasons.push_back(row.repair_issues);
        }
        html += fmt::format(
            "<tr><td class=\"file\">{}</td><td class=\"file\">{}</td><td>{}</td><td>{}</td></tr>\n",
            html_text(row.media_folder), html_text(row.filename),
            html_text(rejected ? "Rejected: moved to rejects/ \u2014 deliver it again"
                               : row.action),
            issue_lines(reasons));
    }
    return html + "</table>\n";
}

// A text of several lines of the program's own, its line feeds kept.
std::string html_lines(std::string_view text) {
    std::string out;
    // The loop runs while start <= size, so a trailing line feed keeps an empty last line. For
    // example, "a\nb" gives "a" and "b" joined by '\n', "a\n" gives "a\n", and an empty text gives
    // an empty result.
    for (std::size_t start = 0; start <= text.size();) {
        // When no line feed is left, find returns npos, and min clamps it to the end of the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (start > 0) out += '\n';
        out += html_text(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string html_text(std::string_view text) {
    // Control characters are made into visible escapes first, which leaves the five characters
    // below as the only ones needing references.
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
                // Both quote kinds are written as references, so the text can also stand in an
                // attribute value quoted with either one.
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
    // A missing batch row yields an empty id and name, and the batch counts as not ready.
    const std::string batch_id = batch ? batch->batch_id.value_or("") : std::string();
    const std::string name = batch ? batch->name.value_or("") : std::string();
    // For example, id B12 with name Smith gives "B12-Smith", and with no name just "B12".
    const std::string folder_name = name.empty() ? batch_id : fmt::format("{}-{}", batch_id, name);
    const bool ready = batch && batch->ready.value_or(false);
    const std::string written = local_timestamp_text();
    // The date is the part of the timestamp before 'T'. Without a 'T', find gives npos and substr
    // keeps the whole text.
    const std::string date = written.substr(0, written.find('T'));

    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched, whatever a name smuggles in: the page forbids every source but its
    // own inline style.
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n";
    html += fmt::format(
        "<title>Batch report \u2014 {} \u2014 {}</title>\n<style>{}</style>\n</head>\n<body>\n",
        html_text(folder_name), html_text(date), STYLE);
    html += fmt::format("<h1>Batch report \u2014 {} \u2014 {}</h1>\n", html_text(folder_name),
                        html_text(date));
    html += fmt::format(
        "<p>Batch {}, written {}. Batch status: <strong class=\"{}\">{}</strong>.</p>\n",
        html_text(batch_id), html_text(written), ready ? "ready" : "notready",
        ready ? "ready for export" : "not ready");
    // The summary's line feeds survive inside <pre>, and each of its lines is escaped on its own.
    html += fmt::format("<h2>Summary</h2>\n<pre>{}</pre>\n",
                        html_lines(Session::counts_summary(session_.compute_counts())));

    // Files are grouped by item set id, and a file without one goes under 0.
    std::map<std::int64_t, std::vector<ListedFile>> files_by_folder;
    for (ListedFile& file : BatchListingService(session_).list_files({})) {
        files_by_folder[file.media.item_set_id.value_or(0)].push_back(std::move(file));
    }

    std::string folders_html;
    std::string copies_html;
    std::size_t not_ready_files = 0;
    for (const Folder& folder : db.get_folders()) {
        const std::string on_disk = folder.os_folder_name.value_or("");
        std::string rows;
        // A folder without an item set id matches no files, so only its own causes can list it.
        const auto files =
            folder.item_set_id ? files_by_folder.find(*folder.item_set_id) : files_by_folder.end();
        if (files != files_by_folder.end()) {
            for (const ListedFile& file : files->second) {
                const MediaWithDoc& media = file.media;
                const std::vector<std::string> format_issues =
                    split_format_issues(media.format_issues);
                // Each format issue starting with SAME_CONTENT_PREFIX adds a row to the Copies
                // table, with the rest of the issue naming the other file. This runs before the
                // ready check, so ready files are listed as copies too.
                for (const std::string& issue : format_issues) {
                    if (!issue.starts_with(SAME_CONTENT_PREFIX)) continue;
                    copies_html += fmt::format(
                        "<tr><td class=\"file\">{}/{}</td><td class=\"file\">{}</td></tr>\n",
                        html_text(on_disk), cell(media.filename),
                        html_text(issue.substr(SAME_CONTENT_PREFIX.size())));
                }
                // Ready files stop here; only not-ready ones are counted and get a row.
                if (media.ready.value_or(false)) continue;
                ++not_ready_files;
                // The Delivered as cell stays empty when the delivered name equals the stored
                // name.
                const std::string delivered = file.delivered_name == media.filename.value_or("")
                                                  ? std::string()
                                                  : html_text(file.delivered_name);
                rows += fmt::format(
                    "<tr><td class=\"file\">{}</td><td class=\"file\">{}</td><td>{}</td>"
                    "<td>{}</td><td>{}</td></tr>\n",
                    cell(media.filename), delivered,
                    issue_lines(split_filename_issues(media.filename_issues)),
                    format_cell(media, format_issues), action_lines(file.actions));
            }
        }
        // A folder missing either readiness flag counts as not ready.
        const bool folder_ready =
            folder.name_ready.value_or(false) && folder.media_ready.value_or(false);
        // A folder is left out only when it has no not-ready file and both its name and media are
        // ready.
        if (rows.empty() && folder_ready) continue;
        folders_html += fmt::format("<h3 class=\"file\">{}</h3>\n", html_text(on_disk));
        // The folder's own cause comes first: its files' notes may only be its consequence.
        const std::vector<FolderCause> causes = folder_causes(folder);
        if (!causes.empty()) {
            folders_html += "<table>\n<tr><th>Folder issue</th><th>Action needed</th></tr>\n";
            for (const FolderCause& cause : causes) {
                folders_html += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n",
                                            html_text(cause.note), html_text(cause.action.text));
            }
            folders_html += "</table>\n";
        } else if (rows.empty()) {
            folders_html += "<p>The folder holds no media file that was scanned.</p>\n";
        }
        if (!rows.empty()) {
            folders_html +=
                "<table>\n<tr><th>File</th><th>Delivered as</th><th>Name issues</th>"
                "<th>Format issues</th><th>Action needed</th></tr>\n" +
                rows + "</table>\n";
        }
    }

    // The count covers only files grouped under a folder that get_folders returns.
    html += fmt::format("<h2>Files not ready ({})</h2>\n", not_ready_files);
    // folders_html is empty only when every folder was left out above.
    html += folders_html.empty() ? "<p>Every folder and file is ready.</p>\n" : folders_html;
    html += "<h2>Moved out of the batch</h2>\n";
    html += moved_out_html(session_.catalog_path() / REPAIR_REJECT_CSV_NAME);
    html += "<h2>Copies</h2>\n";
    html += copies_html.empty() ? "<p>No file has the same content as another.</p>\n"
                                : "<table>\n<tr><th>File</th><th>Same content as</th></tr>\n" +
                                      copies_html + "</table>\n";
    html += "</body>\n</html>\n";
    return html;
}

void ReportService::save_report() const {
    // report_html is built in full before the file is touched, so a failure while building leaves
    // the earlier report in place.
    replace_file_atomically(session_.catalog_path() / REPORT_NAME, report_html());
    session_.log(fmt::format("Report written to catalog/{}.", REPORT_NAME), "success");
}

}  // namespace tollbeck
