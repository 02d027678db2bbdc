// tollbeck-batch: drives one batch folder without the window. Every log line goes to standard
// output as it is logged and, once the batch is open, to catalog/batch.log in the same form.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ascii.h"
#include "core/catalog/validator.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/facade/vorirero.h"
#include "core/log_line.h"
#include "core/progress.h"
#include "core/stop_request.h"
#include "core/version.h"

namespace {

using tollbeck::Vorirero;

// Exit statuses as the usage text gives them; 130 follows the shell's convention of 128 plus
// SIGINT's signal number and is used for SIGTERM too.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_STOPPED = 130;

using Args = std::span<const std::string>;
using Action = std::function<void(Vorirero&)>;

// One row of the command table: name is matched against the second positional argument, synopsis
// and description go into the help text, and parse runs before the batch is opened, so a usage
// error never touches the batch.
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view description;
    // Checks the command's own arguments before anything is opened; an empty result is a usage
    // error, with the reason in `error`.
    std::function<std::optional<Action>(Args, std::string& error)> parse;
};

// Hands back the action only when nothing follows the command; otherwise the error names the first
// extra argument.
std::optional<Action> no_arguments(Args args, std::string& error, Action action) {
    if (!args.empty()) {
        error = fmt::format("unexpected argument '{}'", args.front());
        return std::nullopt;
    }
    return action;
}

// Digits only, as item set identifiers are written in folder names.
std::optional<std::int64_t> whole_number(std::string_view text) {
    // The '-' test is needed because from_chars reads a minus sign into a signed type; a '+',
    // spaces, trailing text or a value beyond int64 also give nullopt, so "12x" and
    // "99999999999999999999" fail while "007" gives 7.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Stops a command whose arguments turn out wrong only once the batch is open (a file name the
// folder does not hold); the command changes nothing then and the program exits with status 1.
class CommandRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends a command that ran but did not do all it was asked (a selected file failed, an export
// was refused, a folder to rescan is unknown): every reason is logged already, and the program
// exits with status 1.
class CommandIncomplete : public std::exception {};

// Turns a false result into CommandIncomplete, which run maps to status 1, or 130 when a stop was
// requested.
void require_done(bool done) {
    if (!done) throw CommandIncomplete();
}

// The media a command acts on: media ids, or file names within one folder.
struct MediaSelection {
    // After parse_media_selection succeeds, either ids is filled, or folder is set and files is
    // not empty, never both.
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> folder;
    std::vector<std::string> files;
};

constexpr std::string_view SELECTION_SYNOPSIS =
    "(--ids ID,... | --folder ITEM_SET_ID --files NAME...)";

// --ids 3,5,9 or --folder ITEM_SET_ID --files NAME...
std::optional<MediaSelection> parse_media_selection(Args args, std::string& error) {
    MediaSelection selection;
    bool has_ids = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--files") {
            // --files takes each following argument until one begins with "--", so such a file
            // name cannot be given; repeated --files lists add up.
            while (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
                selection.files.push_back(args[++i]);
            }
            continue;
        }
        if (option != "--ids" && option != "--folder") {
            error = fmt::format("unexpected argument '{}'", option);
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = fmt::format("{} needs a value", option);
            return std::nullopt;
        }
        const std::string& value = args[++i];
        // A repeated --folder replaces the earlier value.
        if (option == "--folder") {
            selection.folder = whole_number(value);
            if (!selection.folder) {
                error = fmt::format("ITEM_SET_ID must be a whole number, not '{}'", value);
                return std::nullopt;
            }
            continue;
        }
        has_ids = true;
        // start may reach value.size() so that an empty last piece is still read: "3,5,9" gives 3,
        // 5 and 9, while "3,5,", ",," or an empty value hit an empty piece that whole_number
        // refuses. Repeated --ids lists add up.
        for (std::size_t start = 0; start <= value.size();) {
            const std::size_t end = std::min(value.find(',', start), value.size());
            const std::optional<std::int64_t> id = whole_number(value.substr(start, end - start));
            if (!id) {
                error =
                    fmt::format("--ids takes whole numbers separated by commas, not '{}'", value);
                return std::nullopt;
            }
            selection.ids.push_back(*id);
            start = end + 1;
        }
    }
    const bool by_name = selection.folder.has_value() || !selection.files.empty();
    // has_ids == by_name catches both forms given together and neither given, e.g. "--ids 3
    // --folder 7 --files a" or no arguments at all.
    if (has_ids == by_name) {
        error = "choose the media with --ids, or with --folder and --files";
    } else if (by_name && (!selection.folder || selection.files.empty())) {
        error = "--folder and --files go together";
    } else {
        return selection;
    }
    return std::nullopt;
}

