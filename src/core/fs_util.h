// File-system helpers shared by the services that move the operator's files: the scan, the
// assignment and the reject action. They never replace an existing entry.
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

}  // namespace tollbeck
