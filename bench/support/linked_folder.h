// A folder of many pictures made in an instant for the panes' benchmarks: one file hard-linked
// under many names, so that every cell decodes a file of its own (from the page cache: the
// benchmarks time decoding, not the disk), and the rows the panes show for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/models.h"

namespace tollbeck::bench {

// Hard-links `source` into `folder`, made when missing, under `name_of(i)` for each i in
// [first, first + count); returns the names in that order.
std::vector<std::string> link_copies(const std::filesystem::path& source,
                                     const std::filesystem::path& folder, int first, int count,
                                     const std::function<std::string(int)>& name_of);

// The rows the media table and the thumbnail pane show for `names` in `folder`: paths relative
// to the batch folder `root`, ids counting from `first_id`, every third file (the first among
// them) not ready, each file a document of one page.
std::vector<MediaWithDoc> folder_rows(const std::filesystem::path& folder,
                                      const std::filesystem::path& root,
                                      const std::vector<std::string>& names, std::int64_t first_id);

}  // namespace tollbeck::bench