// The media ids of the selection, in the order given; a file name the folder does not hold
// refuses the command.
std::vector<std::int64_t> resolve_media_selection(Vorirero& v, const MediaSelection& selection) {
    // Every id is checked before the command runs, so one unknown id refuses the whole command
    // rather than part of it; ids come back in the given order, duplicates included.
    if (!selection.folder) {
        for (const std::int64_t id : selection.ids) {
            if (!v.get_media(id)) {
                throw CommandRefused(fmt::format("No media file with id {} in this batch.", id));
            }
        }
        return selection.ids;
    }
    // Media lacking a file name or an id are left out, and emplace keeps the first id of any
    // repeated name.
    std::map<std::string, std::int64_t> by_name;
    for (const tollbeck::MediaWithDoc& m : v.get_media_for_folder(*selection.folder)) {
        if (m.filename && m.media_id) by_name.emplace(*m.filename, *m.media_id);
    }
    std::vector<std::int64_t> ids;
    // Given order is kept, and a repeated name gives its id twice.
    for (const std::string& name : selection.files) {
        const auto found = by_name.find(name);
        if (found == by_name.end()) {
            throw CommandRefused(
                fmt::format("No media file '{}' in folder {} (scan the batch first?).", name,
                            *selection.folder));
        }
        ids.push_back(found->second);
    }
    return ids;
}

// A media command on the selection; the workflow (what qualifies, what is logged, the rescan) is
// the core's, shared with the window.
Action media_command_action(MediaSelection selection, tollbeck::MediaCommand command) {
    // Resolution happens inside the action, after the batch is open, so unknown ids or names are
    // refused only then, with status 1 rather than 2.
    return [selection = std::move(selection), command](Vorirero& v) {
        const std::vector<std::int64_t> selected = resolve_media_selection(v, selection);
        const tollbeck::MediaCommandResult result = v.run_media_command(command, selected);
        // Nothing in the selection qualified: this is logged as information and the status stays
        // 0, as the help text promises for files that do not qualify.
        if (!result.ran) {
            v.log()(tollbeck::MediaCommandService::nothing_eligible(command).message, "info");
            return;
        }
        // Any selected file that the command did not complete makes the status 1.
        require_done(result.counts.complete());
    };
}

// The Assign Metadata command: the selection with a place, a document type and a grouping.
struct AssignCommand {
    MediaSelection selection;
    tollbeck::AssignRequest request;
};

