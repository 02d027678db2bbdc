#include "core/media/repair_media.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/ascii.h"
#include "core/constants.h"
#include "core/csv.h"
#include "core/file_kind.h"
#include "core/fs_util.h"
#include "core/imaging/image.h"
#include "core/imaging/probe.h"
#include "core/media/exiftool_util.h"
#include "core/media/file_probe.h"
#include "core/naming.h"

namespace tollbeck {
namespace fs = std::filesystem;

namespace {

// A log last saved by another program may lack its final line break; a row appended straight
// after it would merge into that program's last record.
bool ends_with_line_break(const FileDescriptor& fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", path);
    if (st.st_size == 0) return true;
    char last = 0;
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) throw_errno("cannot read file", path);
    return last == '\n' || last == '\r';
}

CsvRecord current_header() { return {REPAIR_REJECT_COLUMNS.begin(), REPAIR_REJECT_COLUMNS.end()}; }

std::optional<std::size_t> column_index(const CsvRecord& header, std::string_view name) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) return std::nullopt;
    return static_cast<std::size_t>(it - header.begin());
}

std::string join_codes(const std::vector<std::string>& issues) {
    std::string joined;
    for (const auto& issue : issues) {
        if (!joined.empty()) joined += REPAIR_REJECT_ISSUE_SEP;
        joined += issue;
    }
    return joined;
}

}  // namespace

void migrate_repair_reject_header(const fs::path& csv_path) {
    const std::string text = read_file_bytes(csv_path);
    CsvReader reader(text);
    CsvRecord old_header;
    reader.next(old_header);
    const CsvRecord header = current_header();
    // Only the header is parsed on the common path, where the log is already current.
    if (old_header == header) return;

    std::array<std::optional<std::size_t>, REPAIR_REJECT_COLUMNS.size()> sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        sources[i] = column_index(old_header, REPAIR_REJECT_COLUMNS[i]);
    }
    std::string bytes;
    append_csv_record(bytes, header);
    CsvRecord row(sources.size());
    for (CsvRecord record; reader.next(record);) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& source = sources[i];
            row[i] = source && *source < record.size() ? std::move(record[*source]) : std::string();
        }
        append_csv_record(bytes, row);
    }

    replace_file_atomically(csv_path, bytes);
}

