// tollbeck-lookup: looks one identifier up in the catalog and prints what the catalog says.
// Exit status 0 after any lookup, whatever its outcome; 1 for a usage error.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ascii.h"
#include "core/catalog/catalog_settings.h"
#include "core/catalog/validator.h"
#include "core/constants.h"
#include "core/log_line.h"
#include "core/services/validation.h"
#include "core/version.h"

namespace {

constexpr std::string_view COMMAND = "tollbeck-lookup";

void print_usage() {
    fmt::print(
        "Usage: {0} [--catalog URL] <resource_type> <id>\n"
        "       {0} --version\n"
        "       resource_type: place | folder | doc\n"
        "Example: {0} place 196223\n",
        COMMAND);
}

// A decimal whole number with an optional sign; anything else, including a number beyond the
// 64-bit range, is refused.
std::optional<std::int64_t> parse_id(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The shortest text that reads back as the same double.
std::optional<std::string> coordinate_text(std::optional<double> value) {
    if (!value) return std::nullopt;
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *value);
    return std::string(buffer.data(), result.ptr);
}

void print_place(const tollbeck::PlaceProps& props) {
    const std::array<std::optional<std::string>, tollbeck::PLACE_PROP_KEYS.size()> values{
        props.place_item,   props.place_name,           props.place_type,           props.house_num,
        props.street_name,  props.street_sort,          props.neighborhood,         props.vmt_dist,
        props.item_set_ids, coordinate_text(props.lat), coordinate_text(props.lon),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Catalog text may hold any character; on a terminal a control character would act.
        fmt::print("  {:<16}: {}\n", tollbeck::PLACE_PROP_KEYS[i],
                   tollbeck::escape_control_characters(values[i] ? *values[i] : "None"));
    }
}

int run(tollbeck::QUARNValidator& client, int argc, char** argv) {
    if (argc != 3) {
        print_usage();
        return 1;
    }
    const std::string kind = tollbeck::ascii_lower(argv[1]);
    const auto id = parse_id(argv[2]);
    if (!id) {
        fmt::print("ERROR: id must be an integer, got '{}'\n",
                   tollbeck::escape_control_characters(argv[2]));
        print_usage();
        return 1;
    }

    if (kind == "place") {
        const auto [status, props] = client.validate_place(*id);
        fmt::print("Status: {}\n", tollbeck::escape_control_characters(status));
        if (status != "Valid QUARN place") {
        } else if (props == tollbeck::PlaceProps{}) {
            // The catalog knows the place but a scan cannot use it: say what the scan will say.
            fmt::print("  hint: no properties \u2014 a scan refuses this place: \"{}\"\n",
                       tollbeck::place_failure_note(*id, tollbeck::no_properties_status(*id)));
        } else {
            print_place(props);
        }
    } else if (kind == "folder" || kind == "doc") {
        const auto [status, title] =
            kind == "folder" ? client.validate_folder(*id) : client.validate_resource(kind, *id);
        fmt::print("Status: {}\n  title: {}\n", tollbeck::escape_control_characters(status),
                   tollbeck::escape_control_characters(title));
    } else {
        fmt::print("ERROR: unknown resource type '{}'\n",
                   tollbeck::escape_control_characters(kind));
        print_usage();
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        fmt::print("{}\n", tollbeck::version_line(COMMAND));
        return 0;
    }
    // --catalog URL before the other arguments outranks the environment and the settings file.
    std::optional<std::string> catalog_option;
    if (argc >= 2 && std::string_view(argv[1]) == "--catalog") {
        if (argc == 2) {
            print_usage();
            return 1;
        }
        catalog_option = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    const tollbeck::CatalogSettings catalog = tollbeck::resolve_catalog_settings(
        tollbeck::read_settings_file(tollbeck::settings_file_path()), catalog_option);
    tollbeck::QUARNValidator client(catalog.api_url, catalog.timeout);
    const int status = run(client, argc, argv);
    client.close();
    return status;
}