// One of each pair: --place ID | --no-place-change, --type CODE | --no-type-change,
// --one-document | --per-file; everything else is the selection.
std::optional<Action> parse_assign(Args args, std::string& error) {
    // Each pair has a counter so that exactly one choice is made: "--place 5 --place 6" and
    // "--place 5 --no-place-change" both count 2 and are refused.
    AssignCommand command;
    tollbeck::AssignRequest& request = command.request;
    std::vector<std::string> rest;
    int place_choices = 0;
    int type_choices = 0;
    int mode_choices = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The value is the next argument whatever it looks like, so "--place --type" takes
        // "--type" as the place and fails as not a whole number.
        const bool has_value = i + 1 < args.size();
        if (arg == "--place" || arg == "--type") {
            if (!has_value) {
                error = fmt::format("{} needs a value", arg);
                return std::nullopt;
            }
            const std::string& value = args[++i];
            if (arg == "--place") {
                ++place_choices;
                request.place_id = whole_number(value);
                if (!request.place_id) {
                    error = fmt::format("--place takes a catalog place item id, not '{}'", value);
                    return std::nullopt;
                }
            } else {
                ++type_choices;
                // Codes are matched case-insensitively; a code for which doc_type_description
                // gives nothing is unknown.
                const std::string code = tollbeck::ascii_upper(value);
                if (tollbeck::doc_type_description(code).empty()) {
                    error = fmt::format("unknown document type '{}'", value);
                    return std::nullopt;
                }
                request.doc_type_code = std::move(code);
            }
        } else if (arg == "--no-place-change") {
            ++place_choices;
        } else if (arg == "--no-type-change") {
            ++type_choices;
        } else if (arg == "--one-document" || arg == "--per-file") {
            ++mode_choices;
            request.is_multi_page = arg == "--one-document";
        } else {
            // Everything else goes on to selection parsing, so the options and the selection may
            // be interleaved.
            rest.push_back(arg);
        }
    }
    if (place_choices != 1) {
        error = "give exactly one of --place ID and --no-place-change";
    } else if (type_choices != 1) {
        error = "give exactly one of --type CODE and --no-type-change";
    } else if (mode_choices != 1) {
        error = "give exactly one of --one-document and --per-file";
    }
    // error arrives empty from main, so anything in it now comes from the checks above; only the
    // first missing pair is reported.
    if (!error.empty()) return std::nullopt;
    std::optional<MediaSelection> selection = parse_media_selection(rest, error);
    if (!selection) return std::nullopt;
    command.selection = std::move(*selection);
    return [command = std::move(command)](Vorirero& v) {
        // The stored request is copied on each run and gets its media ids only once the batch is
        // open.
        tollbeck::AssignRequest chosen = command.request;
        chosen.media_ids = resolve_media_selection(v, command.selection);
        require_done(v.assign_metadata(chosen).complete());
    };
}

// --direction may stand anywhere; a later one replaces an earlier one, and a --direction at the
// very end with no value after it is ignored.
std::optional<Action> parse_rotate(Args args, std::string& error) {
    std::vector<std::string> rest;
    std::optional<std::string> direction;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--direction") {
            rest.push_back(args[i]);
        } else if (i + 1 < args.size()) {
            direction = args[++i];
        }
    }
    if (!direction || (*direction != "cw" && *direction != "ccw")) {
        error = "--direction must be cw or ccw";
        return std::nullopt;
    }
    std::optional<MediaSelection> selection = parse_media_selection(rest, error);
    if (!selection) return std::nullopt;
    return media_command_action(std::move(*selection), *direction == "cw"
                                                           ? tollbeck::MediaCommand::rotate_cw
                                                           : tollbeck::MediaCommand::rotate_ccw);
}

// --dry-run: the plan only, with nothing renamed or registered.
bool take_dry_run(std::vector<std::string>& args) {
    // Removes every "--dry-run", so giving it twice counts as once.
    return std::erase(args, std::string("--dry-run")) > 0;
}

// A dry run touches nothing of the batch, its log included: the plan goes to the screen only.
bool is_dry_run(std::string_view command, Args args) {
    // Read from the raw arguments in main to choose how the batch is opened; for other commands
    // their own parsers have already refused --dry-run as an unexpected argument.
    return (command == "scan" || command == "rescan") &&
           std::find(args.begin(), args.end(), "--dry-run") != args.end();
}

void print_preview(Vorirero& v, const tollbeck::ScanPreview& preview) {
    for (const tollbeck::ScanPreview::Line& line : preview.lines) {
        v.log()(tollbeck::escape_control_characters(line.text), line.level);
    }
}

// A dry run logs the plan from preview_scan; otherwise the result of scan_batch decides between
// status 0 and 1.
std::optional<Action> parse_scan(Args given, std::string& error) {
    std::vector<std::string> args(given.begin(), given.end());
    if (take_dry_run(args)) {
        return no_arguments(args, error, [](Vorirero& v) { print_preview(v, v.preview_scan()); });
    }
    return no_arguments(args, error, [](Vorirero& v) { require_done(v.scan_batch()); });
}

