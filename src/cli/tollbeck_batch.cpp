// tollbeck-batch: drives one batch folder without the window. Every log line goes to standard
// output as it is logged and, once the batch is open, to catalog/batch.log in the same form.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/constants.h"
#include "core/log_line.h"
#include "core/vorirero.h"

namespace {

using tollbeck::Vorirero;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

using Args = std::span<const std::string>;
using Action = std::function<void(Vorirero&)>;

// Set by an action whose work was refused or failed, for the exit status.
bool command_failed = false;

struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view description;
    // Checks the command's own arguments before anything is opened; an empty result is a usage
    // error, with the reason in `error`.
    std::function<std::optional<Action>(Args, std::string& error)> parse;
};

std::optional<Action> no_arguments(Args args, std::string& error, Action action) {
    if (!args.empty()) {
        error = fmt::format("unexpected argument '{}'", args.front());
        return std::nullopt;
    }
    return action;
}

// Digits only, as item set identifiers are written in folder names.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || ec != std::errc() ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Which media files a command acts on: media ids (--ids 3,5,9), or file names within the folder
// of one item set (--folder ITEM_SET_ID --files NAME...). Ids are kept in the order given, each
// once.
struct Selection {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> folder;
    std::vector<std::string> files;
};

// Takes the selection options out of `args`; the other arguments are left in `rest` in order.
// --files takes every following argument up to the next one that starts with "--".
std::optional<Selection> parse_selection(Args args, std::vector<std::string>& rest,
                                         std::string& error) {
    Selection selection;
    bool have_ids = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--ids" && has_value && !have_ids) {
            have_ids = true;
            std::string_view list = args[++i];
            while (true) {
                const std::size_t comma = list.find(',');
                const std::string_view piece = list.substr(0, comma);
                const std::optional<std::int64_t> id = whole_number(piece);
                if (!id) {
                    error = fmt::format("--ids takes media ids such as 3,5,9, not '{}'", args[i]);
                    return std::nullopt;
                }
                if (std::find(selection.ids.begin(), selection.ids.end(), *id) ==
                    selection.ids.end()) {
                    selection.ids.push_back(*id);
                }
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        } else if (arg == "--folder" && has_value && !selection.folder) {
            selection.folder = whole_number(args[++i]);
            if (!selection.folder) {
                error = fmt::format("--folder takes an item set id, not '{}'", args[i]);
                return std::nullopt;
            }
        } else if (arg == "--files") {
            while (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
                selection.files.push_back(args[++i]);
            }
        } else if (arg == "--ids" || arg == "--folder") {
            error = has_value ? fmt::format("{} given twice", arg)
                              : fmt::format("{} needs a value", arg);
            return std::nullopt;
        } else {
            rest.push_back(arg);
        }
    }
    if (have_ids == (selection.folder || !selection.files.empty())) {
        error = "choose files either with --ids or with --folder and --files";
        return std::nullopt;
    }
    if (!have_ids && (!selection.folder || selection.files.empty())) {
        error = "--folder and --files go together, with at least one file name";
        return std::nullopt;
    }
    return selection;
}

// The media ids of the selection in the open batch; an unknown id, folder or file name is logged
// and gives no result.
std::optional<std::vector<std::int64_t>> resolve_selection(Vorirero& v,
                                                           const Selection& selection) {
    if (!selection.folder) {
        for (const std::int64_t id : selection.ids) {
            if (!v.get_media(id)) {
                v.log()(fmt::format("No media file with id {} in this batch.", id), "error");
                return std::nullopt;
            }
        }
        return selection.ids;
    }
    if (!v.get_folder(*selection.folder)) {
        v.log()(fmt::format("No folder of item set {} in this batch.", *selection.folder), "error");
        return std::nullopt;
    }
    const std::vector<tollbeck::MediaWithDoc> media = v.get_media_for_folder(*selection.folder);
    std::vector<std::int64_t> ids;
    for (const std::string& name : selection.files) {
        const auto row = std::find_if(media.begin(), media.end(),
                                      [&](const auto& m) { return m.filename == name; });
        if (row == media.end() || !row->media_id) {
            v.log()(fmt::format("No file named '{}' in the folder of item set {}.", name,
                                *selection.folder),
                    "error");
            return std::nullopt;
        }
        if (std::find(ids.begin(), ids.end(), *row->media_id) == ids.end()) {
            ids.push_back(*row->media_id);
        }
    }
    return ids;
}

struct AssignRequest {
    Selection selection;
    std::optional<std::int64_t> place_id;
    std::optional<std::string> doc_type_code;
    bool is_multi_page = false;
};

