// fake-catalog: serves catalog resources from JSON files on a loopback port, so that the program
// and its command-line tools can be tried without the real catalog:
//   build/bin/fake-catalog --port 8080 tests/data/catalog/place_196223.json
//   TOLLBECK_CATALOG_API_URL=http://127.0.0.1:8080/api build/bin/tollbeck-lookup place 196223
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fake_catalog/fake_catalog.h"

namespace {

constexpr const char* USAGE =
    "Usage: fake-catalog [options] PATH...\n"
    "Serves the catalog resources in PATH (JSON files, or folders of them) at\n"
    "http://127.0.0.1:PORT/api until interrupted.\n"
    "  --port N              listen on port N (default: a free port)\n"
    "  --status ID=CODE      answer requests for ID with HTTP status CODE\n"
    "  --not-json ID         answer requests for ID with an HTML page\n"
    "  --count ID=TEXT       send TEXT as the total for ID (empty: no total header)\n"
    "  --delay ID=MS         answer requests for ID after MS milliseconds\n"
    "  --drip ID=MS          answer requests for ID with a body of one byte every MS ms\n"
    "  --oversized ID=BYTES  answer requests for ID with a JSON body of BYTES bytes\n"
    "  --count-header NAME   spell the total header NAME\n";

// The whole text must parse; for an unsigned Int a leading '-' fails, which is how --oversized
// rejects negative sizes.
template <class Int>
std::optional<Int> to_int(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "ID=VALUE" split at the first '='; the id must be a whole number.
std::optional<std::pair<std::int64_t, std::string>> id_and_value(std::string_view text) {
    // The text is split at the first '=' only, so the value may itself contain '=': --count 5=a=b
    // sends "a=b" for id 5.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto id = to_int<std::int64_t>(text.substr(0, eq));
    if (!id) return std::nullopt;
    return std::pair{*id, std::string(text.substr(eq + 1))};
}

// Bad usage exits with status 2, set apart from status 1 for failures while loading, binding or
// serving.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "fake-catalog: %s\n%s", message.c_str(), USAGE);
    return 2;
}

}  // namespace

// Faults and the header name are set on the catalog while options are parsed, but paths are loaded
// only afterwards, so options and paths may be given in any order.
int main(int argc, char** argv) {
    using tollbeck::fake_catalog::FakeCatalog;
    FakeCatalog catalog;
    int port = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // Any argument not starting with "--" is a path, so a single-dash word other than -h is
        // taken as a path too.
        if (!arg.starts_with("--")) {
            paths.emplace_back(arg);
            continue;
        }
        // Every other double-dash option consumes the next argument as its value, even when that
        // argument looks like an option.
        if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            const auto number = to_int<int>(value);
            // 0 is allowed and means the system picks a free port.
            if (!number || *number < 0 || *number > 65535) return usage_error("bad port");
            port = *number;
        } else if (arg == "--not-json") {
            const auto id = to_int<std::int64_t>(value);
            if (!id) return usage_error("bad id for --not-json");
            catalog.send_not_json(*id);
        } else if (arg == "--count-header") {
            catalog.set_count_header_name(std::string(value));
        } else if (arg == "--oversized") {
            const auto pair = id_and_value(value);
            const auto bytes = pair ? to_int<std::uint64_t>(pair->second) : std::nullopt;
            if (!bytes) return usage_error("--oversized needs ID=BYTES");
            catalog.send_oversized(pair->first, *bytes);
        } else if (arg == "--status" || arg == "--count" || arg == "--delay" || arg == "--drip") {
            const auto pair = id_and_value(value);
            if (!pair) return usage_error(std::string(arg) + " needs ID=VALUE");
            const auto& [id, text] = *pair;
            if (arg == "--count") {
                // An empty text is stored as nullopt, which answer() treats as leaving the count
                // header out.
                catalog.send_count_text(
                    id, text.empty() ? std::nullopt : std::optional<std::string>(text));
            } else if (const auto number = to_int<int>(text); !number || *number < 0) {
                return usage_error(std::string(arg) + " needs a whole number");
            } else if (arg == "--status") {
                catalog.fail_with_status(id, *number);
            } else if (arg == "--drip") {
                // 0 is raised to 1 ms, because answer() drips only when the interval is above
                // zero.
                catalog.drip(id, std::chrono::milliseconds(std::max(*number, 1)));
            } else {
                catalog.delay(id, std::chrono::milliseconds(*number));
            }
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    if (paths.empty()) return usage_error("no resources given");

    // Errors from loading and binding arrive here as std::runtime_error; serve() then blocks until
    // the process is interrupted.
    try {
        for (const std::string& path : paths) catalog.load(path);
        const int bound = catalog.bind_loopback(port);
        std::printf("Catalog API at http://127.0.0.1:%d/api\n", bound);
        for (const auto& resource : catalog.resources()) {
            std::printf(
                "  /api/%s?id=%lld  template %s  (%s)\n", resource.endpoint.c_str(),
                static_cast<long long>(resource.id),
                resource.template_id ? std::to_string(*resource.template_id).c_str() : "none",
                resource.origin.c_str());
        }
        // Flushed so that a parent reading through a pipe sees the port line before serve()
        // blocks.
        std::fflush(stdout);
        catalog.serve();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-catalog: %s\n", e.what());
        return 1;
    }
    return 0;
}
