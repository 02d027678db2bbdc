/*
 * Makes many names for one picture with hard links and builds the media rows for them; link_copies
 * returns the names in the order that folder_rows then numbers them.
 */
#include "support/linked_folder.h"

#include <utility>

namespace tollbeck::bench {

namespace fs = std::filesystem;

std::vector<std::string> link_copies(const fs::path& source, const fs::path& folder, int first,
                                     int count, const std::function<std::string(int)>& name_of) {
    fs::create_directories(folder);
    std::vector<std::string> names;
    // A count of zero or less makes no links and returns an empty list.
    names.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = first; i < first + count; ++i) {
        names.push_back(name_of(i));
        // Throws if a file of that name already exists, so the folder must be emptied before it is
        // filled again.
        fs::create_hard_link(source, folder / names.back());
    }
    return names;
}

std::vector<MediaWithDoc> folder_rows(const fs::path& folder, const fs::path& root,
                                      const std::vector<std::string>& names,
                                      std::int64_t first_id) {
    std::vector<MediaWithDoc> rows;
    rows.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        MediaWithDoc row;
        row.media_id = first_id + static_cast<std::int64_t>(i);
        row.filename = names[i];
        row.filepath = fs::relative(folder / names[i], root).string();
        // With i counting from 0, files 0, 3, 6 and so on are not ready; ids run first_id,
        // first_id + 1, and so on.
        row.ready = (i % 3) != 0;
        row.page_num = 1;
        row.num_pages = 1;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tollbeck::bench