std::optional<Action> parse_rescan(Args given, std::string& error) {
    std::vector<std::string> args(given.begin(), given.end());
    const bool dry_run = take_dry_run(args);
    // With two or more arguments left, the error names the second as unexpected.
    if (args.size() != 1) {
        error =
            args.empty() ? "missing ITEM_SET_ID" : fmt::format("unexpected argument '{}'", args[1]);
        return std::nullopt;
    }
    const std::optional<std::int64_t> id = whole_number(args[0]);
    if (!id) {
        error = fmt::format("ITEM_SET_ID must be a whole number, not '{}'", args[0]);
        return std::nullopt;
    }
    if (dry_run) {
        return [item_set_id = *id](Vorirero& v) {
            const std::optional<tollbeck::ScanPreview> preview = v.preview_rescan(item_set_id);
            // require_done throws before *preview is read, so a rescan preview of an unknown
            // folder ends with status 1 and prints nothing.
            require_done(preview.has_value());
            print_preview(v, *preview);
        };
    }
    return [item_set_id = *id](Vorirero& v) { require_done(v.rescan_folder(item_set_id)); };
}

// undo --folder ITEM_SET_ID | --all
std::optional<Action> parse_undo(Args args, std::string& error) {
    // Only these two exact shapes are taken; nullopt asks undo_renames for every folder.
    if (args.size() == 1 && args[0] == "--all") {
        return [](Vorirero& v) { require_done(v.undo_renames(std::nullopt).complete()); };
    }
    if (args.size() == 2 && args[0] == "--folder") {
        const std::optional<std::int64_t> id = whole_number(args[1]);
        if (!id) {
            error = fmt::format("ITEM_SET_ID must be a whole number, not '{}'", args[1]);
            return std::nullopt;
        }
        return [item_set_id = *id](Vorirero& v) {
            require_done(v.undo_renames(item_set_id).complete());
        };
    }
    error = "give --folder ITEM_SET_ID or --all";
    return std::nullopt;
}

// The chain of names of every file the name matches, oldest name first; a name that matches no
// file and no journalled name is refused.
void print_history(Vorirero& v, const std::string& name) {
    const std::vector<tollbeck::FileHistory> histories = v.file_histories(name);
    if (histories.empty()) {
        throw CommandRefused(fmt::format("No rename of '{}' in catalog/renames.csv.", name));
    }
    const auto log = [&v](std::string_view message) {
        v.log()(tollbeck::escape_control_characters(message), "info");
    };
    for (const tollbeck::FileHistory& history : histories) {
        // No steps and no gap: the file still has the name it was delivered under.
        if (history.steps.empty() && history.gap.empty()) {
            log(fmt::format("{}: delivered under this name", history.path));
            continue;
        }
        log(fmt::format("File {}:", history.path));
        const std::string& first =
            history.steps.empty() ? history.path : history.steps.front().record.old_path;
        log(history.gap.empty()
                ? fmt::format("Delivered as {}", first)
                : fmt::format("Earliest recorded name {} \u2014 {}", first, history.gap));
        for (const tollbeck::HistoryStep& step : history.steps) {
            const tollbeck::RenameRecord& r = step.record;
            // Steps taken outside the program carry no time or checksum and are told apart.
            if (step.outside) {
                log(fmt::format("  renamed outside the program (not journalled): {} -> {}",
                                r.old_path, r.new_path));
                continue;
            }
            // A missing time shows as "(time not recorded)", and the checksum is added only when
            // one was recorded.
            log(fmt::format("{} {}: {} -> {}{}", r.time.empty() ? "(time not recorded)" : r.time,
                            r.operation, r.old_path, r.new_path,
                            r.sha256.empty() ? "" : "  sha256 " + r.sha256));
        }
    }
}