std::string append_repair_reject_csv(std::optional<fs::path> catalog_path, const fs::path& filepath,
                                     const std::vector<std::string>& issues,
                                     std::string_view action,
                                     std::optional<std::string_view> format_issues) {
    if (!catalog_path) return {};
    try {
        const fs::path csv_path = *catalog_path / REPAIR_REJECT_CSV_NAME;
        // A link in the log's place would carry the rows, or a migrated copy, out of the batch.
        const fs::file_status status = fs::symlink_status(csv_path);
        if (fs::is_symlink(status)) {
            throw fs::filesystem_error("cannot append to the log", csv_path,
                                       WriteRefusal::symbolic_link);
        }
        const bool existed = fs::exists(status);
        if (existed) migrate_repair_reject_header(csv_path);

        FileDescriptor fd(
            ::open(csv_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0) {
            throw fs::filesystem_error("cannot open file for appending", csv_path,
                                       no_follow_open_error());
        }
        if (const std::error_code refused = refuse_hard_linked(fd.get())) {
            throw fs::filesystem_error("cannot append to", csv_path, refused);
        }
        struct stat before {};
        if (::fstat(fd.get(), &before) != 0) throw_errno("cannot read file status", csv_path);
        std::string bytes;
        if (!existed) {
            append_csv_record(bytes, current_header());
        } else if (!ends_with_line_break(fd, csv_path)) {
            bytes += "\r\n";
        }
        append_csv_record(bytes, {
                                     filepath.parent_path().filename().string(),
                                     filepath.filename().string(),
                                     join_codes(issues),
                                     std::string(action),
                                     std::string(format_issues.value_or("")),
                                 });
        // One write, so the header and the row, or the row and its leading line break, land
        // together. A write cut short (a full disk, a size limit) leaves part of the record; the
        // file is cut back to its length before it, so the log never holds half a record.
        append_whole_record(fd, bytes, before.st_size, csv_path);
        fd.close(csv_path);
        return {};
    } catch (const std::exception& e) {
        return std::string(" [repair_reject.csv write failed: ") + e.what() + "]";
    }
}

std::pair<std::int64_t, std::int64_t> count_repair_reject_actions(
    const fs::path& csv_path, std::vector<std::size_t>* broken_lines) {
    if (!fs::exists(csv_path)) return {0, 0};
    const std::string text = read_file_bytes(csv_path);
    CsvReader reader(text);
    CsvRecord record;
    if (!reader.next(record)) return {0, 0};
    const auto action_column = column_index(record, REPAIR_REJECT_COLUMNS[3]);
    if (!action_column) return {0, 0};

    std::int64_t rejected = 0;
    std::int64_t repaired = 0;
    while (reader.next(record)) {
        // A damaged record (a row cut short inside a quoted field) counts as nothing, and the
        // rows after it are read from the next line on instead of being swallowed by its quote.
        if (!reader.well_formed()) {
            if (broken_lines != nullptr) broken_lines->push_back(reader.record_line());
            reader.resume_after_record_start();
            continue;
        }
        if (*action_column >= record.size()) continue;
        const std::string& action = record[*action_column];
        if (action == REPAIR_REJECT_ACTION_REJECTED) {
            ++rejected;
        } else if (action.starts_with(REPAIR_REJECT_ACTION_REPAIRED_PREFIX)) {
            ++repaired;
        }
    }
    return {rejected, repaired};
}

std::vector<RepairRejectRow> read_repair_reject_moves(const fs::path& csv_path) {
    std::vector<RepairRejectRow> rows;
    if (!fs::exists(csv_path)) return rows;
    const std::string text = read_file_bytes(csv_path);
    CsvReader reader(text);
    CsvRecord record;
    if (!reader.next(record)) return rows;
    std::array<std::optional<std::size_t>, REPAIR_REJECT_COLUMNS.size()> columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        columns[i] = column_index(record, REPAIR_REJECT_COLUMNS[i]);
    }
    if (!columns[3]) return rows;
    const auto field = [&record](const std::optional<std::size_t>& column) {
        return column && *column < record.size() ? record[*column] : std::string();
    };
    while (reader.next(record)) {
        if (!reader.well_formed()) {
            reader.resume_after_record_start();
            continue;
        }
        RepairRejectRow row{field(columns[0]), field(columns[1]), field(columns[2]),
                            field(columns[3]), field(columns[4])};
        if (row.action == REPAIR_REJECT_ACTION_REJECTED ||
            row.action.starts_with(REPAIR_REJECT_ACTION_REPAIRED_PREFIX)) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

namespace {

constexpr double BYTES_PER_MB = 1048576.0;
constexpr std::string_view REPAIR_REFUSAL =
    "Cannot repair — file is flagged Reject. Use the Reject action to move it out of the batch.";
constexpr std::string_view ROTATE_REFUSAL =
    "Cannot rotate — file is flagged Reject. Use the Reject action to move it out of the batch.";

bool has_code(const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool flagged_for_rejection(const std::vector<std::string>& codes) {
    return has_code(codes, REJECT_TOKEN) || has_code(codes, MULTIFRAME_TIFF_TOKEN);
}

// Every outcome that leaves a row: the row's action is the message, and the caller's message
// carries the log writer's warning when the row could not be written.
RepairOutcome finish(bool success, std::string message, const fs::path& filepath,
                     const std::vector<std::string>& codes,
                     const std::optional<fs::path>& catalog_path,
                     std::optional<std::string_view> format_issues) {
    const std::string warning =
        append_repair_reject_csv(catalog_path, filepath, codes, message, format_issues);
    RepairOutcome outcome{success, message + warning};
    outcome.unrecorded = !warning.empty();
    return outcome;
}

// The folder holding the file; "." for a bare file name.
fs::path folder_of(const fs::path& filepath) {
    return filepath.has_parent_path() ? filepath.parent_path() : fs::path(".");
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read file status", path);
    return st;
}

// "scan.tif", then "scan (2).tif", "scan (3).tif", ...: an earlier backup is never replaced.
fs::path backup_candidate(const fs::path& folder, const fs::path& name, int attempt) {
    return folder / numbered_name(name, attempt);
}

// Opens a new file that did not exist before, trying names from `candidate` until one is free.
FileDescriptor create_exclusive(const std::function<fs::path(int)>& candidate, fs::path& chosen) {
    for (int attempt = 1;; ++attempt) {
        chosen = candidate(attempt);
        const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EEXIST || attempt >= 10000) throw_errno("cannot create file", chosen);
    }
}

// Gives a file written in place of `original` the original's permission bits and, where the
// process may, its owner.
void match_owner_and_mode(const FileDescriptor& fd, const struct stat& original,
                          const fs::path& path) {
    if (::fchown(fd.get(), original.st_uid, original.st_gid) != 0 && errno != EPERM) {
        throw_errno("cannot set file owner", path);
    }
    if (::fchmod(fd.get(), original.st_mode & 07777) != 0) {
        throw_errno("cannot set file permissions", path);
    }
}

// Copies the file into its folder's `repaired` sub-folder with its modification time and
// permission bits, flushed to disk. Returns the backup's path. The copy is written under a hidden
// temporary name and renamed to its backup name (never replacing one) only once it is whole, so a
// kill during the copy leaves no truncated file under a backup name; the scan reports a leftover
// temporary. A `repaired` that is a link is refused: the copy would land outside the batch.
fs::path back_up_original(const fs::path& filepath) {
    const fs::path folder = folder_of(filepath) / REPAIRED_FOLDER_NAME;
    if (const std::error_code error = ensure_real_folder(folder)) {
        throw fs::filesystem_error("cannot use backup folder", folder, error);
    }
    const struct stat original = stat_of(filepath);
    FileDescriptor source(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw_errno("cannot open file", filepath);

    fs::path temp;
    FileDescriptor target = create_exclusive(
        [&](int attempt) { return hidden_temp_path(folder / filepath.filename(), attempt); }, temp);
    TempFileGuard guard(temp);
    copy_contents(source, filepath, target, temp);
    match_owner_and_mode(target, original, temp);
    const std::array<timespec, 2> times{original.st_atim, original.st_mtim};
    if (::futimens(target.get(), times.data()) != 0) throw_errno("cannot set file times", temp);
    sync_and_close(target, temp);
    for (int attempt = 1;; ++attempt) {
        const fs::path backup = backup_candidate(folder, filepath.filename(), attempt);
        const std::error_code error = rename_no_replace(temp, backup);
        if (!error) {
            guard.dismiss();
            sync_folder(folder);
            return backup;
        }
        if (error != std::errc::file_exists || attempt >= 10000) {
            throw fs::filesystem_error("cannot create file", backup, error);
        }
    }
}

// The modification time a file rewritten in place of `filepath` gets: the original's, so that
// only the content changes. A file born on an earlier day than it was last changed is dated by
// its birth, which no new file can have; it gets its birth moment instead, so that its
// file-system date stays.
timespec rewritten_mtime(const fs::path& filepath, const struct stat& original) {
    const std::optional<timespec> moment = filesystem_moment(filepath);
    if (!moment) return original.st_mtim;
    const std::optional<std::string> dated = local_date(*moment);
    if (dated && dated == local_date(original.st_mtim)) return original.st_mtim;
    return *moment;
}

void write_temp_file(const fs::path& temp_path, std::string_view bytes) {
    FileDescriptor fd(::open(temp_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("cannot open file", temp_path);
    write_all(fd, bytes, temp_path);
    sync_and_close(fd, temp_path);
}

// The rewritten file, complete under a hidden name beside the original until it is renamed over
// it; removed if it is never put in place.
struct PreparedFile {
    fs::path path;
    std::uintmax_t size = 0;
};

// Writes `bytes` to a new hidden file beside the original, copies the original's metadata into
// it, gives it the original's owner, permission bits and modification time (see
// rewritten_mtime), and flushes it to disk. The original is not touched.
PreparedFile prepare_rewrite(const fs::path& filepath, std::string bytes,
                             const MetadataRewrite& rewrite, const RepairPipelineOptions& options,
                             std::optional<TempFileGuard>& guard) {
    const struct stat original = stat_of(filepath);
    const timespec mtime = rewritten_mtime(filepath, original);
    const fs::path folder = folder_of(filepath);
    fs::path temp_path;
    {
        const FileDescriptor fd = create_exclusive(
            [&](int attempt) { return hidden_temp_path(folder / filepath.filename(), attempt); },
            temp_path);
        guard.emplace(temp_path);
    }
    if (options.write_temp) {
        options.write_temp(temp_path, bytes);
    } else {
        write_temp_file(temp_path, bytes);
    }
    // ExifTool holds the whole file while it rewrites it; the encoded bytes need not wait.
    std::string().swap(bytes);
    if (std::string error = copy_metadata(filepath, temp_path, rewrite); !error.empty()) {
        throw std::runtime_error("cannot copy metadata: " + error);
    }
    // ExifTool replaced the file with its own copy: owner, mode and times are set on that one.
    FileDescriptor fd(::open(temp_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw_errno("cannot open file", temp_path);
    match_owner_and_mode(fd, original, temp_path);
    // The capture date of a file dated by the file system must not become the repair day.
    const std::array<timespec, 2> times{original.st_atim, mtime};
    if (::futimens(fd.get(), times.data()) != 0) throw_errno("cannot set file times", temp_path);
    struct stat written {};
    if (::fstat(fd.get(), &written) != 0) throw_errno("cannot read file status", temp_path);
    sync_and_close(fd, temp_path);
    return {temp_path, static_cast<std::uintmax_t>(written.st_size)};
}

// Renames the prepared file over the original in one step.
void put_in_place(const PreparedFile& prepared, const fs::path& filepath,
                  std::optional<TempFileGuard>& guard) {
    fs::rename(prepared.path, filepath);
    guard->dismiss();
    // The new content is in place; a folder that cannot be flushed does not undo that.
    static_cast<void>(try_sync_folder(folder_of(filepath)));
}

std::string format_mb(double mb) { return fmt::format("{:.1f}", mb); }

// A repair put in place but not yet in the log: a hidden file beside its backup in `repaired`,
// written and flushed before the rename and removed once the log row is written. A kill between
// the rename and the row leaves it behind, and the next scan of the folder completes the row
// (recover_interrupted_repairs). Fields: form version, media folder, file name, codes, action,
// format issues, and the inode and size of the new content, then the log's length before.
constexpr std::string_view PENDING_ROW_SUFFIX = ".row-pending";
constexpr std::string_view PENDING_ROW_VERSION = "1";

fs::path pending_row_path(const fs::path& backup) {
    return backup.parent_path() /
           ("." + backup.filename().string() + std::string(PENDING_ROW_SUFFIX));
}

std::uintmax_t log_length(const fs::path& catalog_path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(catalog_path / REPAIR_REJECT_CSV_NAME, ec);
    return ec ? 0 : size;
}

// Whether the log holds, after its first `offset` bytes, the row of `action` on the file.
bool row_written_since(const fs::path& catalog_path, const std::string& offset,
                       const std::string& media_folder, const std::string& filename,
                       const std::string& action) {
    const fs::path csv_path = catalog_path / REPAIR_REJECT_CSV_NAME;
    std::error_code ec;
    if (!fs::exists(csv_path, ec)) return false;
    const std::string text = read_file_bytes(csv_path);
    const std::size_t start = static_cast<std::size_t>(std::stoull(offset));
    if (start >= text.size()) return false;
    CsvReader reader(std::string_view(text).substr(start));
    for (CsvRecord record; reader.next(record);) {
        if (record.size() > 3 && record[0] == media_folder && record[1] == filename &&
            record[3] == action) {
            return true;
        }
    }
    return false;
}

fs::path write_pending_row(const fs::path& backup, const fs::path& filepath,
                           const PreparedFile& prepared, const std::vector<std::string>& codes,
                           std::string_view action, std::optional<std::string_view> format_issues,
                           const fs::path& catalog_path) {
    struct stat written {};
    if (::stat(prepared.path.c_str(), &written) != 0) {
        throw_errno("cannot read file status", prepared.path);
    }
    std::string bytes;
    append_csv_record(bytes,
                      {std::string(PENDING_ROW_VERSION), filepath.parent_path().filename().string(),
                       filepath.filename().string(), join_codes(codes), std::string(action),
                       std::string(format_issues.value_or("")), std::to_string(written.st_ino),
                       std::to_string(written.st_size), std::to_string(log_length(catalog_path))});
    const fs::path path = pending_row_path(backup);
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw_errno("cannot create file", path);
    write_all(fd, bytes, path);
    sync_and_close(fd, path);
    sync_folder(path.parent_path());
    return path;
}

// Grey layouts as screening names them: "L", "LA", "L;16", "I;16", ... (not "LAB").
bool grey_mode_name(std::string_view mode) {
    return (mode.starts_with('L') && !mode.starts_with("LAB")) || mode.starts_with('I');
}

// A grey picture with an extra sample the reader cannot map (one that is not alpha) comes back
// as RGB with three equal samples; screening saw grey, so it goes back to grey. A picture with
// any pixel that is not grey is left as it is. Returns whether it changed.
bool rgb_back_to_grey(Image& image) {
    if (image.colour != ColourModel::Rgb || image.bits != 8 || image.samples != 3 ||
        image.alpha != Alpha::None) {
        return false;
    }
    const std::size_t pixels = image.pixels.size() / 3;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* rgb = image.pixels.data() + 3 * p;
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) return false;
    }
    for (std::size_t p = 0; p < pixels; ++p) image.pixels[p] = image.pixels[3 * p];
    image.pixels.resize(pixels);
    image.pixels.shrink_to_fit();
    image.colour = ColourModel::Grey;
    image.samples = 1;
    return true;
}

// The mode step of a rewrite, named from the layout screening saw (the file's header) to the
// layout written, so that a 12-bit source says ";12" and a source whose reader already dropped or
// expanded samples still says what changed.
std::string mode_step(const std::optional<ImageInfo>& header, const Image& image,
                      std::string conversion_step) {
    const std::string written = pixel_mode(image);
    if (!header || header->mode.empty() || header->mode == written) return conversion_step;
    return ascii_lower(header->mode) + "->" + ascii_lower(written);
}

// The EXIF orientation of a PNG, which its reader does not apply; 1 when it has none.
std::uint16_t png_orientation(const fs::path& filepath) {
    const std::optional<int> value = get_exif_orientation(filepath);
    return value && *value >= 2 && *value <= 8 ? static_cast<std::uint16_t>(*value) : 1;
}

}  // namespace

std::vector<std::string> parse_repair_issues(const std::vector<std::string>& codes) {
    std::vector<std::string> normal;
    for (const std::string& code : codes) {
        std::string n = normalize_repair_issue(code);
        if (!n.empty() && !has_code(normal, n)) normal.push_back(std::move(n));
    }
    return normal;
}

std::vector<std::string> parse_repair_issues(std::optional<std::string_view> stored) {
    return parse_repair_issues(split_repair_issues(stored));
}

RepairOutcome apply_pixel_repairs_and_commit(const fs::path& filepath,
                                             const std::vector<std::string>& issues,
                                             const std::optional<fs::path>& catalog_path,
                                             std::optional<int> rotate_degrees,
                                             std::optional<std::string_view> format_issues,
                                             const RepairPipelineOptions& options) {
    const auto done = [&](bool success, std::string message) {
        return finish(success, std::move(message), filepath, issues, catalog_path, format_issues);
    };
    const auto refuse_for_good = [&](std::string message, std::string reason) {
        RepairOutcome outcome = done(false, std::move(message));
        outcome.reject_reason = std::move(reason);
        return outcome;
    };
    try {
        const FileKind kind = file_kind_by_name(filepath);
        const bool tiff = kind == FileKind::Tiff;
        const ImageProbe probe = probe_image(filepath);
        const std::optional<ImageInfo>& header = probe.info;
        // Only a TIFF is ever re-encoded by a repair; any other picture is left as it is whatever
        // its codes say, which its header tells without decoding it (screening decodes it).
        if (!tiff && !rotate_degrees) {
            if (!header) return done(false, "Cannot open image: " + probe.error);
            RepairOutcome outcome = done(true, std::string(REPAIR_UNCHANGED_MESSAGE));
            outcome.changed = false;
            outcome.rescreen = true;
            return outcome;
        }
        std::uintmax_t original_size = 0;
        {
            std::error_code ec;
            original_size = fs::file_size(filepath, ec);
        }
        ImageLoad loaded = load_image(filepath);
        if (!loaded.image) {
            return refuse_for_good("Cannot open image: " + loaded.error,
                                   "Cannot decode image: " + loaded.error);
        }
        Image& image = *loaded.image;
        // Only the first page would be written back: the others would vanish from the batch.
        if (image.page_count > 1) {
            return refuse_for_good(fmt::format("Cannot open image: TIFF holds {} pages; only "
                                               "single-page files can be rewritten",
                                               image.page_count),
                                   "Multi-frame TIFF is not accepted");
        }

        std::vector<std::string> steps;
        MetadataRewrite rewrite;
        const std::uint32_t original_width = image.width;
        if (tiff) {
            // A TIFF is written in an archival layout, whatever codes screening left: a file
            // re-saved in a layout screening refuses would come back with the same codes.
            ArchivalConversion conversion = convert_to_archival(image);
            if (!conversion.ok) {
                RepairOutcome outcome = done(false, "Cannot repair: " + conversion.error +
                                                        ". Rescan to have it flagged Reject.");
                outcome.rescreen = true;
                return outcome;
            }
            if (header && grey_mode_name(header->mode)) rgb_back_to_grey(image);
            std::string step = mode_step(header, image, std::move(conversion.step));
            if (!step.empty()) steps.push_back(std::move(step));
            if (header && header->container == ImageContainer::Png && image.orientation == 1) {
                image.orientation = png_orientation(filepath);
            }
            // Orientation as seen: the pixels are turned the way viewers showed them, and the
            // file then says 1, so a turn below turns what the operator saw.
            if (image.orientation != 1) {
                steps.push_back(fmt::format("orientation {} applied", image.orientation));
                apply_orientation(image);
                rewrite.orientation_applied = true;
            }
        }
        const bool recompressed = tiff && !(header && header->container == ImageContainer::Tiff &&
                                            tiff_compression_admitted(header->compression));
        if (recompressed) steps.emplace_back("lzw compression applied");
        if (rotate_degrees) {
            quarter_turn(image, *rotate_degrees);
            steps.push_back(fmt::format("rotated {} degrees", *rotate_degrees));
            rewrite.orientation_applied = true;
        }
        rewrite.dimensions_swapped = image.width != original_width;
        const bool over_limit =
            static_cast<double>(original_size) / BYTES_PER_MB > options.max_file_mb;
        if (steps.empty() && !(tiff && has_code(issues, CHECK_MBS_TOKEN) && over_limit)) {
            // Re-saving would change nothing the rules look at: no backup, no rewrite.
            RepairOutcome outcome = done(true, std::string(REPAIR_UNCHANGED_MESSAGE));
            outcome.changed = false;
            outcome.rescreen = true;
            return outcome;
        }

        // Everything is encoded and written beside the file before the backup, so that a file
        // that cannot be written is left alone, and the size check measures the very file that
        // is put in place.
        EncodeResult encoded;
        if (tiff) {
            encoded = encode_tiff_lzw(image);
        } else if (kind == FileKind::Jpeg) {
            encoded = encode_jpeg(image);
        } else {
            encoded.error = "no image writer for the extension \"" + file_suffix(filepath) + "\"";
        }
        if (!encoded.bytes) return done(false, "Cannot save repaired image: " + encoded.error);
        image = Image{};  // the pixels are no longer needed while the file is written

        std::optional<TempFileGuard> guard;
        PreparedFile prepared;
        try {
            prepared =
                prepare_rewrite(filepath, std::move(*encoded.bytes), rewrite, options, guard);
        } catch (const std::exception& e) {
            return done(false, std::string("Cannot save repaired image: ") + e.what());
        }
        if (tiff && has_code(issues, CHECK_MBS_TOKEN)) {
            const double size_mb = static_cast<double>(prepared.size) / BYTES_PER_MB;
            if (size_mb > options.max_file_mb) {
                const std::string still =
                    fmt::format("Still {} MB after LZW compression (limit {} MB)",
                                format_mb(size_mb), format_mb(options.max_file_mb));
                return refuse_for_good(still + " — cannot repair; flagged Reject.", still);
            }
            if (over_limit) {
                steps.push_back(fmt::format("size now {} MB, within {} MB limit",
                                            format_mb(size_mb), format_mb(options.max_file_mb)));
            }
        }

        std::string message(REPAIR_REJECT_ACTION_REPAIRED_PREFIX);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0) message += REPAIR_REJECT_ISSUE_SEP;
            message += steps[i];
        }
        std::optional<fs::path> pending;
        try {
            const fs::path backup = back_up_original(filepath);
            if (catalog_path) {
                pending = write_pending_row(backup, filepath, prepared, issues, message,
                                            format_issues, *catalog_path);
            }
        } catch (const std::exception& e) {
            return {false, std::string("Cannot back up original: ") + e.what()};
        }
        try {
            put_in_place(prepared, filepath, guard);
        } catch (const std::exception& e) {
            // Nothing was put in place: the pending row must not be completed by a scan.
            if (pending) {
                std::error_code ignored;
                fs::remove(*pending, ignored);
            }
            return done(false, std::string("Cannot save repaired image: ") + e.what());
        }
        if (options.after_put_in_place) options.after_put_in_place();
        const std::string warning =
            append_repair_reject_csv(catalog_path, filepath, issues, message, format_issues);
        // A row that could not be written is left to the next scan, as after a kill.
        if (pending && warning.empty()) {
            std::error_code ignored;
            fs::remove(*pending, ignored);
        }
        // The file keeps its original time, so its size and time may match the cached screening.
        RepairOutcome outcome{true, message + warning};
        outcome.rescreen = true;
        return outcome;
    } catch (const std::bad_alloc&) {
        return done(false, "Cannot open image: not enough memory to hold the picture");
    }
}

std::vector<std::string> recover_interrupted_repairs(const fs::path& folder,
                                                     const std::optional<fs::path>& catalog_path) {
    std::vector<std::string> lines;
    const fs::path repaired = folder / REPAIRED_FOLDER_NAME;
    std::error_code error;
    if (!catalog_path || fs::is_symlink(repaired, error) || !fs::is_directory(repaired, error)) {
        return lines;
    }
    std::vector<fs::path> pending;
    for (fs::directory_iterator it(repaired, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > PENDING_ROW_SUFFIX.size() + 1 && name.front() == '.' &&
            name.ends_with(PENDING_ROW_SUFFIX)) {
            pending.push_back(it->path());
        }
    }
    std::sort(pending.begin(), pending.end());
    for (const fs::path& path : pending) {
        CsvRecord fields;
        try {
            const std::string text = read_file_bytes(path);
            CsvReader reader(text);
            reader.next(fields);
        } catch (const std::exception& e) {
            lines.push_back(
                fmt::format("Cannot read repaired/{}: {}", path.filename().string(), e.what()));
            continue;
        }
        if (fields.size() != 9 || fields[0] != PENDING_ROW_VERSION) {
            lines.push_back(fmt::format("Skipped repaired/{}: not a pending repair record",
                                        path.filename().string()));
            continue;
        }
        const std::string& filename = fields[2];
        const std::string& action = fields[4];
        struct stat now {};
        const bool in_place = fs::path(filename).filename() == filename &&
                              ::stat((folder / filename).c_str(), &now) == 0 &&
                              std::to_string(now.st_ino) == fields[6] &&
                              std::to_string(now.st_size) == fields[7];
        if (in_place) {
            bool written = false;
            try {
                written = row_written_since(*catalog_path, fields[8], fields[1], filename, action);
            } catch (const std::exception& e) {
                lines.push_back(fmt::format("Cannot record the interrupted repair of {}: {}",
                                            filename, e.what()));
                continue;
            }
            if (!written) {
                std::vector<std::string> codes;
                for (std::string_view rest = fields[3]; !rest.empty();) {
                    const std::size_t bar = rest.find(REPAIR_REJECT_ISSUE_SEP);
                    codes.emplace_back(rest.substr(0, bar));
                    rest =
                        bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
                }
                const std::string warning = append_repair_reject_csv(
                    catalog_path, fs::path(fields[1]) / filename, codes, action, fields[5]);
                if (!warning.empty()) {
                    lines.push_back(fmt::format("Cannot record the interrupted repair of {}:{}",
                                                filename, warning));
                    continue;
                }
            }
            lines.push_back(fmt::format("Recorded the interrupted repair of {} in {}: {}", filename,
                                        REPAIR_REJECT_CSV_NAME, action));
        } else {
            lines.push_back(
                fmt::format("The interrupted repair of {} was never put in place; the "
                            "file is as it was.",
                            filename));
        }
        fs::remove(path, error);
    }
    return lines;
}

RepairOutcome repair_file(const fs::path& filepath, const std::vector<std::string>& issues,
                          const std::optional<fs::path>& catalog_path,
                          std::optional<std::string_view> format_issues) {
    const std::vector<std::string> codes = parse_repair_issues(issues);
    if (codes.empty()) return {true, "No issues to repair"};
    if (flagged_for_rejection(codes)) {
        return finish(false, std::string(REPAIR_REFUSAL), filepath, codes, catalog_path,
                      format_issues);
    }
    return apply_pixel_repairs_and_commit(filepath, codes, catalog_path, std::nullopt,
                                          format_issues);
}

RepairOutcome rotate_file(const fs::path& filepath, std::string_view direction,
                          const std::vector<std::string>& issues,
                          const std::optional<fs::path>& catalog_path,
                          std::optional<std::string_view> format_issues) {
    const std::vector<std::string> codes = parse_repair_issues(issues);
    const FileKind kind = file_kind_by_name(filepath);
    const auto done = [&](bool success, std::string message) {
        return finish(success, std::move(message), filepath, codes, catalog_path, format_issues);
    };
    const bool clockwise = direction == "cw";
    if (flagged_for_rejection(codes)) return done(false, std::string(ROTATE_REFUSAL));
    if (kind == FileKind::Pdf) return done(false, "Rotation does not apply to PDF files");
    if (kind == FileKind::Jpeg) {
        const auto& table = clockwise ? ORIENTATION_ROTATE_CW : ORIENTATION_ROTATE_CCW;
        int current = get_exif_orientation(filepath).value_or(1);
        if (current == 0) current = 1;
        const int lookup = current >= 1 && current <= 8 ? current : 1;
        const int next = table[static_cast<std::size_t>(lookup)];
        struct stat before {};
        const bool examined = ::stat(filepath.c_str(), &before) == 0;
        const timespec mtime = examined ? rewritten_mtime(filepath, before) : timespec{};
        if (!write_orientation(filepath, next)) {
            return done(false, "Cannot write EXIF Orientation tag (is ExifTool on PATH?)");
        }
        std::string message = fmt::format("Rotated: orientation {} -> {}", current, next);
        // ExifTool wrote a new file: a JPEG without an EXIF date is dated by the file's times.
        if (examined) {
            const std::array<timespec, 2> times{before.st_atim, mtime};
            if (::utimensat(AT_FDCWD, filepath.c_str(), times.data(), 0) != 0) {
                message += fmt::format(" (file time not kept: {})", std::strerror(errno));
            }
        }
        return done(true, std::move(message));
    }
    if (kind == FileKind::Tiff) {
        return apply_pixel_repairs_and_commit(filepath, codes, catalog_path, clockwise ? -90 : 90,
                                              format_issues);
    }
    return done(false, "Rotation only applies to JPEG and TIFF files");
}

}  // namespace tollbeck
