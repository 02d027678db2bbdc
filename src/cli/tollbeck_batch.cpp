// tollbeck-batch: drives one batch folder without the window. Every log line goes to standard
// output as it is logged and, once the batch is open, to catalog/batch.log in the same form.
#include <fmt/format.h>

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
#include "core/log_line.h"
#include "core/vorirero.h"

namespace {

using tollbeck::Vorirero;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

using Args = std::span<const std::string>;
using Action = std::function<void(Vorirero&)>;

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
        "Exit status: 0 when the command ran to its end, 1 when the batch could not be\n"
        "opened or an error stopped the command, 2 for a usage error.\n";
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
        return EXIT_DONE;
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
