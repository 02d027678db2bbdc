// Building blocks for tests that scan a batch folder: catalog resources in the shape the catalog
// sends them, media fixtures copied under new names, and a record of every file's bytes to show
// that a scan lost and overwrote nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck::testing {

// An item set (template 8) with a title, as one JSON resource.
std::string folder_resource_json(std::int64_t item_set_id, std::string_view title);
// A place item (template 4) with its place item text and the item sets it belongs to.
std::string place_resource_json(std::int64_t place_id, std::string_view place_item,
                                const std::vector<std::int64_t>& item_set_ids);

// Copies tests/data/media/<fixture> to `dest`, creating the folders on the way.
void copy_media_fixture(std::string_view fixture, const std::filesystem::path& dest);

// Every regular file under `root`, by the bytes it holds, counted: equal before and after a scan
// when no file was lost or overwritten, whatever the renames.
std::map<std::string, int> file_contents(const std::filesystem::path& root);

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

}  // namespace tollbeck::testing