// Writes a command's data (a listing, a JSON document) to standard output as one block.
void print_data(const std::string& text) {
    // Flushed at once so that the data block stays whole and is out before any later line.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Whether the command prints data on standard output, which its log lines must then leave to
// standard error so that a script can read the data alone.
bool prints_data(std::string_view command, Args args) {
    // list always prints data, status only with --json; the result decides where LineSink writes
    // the log lines.
    return command == "list" ||
           (command == "status" && std::find(args.begin(), args.end(), "--json") != args.end());
}

std::optional<Action> parse_status(Args args, std::string& error) {
    // --json must stand alone: "status --json x" falls to no_arguments, which refuses "--json" as
    // unexpected.
    if (args.size() == 1 && args[0] == "--json") {
        return [](Vorirero& v) { print_data(v.status_json()); };
    }
    return no_arguments(args, error, [](Vorirero& v) { v.log()(v.get_status_summary(), "info"); });
}

// list [--not-ready] [--folder ITEM_SET_ID] [--json]
std::optional<Action> parse_list(Args args, std::string& error) {
    // Options may come in any order; --folder is checked as a number here and checked against the
    // batch only once it is open.
    tollbeck::ListFilter filter;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--not-ready") {
            filter.not_ready_only = true;
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--folder") {
            if (i + 1 >= args.size()) {
                error = "--folder needs a value";
                return std::nullopt;
            }
            filter.item_set_id = whole_number(args[++i]);
            if (!filter.item_set_id) {
                error = fmt::format("ITEM_SET_ID must be a whole number, not '{}'", args[i]);
                return std::nullopt;
            }
        } else {
            error = fmt::format("unexpected argument '{}'", args[i]);
            return std::nullopt;
        }
    }
    return [filter, json](Vorirero& v) {
        // An unknown folder is refused before anything is printed, so standard output stays empty
        // for a script.
        if (filter.item_set_id && !v.get_folder(*filter.item_set_id)) {
            throw CommandRefused(
                fmt::format("No folder with item set {} in this batch.", *filter.item_set_id));
        }
        print_data(json ? v.list_json(filter) : v.list_text(filter));
    };
}

const std::vector<Command>& commands() {
    // Built once on first use; its order is the order of the help text and of the lookup in main.
    static const std::vector<Command> table{
        {"open", "open", "open the batch (initialise it on first use) and do nothing more",
         [](Args args, std::string& error) { return no_arguments(args, error, [](Vorirero&) {}); }},
        {"status", "status [--json]",
         "write the batch status report; --json: print it as JSON (see README)", parse_status},
        {"list", "list [FILTERS] [--json]",
         "print one line per media file: id, folder, name, ready, notes, actions", parse_list},
        {"purge", "purge", "empty the validation and screening caches",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { v.purge_caches(); });
         }},
        {"scan", "scan [--dry-run]",
         "scan the whole batch: number, validate and rename folders and files", parse_scan},
        {"rescan", "rescan ITEM_SET_ID [--dry-run]",
         "rebuild the documents and files of one folder", parse_rescan},
        {"export", "export", "write the catalog CSV files of a ready batch into catalog/",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { require_done(v.export_csv()); });
         }},
        {"verify", "verify", "check every file of catalog/manifest-sha256.txt against its checksum",
         [](Args args, std::string& error) {
             return no_arguments(args, error,
                                 [](Vorirero& v) { require_done(v.verify_manifest()); });
         }},
        {"history", "history NAME",
         "the names a file (a file name or a path in the batch) has had, from catalog/renames.csv",
         [](Args args, std::string& error) -> std::optional<Action> {
             if (args.size() != 1) {
                 error = args.empty() ? "missing NAME"
                                      : fmt::format("unexpected argument '{}'", args[1]);
                 return std::nullopt;
             }
             // The name is copied into the action, which runs only after the batch is open.
             return [name = args[0]](Vorirero& v) { print_history(v, name); };
         }},
        {"undo", "undo (--folder ITEM_SET_ID | --all)",
         "give the files and folders back the names they had before the renames of "
         "catalog/renames.csv",
         parse_undo},
        {"report", "report", "write catalog/report.html for the staff who delivered the batch",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { v.save_report(); });
         }},
        {"repair", "repair SELECTION", "repair the selected files by their recorded repair codes",
         [](Args args, std::string& error) -> std::optional<Action> {
             std::optional<MediaSelection> selection = parse_media_selection(args, error);
             if (!selection) return std::nullopt;
             return media_command_action(std::move(*selection), tollbeck::MediaCommand::repair);
         }},
        {"reject", "reject SELECTION", "move the selected files flagged Reject to rejects/",
         [](Args args, std::string& error) -> std::optional<Action> {
             std::optional<MediaSelection> selection = parse_media_selection(args, error);
             if (!selection) return std::nullopt;
             return media_command_action(std::move(*selection), tollbeck::MediaCommand::reject);
         }},
        {"assign", "assign SELECTION OPTIONS",
         "give the selected files a place and a document type (see below)", parse_assign},
        {"rotate", "rotate --direction cw|ccw SELECTION", "turn the selected JPEG and TIFF files",
         parse_rotate},
    };
    return table;
}