// One of two exclusive options, or a value option against its "no change" option.
std::optional<AssignRequest> parse_assign(Args args, std::string& error) {
    std::vector<std::string> rest;
    std::optional<Selection> selection = parse_selection(args, rest, error);
    if (!selection) return std::nullopt;
    AssignRequest request;
    request.selection = std::move(*selection);
    int place_choices = 0;
    int type_choices = 0;
    int mode_choices = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        const bool has_value = i + 1 < rest.size();
        if (arg == "--place" && has_value) {
            ++place_choices;
            request.place_id = whole_number(rest[++i]);
            if (!request.place_id) {
                error = fmt::format("--place takes a catalog place item id, not '{}'", rest[i]);
                return std::nullopt;
            }
        } else if (arg == "--no-place-change") {
            ++place_choices;
        } else if (arg == "--type" && has_value) {
            ++type_choices;
            std::string code = rest[++i];
            for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (tollbeck::doc_type_description(code).empty()) {
                error = fmt::format("unknown document type '{}'", rest[i]);
                return std::nullopt;
            }
            request.doc_type_code = std::move(code);
        } else if (arg == "--no-type-change") {
            ++type_choices;
        } else if (arg == "--one-document" || arg == "--per-file") {
            ++mode_choices;
            request.is_multi_page = arg == "--one-document";
        } else {
            error = arg == "--place" || arg == "--type"
                        ? fmt::format("{} needs a value", arg)
                        : fmt::format("unexpected argument '{}'", arg);
            return std::nullopt;
        }
    }
    if (place_choices != 1) {
        error = "give exactly one of --place ID and --no-place-change";
    } else if (type_choices != 1) {
        error = "give exactly one of --type CODE and --no-type-change";
    } else if (mode_choices != 1) {
        error = "give exactly one of --one-document and --per-file";
    }
    if (!error.empty()) return std::nullopt;
    return request;
}

// The window's Assign Metadata command: place check, assignment, then a rescan of the folder so
// that the files are read back under their new names.
void run_assign(Vorirero& v, const AssignRequest& request) {
    const auto log = [&v](std::string_view message, std::string_view level) {
        v.log()(message, level);
    };
    const std::optional<std::vector<std::int64_t>> ids = resolve_selection(v, request.selection);
    if (!ids) {
        command_failed = true;
        return;
    }
    const std::optional<std::int64_t> item_set_id = v.get_media(ids->front())->item_set_id;
    for (const std::int64_t id : *ids) {
        if (v.get_media(id)->item_set_id != item_set_id) {
            log("The selected files lie in more than one folder; assign one folder at a time.",
                "error");
            command_failed = true;
            return;
        }
    }
    // The window offers no one-document choice for such a selection.
    if (request.is_multi_page && ids->size() > 1 && !v.pdf_media_ids(*ids).empty()) {
        log(tollbeck::PDF_SOLE_MEDIA_NOTE, "error");
        command_failed = true;
        return;
    }
    if (request.place_id) {
        const auto [status, place_item] = v.validate_place(*request.place_id);
        if (status.find("Valid") == std::string::npos) {
            log(fmt::format("Place validation failed: {}", status), "error");
            command_failed = true;
            return;
        }
        log(fmt::format("Place validated: {} (ID {})", place_item, *request.place_id), "success");
    }
    if (!v.assign_media_to_doc(*ids, request.place_id, request.doc_type_code,
                               request.is_multi_page)) {
        log("Metadata assignment failed.", "error");
        command_failed = true;
        return;
    }
    log("Metadata assigned and files renamed.", "success");
    if (item_set_id) {
        log("Re-scanning folder\u2026", "info");
        v.rescan_folder(*item_set_id);
    }
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {"open", "open", "open the batch (initialise it on first use) and do nothing more",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero&) {});
         }},
        {"status", "status", "write the batch status report",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) {
                 v.log()(v.get_status_summary(), "info");
             });
         }},
        {"purge", "purge", "empty the validation and screening caches",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { v.purge_caches(); });
         }},
        {"scan", "scan", "scan the whole batch: number, validate and rename folders and files",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { v.scan_batch(); });
         }},
        {"rescan", "rescan ITEM_SET_ID", "rebuild the documents and files of one folder",
         [](Args args, std::string& error) -> std::optional<Action> {
             if (args.size() != 1) {
                 error = args.empty() ? "missing ITEM_SET_ID"
                                      : fmt::format("unexpected argument '{}'", args[1]);
                 return std::nullopt;
             }
             const std::optional<std::int64_t> id = whole_number(args[0]);
             if (!id) {
                 error = fmt::format("ITEM_SET_ID must be a whole number, not '{}'", args[0]);
                 return std::nullopt;
             }
             return [item_set_id = *id](Vorirero& v) { v.rescan_folder(item_set_id); };
         }},
        {"assign", "assign SELECTION OPTIONS",
         "give files a place and a document type, rename them and rescan",
         [](Args args, std::string& error) -> std::optional<Action> {
             std::optional<AssignRequest> request = parse_assign(args, error);
             if (!request) return std::nullopt;
             return [request = std::move(*request)](Vorirero& v) { run_assign(v, request); };
         }},
        {"export", "export", "write the catalog CSV files of a ready batch into catalog/",
         [](Args args, std::string& error) {
             return no_arguments(args, error, [](Vorirero& v) { v.export_csv(); });
         }},
    };
    return table;
}

