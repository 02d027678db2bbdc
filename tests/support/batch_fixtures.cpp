#include "support/batch_fixtures.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tollbeck::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json literal(std::string_view text) {
    return json::array({{{"type", "literal"}, {"is_public", true}, {"@value", text}}});
}

}  // namespace

std::string folder_resource_json(std::int64_t item_set_id, std::string_view title) {
    const json resource = {{"@type", "o:ItemSet"},
                           {"o:id", item_set_id},
                           {"o:resource_template", {{"o:id", 8}}},
                           {"o:title", title},
                           {"dcterms:title", literal(title)}};
    return resource.dump();
}

std::string place_resource_json(std::int64_t place_id, std::string_view place_item,
                                const std::vector<std::int64_t>& item_set_ids) {
    json sets = json::array();
    for (const std::int64_t id : item_set_ids) sets.push_back({{"o:id", id}});
    const json resource = {
        {"@type", "o:Item"},     {"o:id", place_id},   {"o:resource_template", {{"o:id", 4}}},
        {"o:title", place_item}, {"o:item_set", sets}, {"quarn:placeItem", literal(place_item)}};
    return resource.dump();
}

void copy_media_fixture(std::string_view fixture, const fs::path& dest) {
    fs::create_directories(dest.parent_path());
    fs::copy_file(test_data_dir() / "media" / std::string(fixture), dest);
}

std::map<std::string, int> file_contents(const fs::path& root) {
    std::map<std::string, int> contents;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) ++contents[read_file(entry.path())];
    }
    return contents;
}

std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tollbeck::testing