std::string usage_text() {
    std::string text =
        "Usage: tollbeck-batch [--catalog URL] BATCH_FOLDER COMMAND [ARGS...]\n"
        "       tollbeck-batch --help | --version\n"
        "\n"
        "Opens the batch folder BATCH_FOLDER (QRB<YYMMDD>[letter]-<name>, holding 'media')\n"
        "and runs one command on it. Log lines go to standard output and, once the batch\n"
        "is open, to catalog/batch.log.\n"
        "\n"
        "Commands:\n";
    // The descriptions start two columns after the longest synopsis, so none runs into its
    // description.
    std::size_t width = 0;
    // Two passes: the width of the longest synopsis first, then each synopsis left-aligned in a
    // field that wide, so with a width of 35 "open" gets 31 spaces of padding before the two fixed
    // ones.
    for (const Command& command : commands()) width = std::max(width, command.synopsis.size());
    for (const Command& command : commands()) {
        text += fmt::format("  {:<{}}  {}\n", command.synopsis, width, command.description);
    }
    text += fmt::format(
        "\nSELECTION is {}: media ids, or file names within the folder of that item set.\n",
        SELECTION_SYNOPSIS);
    text +=
        "  (--files takes every name up to the next '--' option)\n"
        "list FILTERS: --not-ready (only files not ready), --folder ITEM_SET_ID.\n"
        "assign OPTIONS, one of each pair:\n"
        "  --place PLACE_ID     or  --no-place-change\n"
        "  --type CODE (VE...)  or  --no-type-change\n"
        "  --one-document       or  --per-file\n"
        "A malformed or out-of-range number and an unknown type code are usage errors;\n"
        "an id or file name that the batch does not hold is refused in the log (status 1).\n"
        "\n"
        "--catalog URL (or --catalog=URL), before or after the command: the catalog API to\n"
        "ask, ahead of TOLLBECK_CATALOG_API_URL and of catalog_api_url in\n"
        "~/.config/Tollbeck/Tollbeck.conf.\n"
        "\n"
        "list and status --json print their data alone on standard output (the log lines go\n"
        "to standard error); a script learns whether the batch is ready from\n"
        "'status --json' (.batch.ready), not from the exit status.\n"
        "\n"
        "Exit status: 0 only when the command did all it was asked (selected files that\n"
        "do not qualify are skipped, not failed); 1 when any selected file failed, the\n"
        "command was refused (an export of a batch that is not ready, a rescan of an\n"
        "unknown folder, an assignment or selection the batch does not allow), a rename\n"
        "or a record write failed (a scan that ran to its end with the batch not ready\n"
        "is 0), the batch could not be opened, or an error stopped the command; 2 for a\n"
        "usage error; 130 when SIGINT or SIGTERM stopped it after the file in hand.\n";
    return text;
}

// One line: the reason, and where the rest is told.
int usage_error(std::string_view reason) {
    // The reason may hold the user's own argument, so it is escaped to keep the message on one
    // line of standard error.
    const std::string line = fmt::format("tollbeck-batch: {}. Try 'tollbeck-batch --help'.\n",
                                         tollbeck::escape_control_characters(reason));
    std::fwrite(line.data(), 1, line.size(), stderr);
    return EXIT_USAGE;
}

