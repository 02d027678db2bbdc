// Fuzzes the reading of one catalog answer, the part of a lookup that the server controls once
// the transfer has ended. The first byte picks the HTTP status (200 most of the time) and whether
// the count header is sent; the text up to the first line break is that header's value, the
// rest the body. Every answer goes through the place, folder and resource readers, which must
// end in one of the three status forms and hand out a value only with a "Valid" status.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/catalog/validator.h"
#include "fuzz_check.h"

namespace {

using namespace tollbeck;

constexpr std::array<long, 8> STATUSES = {200, 200, 200, 200, 404, 500, 301, 0};

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool one_of_the_forms(const std::string& status) {
    return starts_with(status, "Valid QUARN ") || starts_with(status, "Not found: ") ||
           starts_with(status, "ERROR: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    CatalogAnswer answer;
    answer.status = STATUSES[selector % STATUSES.size()];
    const std::size_t line_end = rest.find('\n');
    if ((selector & 0x80) == 0 && line_end != std::string_view::npos) {
        answer.total_results = std::string(rest.substr(0, line_end));
        answer.body = std::string(rest.substr(line_end + 1));
    } else {
        answer.body = std::string(rest);
    }

    const auto [place_status, props] = read_place_answer(196223, answer);
    CHECK(one_of_the_forms(place_status));
    CHECK(place_status == "Valid QUARN place" || props == PlaceProps{});

    const auto [folder_status, title] = read_folder_answer(300, answer);
    CHECK(one_of_the_forms(folder_status));
    CHECK(folder_status == "Valid QUARN folder" || title.empty());
    // The same answer means the same to both.
    CHECK(starts_with(place_status, "Valid") == starts_with(folder_status, "Valid"));

    for (const char* kind : {"place", "folder", "doc"}) {
        const auto [status, resource_title] = read_resource_answer(kind, 5001, answer);
        CHECK(one_of_the_forms(status));
        CHECK(starts_with(status, "Valid QUARN ") || resource_title == "Undefined");
    }
    return 0;
}
