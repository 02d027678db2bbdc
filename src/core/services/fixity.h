// Fixity of a batch's masters: the checksum manifest that goes out with every export
// (catalog/manifest-sha256.txt, "<sha256>  <path>" lines as sha256sum writes them, paths relative
// to the batch folder) and its verification, so that the loading end, or an audit years later,
// can prove that no file changed. Runs on the background worker only.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tollbeck {

class Session;

inline constexpr std::string_view MANIFEST_NAME = "manifest-sha256.txt";

// One line of a manifest as sha256sum writes it: a path holding a backslash or a line feed is
// escaped, and the line then starts with a backslash.
[[nodiscard]] std::string manifest_line(std::string_view sha256, std::string_view path);

struct ManifestEntry {
    std::string sha256;
    std::string path;  // relative to the batch folder, forward slashes
};
// The entries of a manifest's text; empty when a line does not have the form manifest_line
// writes, with the 1-based number of the first such line in `bad_line`.
[[nodiscard]] std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text,
                                                                       std::size_t* bad_line);

class FixityService {
public:
    explicit FixityService(Session& session) : session_(session) {}

    // The manifest of the files the export lists in media.csv, sorted by path, LF line ends.
    // Every file is hashed now. One whose hash is not the one screening took (or whose size or
    // modification time changed) is screened again; unless it is still accepted with the capture
    // date and format issues its row holds, the change is logged and the result is empty, as it
    // is for a file that cannot be read: an export must never certify bytes that screening did
    // not accept.
    [[nodiscard]] std::optional<std::string> manifest_text();

    // Reads every file the batch's manifest names and logs each one missing (with the name its
    // content now has, when a file of media/ the manifest does not name holds it) or changed,
    // every file of media/ the manifest does not name and every file of catalog/media.csv it
    // lacks, then a summary. True when all agree; a missing or unreadable manifest or media.csv
    // is logged and false. Stops, false, when the operator asks.
    bool verify();

private:
    // The files directly in the folders of media/ that `listed` does not name, sorted.
    [[nodiscard]] std::vector<std::string> unlisted_media_files(
        const std::set<std::string>& listed) const;
    // The batch paths that catalog/media.csv lists; empty, logged, when it cannot be read.
    [[nodiscard]] std::optional<std::vector<std::string>> exported_media_paths() const;

    Session& session_;
};

}  // namespace tollbeck
