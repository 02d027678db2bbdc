// File-system helpers shared by the services that move the operator's files: the scan, the
// assignment, the repair backups and the reject action. They never replace an existing entry.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tollbeck {

// Renames a file or folder to `to` unless an entry of that name exists already; the check and
// the rename are one step (renameat2 with RENAME_NOREPLACE). Where the file system refuses that
// flag, a file is linked under the new name and its old name unlinked, which fails just as
// atomically on an existing name; a folder, or a file on a file system without hard links, is
// renamed after a check that the name is free. When `to` names the same entry as `from` under
// another spelling (a change of letter case on a file system that ignores case), the entry is
// renamed through a temporary name so that the new spelling shows.
//
// Expected failures (the name is taken, the source has gone, the name is too long, no
// permission) come back as the error code; nothing is thrown and nothing is changed then.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) noexcept;

// The fallback of rename_no_replace for files, usable on its own: link, then unlink.
[[nodiscard]] std::error_code link_rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) noexcept;

// The text for a failed rename, for log lines and notes: the reason and both names, e.g.
// "File exists: 'a.jpg' -> 'b.jpg'".
[[nodiscard]] std::string rename_error_text(std::error_code error,
                                            const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// The name to try on the given attempt when `name` may be taken: "scan.tif" first, then
// "scan (2).tif", "scan (3).tif", ... Earlier files of the same name are kept, never replaced.
[[nodiscard]] std::filesystem::path numbered_name(const std::filesystem::path& name, int attempt);

// Moves a file into `folder` (which must exist), keeping its name when it is free there and
// otherwise taking the first free numbered_name. Within one file system it is a rename that
// never replaces; across file systems the file is copied to a new file that did not exist before,
// with its permission bits and modification time, flushed to disk, and only then is the original
// deleted. On failure nothing has changed: a partial copy is removed and the original stays.
struct MoveResult {
    std::error_code error{};              // empty on success
    std::filesystem::path destination{};  // where the file now is (on success)
};
[[nodiscard]] MoveResult move_file_no_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& folder) noexcept;

// The cross-file-system half of move_file_no_replace, usable on its own: copy to `to` (which must
// not exist), flush, then delete `from`.
[[nodiscard]] std::error_code copy_then_delete_no_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) noexcept;

}  // namespace tollbeck