std::string usage_text() {
    std::string text =
        "Usage: tollbeck-batch [--help] BATCH_FOLDER COMMAND [ARGS...]\n"
        "\n"
        "Opens the batch folder BATCH_FOLDER (QRB<YYMMDD>[letter]-<name>, holding 'media')\n"
        "and runs one command on it. Log lines go to standard output and, once the batch\n"
        "is open, to catalog/batch.log.\n"
        "\n"
        "Commands:\n";
    for (const Command& command : commands()) {
        text += fmt::format("  {:<28}{}\n", command.synopsis, command.description);
    }
    text +=
        "\n"
        "SELECTION: --ids ID[,ID...]  or  --folder ITEM_SET_ID --files NAME...\n"
        "  (--files takes every name up to the next '--' option)\n"
        "assign OPTIONS, one of each pair:\n"
        "  --place PLACE_ID     or  --no-place-change\n"
        "  --type CODE (VE...)  or  --no-type-change\n"
        "  --one-document       or  --per-file\n"
        "A malformed or out-of-range number and an unknown type code are usage errors;\n"
        "an id or file name that the batch does not hold is refused in the log (status 1).\n"
        "\n"
        "Exit status: 0 when the command ran to its end, 1 when the batch could not be\n"
        "opened or an error stopped or refused the command, 2 for a usage error.\n";
    return text;
}

int usage_error(std::string_view reason) {
    std::fprintf(stderr, "tollbeck-batch: %.*s\n\n%s", static_cast<int>(reason.size()),
                 reason.data(), usage_text().c_str());
    return EXIT_USAGE;
}

// Prints each line at once and files it in the batch log when one is set.
class LineSink {
public:
    void operator()(std::string_view message, std::string_view level) const {
        const std::string line =
            tollbeck::format_log_line(tollbeck::local_time_of_day_text(), level, message);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        // A log that cannot be written must not stop the command; the line is on screen.
        if (log_path_) (void)tollbeck::append_log_line(*log_path_, line);
    }
    void set_log_path(std::filesystem::path path) { log_path_ = std::move(path); }
    [[nodiscard]] const std::optional<std::filesystem::path>& log_path() const {
        return log_path_;
    }

private:
    std::optional<std::filesystem::path> log_path_;
};

int run(const std::filesystem::path& batch_folder, const Action& action) {
    auto sink = std::make_shared<LineSink>();
    try {
        Vorirero vorirero(batch_folder,
                          [sink](std::string_view m, std::string_view l) { (*sink)(m, l); });
        vorirero.load_or_initialize();
        if (!vorirero.is_open()) return EXIT_FAILED;
        sink->set_log_path(vorirero.catalog_path() / "batch.log");
        action(vorirero);
        vorirero.close();
        return command_failed ? EXIT_FAILED : EXIT_DONE;
    } catch (const std::exception& error) {
        const std::string text = fmt::format("ERROR: {}: {}", tollbeck::exception_type_name(error),
                                             error.what());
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
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (positional.size() < 2 && (arg == "--help" || arg == "-h")) {
            std::fputs(usage_text().c_str(), stdout);
            return EXIT_DONE;
        }
        positional.emplace_back(arg);
    }
    if (positional.empty()) return usage_error("missing BATCH_FOLDER");
    if (positional.size() < 2) return usage_error("missing COMMAND");

    const std::string& name = positional[1];
    for (const Command& command : commands()) {
        if (command.name != name) continue;
        std::string error;
        const std::optional<Action> action =
            command.parse(Args(positional).subspan(2), error);
        if (!action) return usage_error(fmt::format("{}: {}", name, error));
        return run(positional[0], *action);
    }
    return usage_error(fmt::format("unknown command '{}'", name));
}