// The batch folder as an absolute path ending in the folder's own name: "." or "../x/" name the
// folder only through the working directory, and the batch name is read from the last component.
std::filesystem::path batch_folder_path(const std::string& argument) {
    // When absolute fails the argument is kept as given. Otherwise, with a working directory of
    // /w, "." becomes "/w/." and then "/w/", whose empty file name makes parent_path give "/w";
    // "/" has no relative path and is kept.
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(argument, error);
    if (error) return argument;
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The progress of a long operation as one line on standard error, redrawn in place, when
// standard error is a terminal; otherwise nothing at all. Redrawn at most ten times a second.
class ProgressLine {
public:
    // Whether standard error is a terminal is asked once, when the object is made.
    ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

    void operator()(const tollbeck::ProgressReport& report) {
        if (!terminal_) return;
        const auto now = std::chrono::steady_clock::now();
        // A report with done at or past total, a total of 0 included, erases the line instead of
        // drawing it.
        const bool last = report.done >= report.total;
        if (last) {
            clear();
            return;
        }
        // The first draw is immediate, since drawn_ starts false; later draws wait at least 100
        // ms.
        if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
        // "\r" goes back to the start of the line and "\x1b[K" erases what is left of it, so a
        // shorter text leaves no tail of the one before.
        const std::string text = "\r" + tollbeck::progress_text(report) + "\x1b[K";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        drawn_ = true;
        last_draw_ = now;
    }
    // Takes the line away, so that a log line prints on a line of its own.
    void clear() {
        // With nothing drawn there is nothing to erase, so a stream that is not a terminal is
        // never written to.
        if (!drawn_) return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

// Prints each line at once and files it in the batch log when one is set.
class LineSink {
public:
    // The ProgressLine is shared with the progress callback in run, so each log line first erases
    // the progress line.
    explicit LineSink(std::shared_ptr<ProgressLine> progress) : progress_(std::move(progress)) {}

    void operator()(std::string_view message, std::string_view level) const {
        progress_->clear();
        const std::string line =
            tollbeck::format_log_line(tollbeck::local_time_of_day_text(), level, message);
        // When the command prints data, its log lines go to standard error.
        std::FILE* const out = data_on_stdout_ ? stderr : stdout;
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
        // A log that cannot be written must not stop the command; the line is on screen.
        if (log_path_) (void)tollbeck::append_log_line(*log_path_, line);
    }
    // Set by run only once the batch is open, and never for a dry run.
    void set_log_path(std::filesystem::path path) { log_path_ = std::move(path); }
    // Standard output is the command's data; the lines go to standard error.
    void set_data_on_stdout(bool data) { data_on_stdout_ = data; }
    [[nodiscard]] const std::optional<std::filesystem::path>& log_path() const { return log_path_; }

private:
    std::shared_ptr<ProgressLine> progress_;
    std::optional<std::filesystem::path> log_path_;
    bool data_on_stdout_ = false;
};

// The handler only records the stop request; the running operation checks it after the file in
// hand.
extern "C" void on_stop_signal(int /*signal*/) { tollbeck::request_stop(); }

// SIGINT and SIGTERM ask the operation to stop once the file in hand is done; a second signal
// asks nothing more.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupts instead of having them fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

// The files the operation had done when it stopped, from its last progress report.
int stopped(const LineSink& sink, const tollbeck::ProgressReport& last) {
    // Reports done and total from the last progress report; when no report came, both are those of
    // a default-built ProgressReport.
    sink(tollbeck::stopped_message(last.done, last.total), "warning");
    return EXIT_STOPPED;
}

int run(const std::filesystem::path& batch_folder, const Action& action,
        const tollbeck::CatalogSettings& catalog, unsigned screening_threads, bool data_on_stdout,
        bool dry_run) {
    // Made outside the try block because the catch blocks still need them after the Vorirero
    // inside it is gone.
    auto progress = std::make_shared<ProgressLine>();
    auto sink = std::make_shared<LineSink>(progress);
    sink->set_data_on_stdout(data_on_stdout);
    auto last_report = std::make_shared<tollbeck::ProgressReport>();
    try {
        Vorirero vorirero(
            batch_folder, [sink](std::string_view m, std::string_view l) { (*sink)(m, l); },
            catalog);
        vorirero.set_screening_threads(screening_threads);
        vorirero.set_progress([progress, last_report](const tollbeck::ProgressReport& report) {
            *last_report = report;
            (*progress)(report);
        });
        // Installed only now, so a signal while the arguments or the settings file are read still
        // ends the process at once.
        install_stop_handlers();
        // A dry run opens the batch for preview only, and the log path stays unset, so batch.log
        // is never written.
        if (dry_run) {
            vorirero.open_for_preview();
        } else {
            vorirero.load_or_initialize();
        }
        if (!vorirero.is_open()) return EXIT_FAILED;
        // Lines logged while the batch opens reach the screen only; from here on they are also
        // appended to batch.log.
        if (!dry_run) sink->set_log_path(vorirero.catalog_path() / "batch.log");
        action(vorirero);
        // A stop requested while the action ran gives 130 and a warning even when the action
        // returned normally.
        const int status = tollbeck::stop_requested() ? stopped(*sink, *last_report) : EXIT_DONE;
        vorirero.close();
        return status;
    } catch (const CommandIncomplete&) {
        // A command cut short by a stop counts as stopped (130), not as failed.
        if (tollbeck::stop_requested()) return stopped(*sink, *last_report);
        return EXIT_FAILED;
    } catch (const CommandRefused& refused) {
        (*sink)(tollbeck::escape_control_characters(refused.what()), "error");
        return EXIT_FAILED;
    } catch (const std::exception& error) {
        // A path in the error's text may hold any byte; the error is one line like every other.
        const std::string text = fmt::format("ERROR: {}: {}", tollbeck::exception_type_name(error),
                                             tollbeck::escape_control_characters(error.what()));
        // Written to standard error whatever the data setting, and filed in batch.log by hand in
        // the sink's line format.
        progress->clear();
        std::fprintf(stderr, "%s\n", text.c_str());
        if (sink->log_path()) {
            (void)tollbeck::append_log_line(
                *sink->log_path(),
                tollbeck::format_log_line(tollbeck::local_time_of_day_text(), "error", text));
        }
        return EXIT_FAILED;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> catalog_option;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // --help and --version count only until the batch folder and the command are known;
        // "tollbeck-batch X scan --help" hands "--help" to scan, which refuses it.
        if (positional.size() < 2 && (arg == "--help" || arg == "-h")) {
            std::fputs(usage_text().c_str(), stdout);
            return EXIT_DONE;
        }
        if (positional.size() < 2 && arg == "--version") {
            std::printf("%s\n", tollbeck::version_line("tollbeck-batch").c_str());
            return EXIT_DONE;
        }
        // No command takes an argument of this name, so it is the catalog wherever it stands.
        if (arg == "--catalog") {
            // A --catalog at the very end, with no URL after it, is a usage error.
            if (i + 1 == argc) return usage_error("--catalog needs a URL");
            catalog_option = argv[++i];
            continue;
        }
        if (arg.starts_with("--catalog=")) {
            catalog_option = std::string(arg.substr(std::string_view("--catalog=").size()));
            continue;
        }
        // A dash argument is an unknown option only before the batch folder; after it, such
        // arguments go to the command's own parser.
        if (positional.empty() && arg.starts_with("-")) {
            return usage_error(fmt::format("unknown option '{}'", arg));
        }
        positional.emplace_back(arg);
    }
    if (positional.empty()) return usage_error("missing BATCH_FOLDER");
    if (positional.size() < 2) return usage_error("missing COMMAND");

    const std::string& name = positional[1];
    for (const Command& command : commands()) {
        if (command.name != name) continue;
        std::string error;
        // The command's arguments, with every --catalog option already taken out.
        const Args args = Args(positional).subspan(2);
        const std::optional<Action> action = command.parse(args, error);
        // The error is prefixed with the command, e.g. "rotate: --direction must be cw or ccw".
        if (!action) return usage_error(fmt::format("{}: {}", name, error));
        // The settings file is read only after the arguments parsed, so a usage error never reads
        // it.
        const tollbeck::SettingsValues settings =
            tollbeck::read_settings_file(tollbeck::settings_file_path());
        return run(batch_folder_path(positional[0]), *action,
                   tollbeck::resolve_catalog_settings(settings, catalog_option),
                   tollbeck::resolve_screening_threads(settings), prints_data(name, args),
                   is_dry_run(name, args));
    }
    return usage_error(fmt::format("unknown command '{}'", name));
}
