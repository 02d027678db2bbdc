#include "core/services/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/progress.h"
#include "core/services/fixity.h"
#include "core/services/session.h"
#include "core/stop_request.h"

#ifndef TOLLBECK_CITATION_TEXT
#error "TOLLBECK_CITATION_TEXT is set by the build (CMake cache variable of the same name)"
#endif

namespace tollbeck {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_READY_WARNING = "Batch is not Ready \u2014 CSV export skipped.";
constexpr std::string_view NO_MAPPINGS_WARNING =
    "csv_mappings source folder not found \u2014 skipped.";
constexpr std::string_view RIGHTS_TEXT = "Rights status not evaluated.";
constexpr std::string_view MAPPINGS_FOLDER = "csv_mappings";

// Copies `source` to `target` with the source's modification time and permissions unless
// `target` exists; returns whether it copied. The copy is written under a fresh temporary name
// and linked into place, so it appears complete or not at all, and a file that appears at the
// target meanwhile is not replaced.
bool copy_new_file(const fs::path& source, const fs::path& target) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot open file", source);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno("cannot read file status", source);

    std::string tmp_name = (target.parent_path() / ("." + target.filename().string())).string();
    tmp_name += ".XXXXXX";
    FileDescriptor out(::mkstemp(tmp_name.data()));
    const fs::path tmp_path = tmp_name;
    if (out.get() < 0) throw_errno("cannot create temporary file", tmp_path);
    TempFileGuard guard(tmp_path);

    copy_contents(in, source, out, tmp_path);
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) {
        throw_errno("cannot set file permissions", tmp_path);
    }
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times.data()) != 0) {
        throw_errno("cannot set modification time", tmp_path);
    }
    sync_and_close(out, tmp_path);

    if (::link(tmp_path.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno("cannot create file", target);
    }
    return true;  // the guard removes the temporary name; the linked copy stays
}

// The batch folder's own name, also for a path given as "." or with a trailing separator.
std::string batch_folder_name(const fs::path& batch_path) {
    std::error_code ec;
    fs::path full = fs::absolute(batch_path, ec);
    if (ec) full = batch_path;
    full = full.lexically_normal();
    fs::path name = full.filename();
    if (name.empty()) name = full.parent_path().filename();
    return name.string();
}

// One file of the set: its name in `catalog` and its content.
struct SetFile {
    std::string_view name;
    std::string bytes;
};

// An earlier file of the set may be replaced only when it is a plain file: a link would take the
// new file's place and leave its target outside the batch as it was, a folder cannot be replaced.
void check_replaceable(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno("cannot read file status", target);
    }
    if (S_ISLNK(st.st_mode)) {
        throw fs::filesystem_error("cannot replace", target, WriteRefusal::symbolic_link);
    }
    if (!S_ISREG(st.st_mode)) {
        throw fs::filesystem_error(
            "cannot replace", target,
            std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                     : std::errc::file_exists));
    }
}

// The names of the set in the order they take their place: batch.csv, the mark of a whole set,
// goes last.
std::vector<std::string> install_order(std::vector<std::string> names) {
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& name) { return name != "batch.csv"; });
    return names;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Stops the program dead after the given number of renames of an install, as a kill would: the
// one way a test can stop an export between two renames.
void stop_point(int renames_done) {
    static const int stop_after = [] {
        const char* text = std::getenv("TOLLBECK_TEST_KILL_EXPORT_AFTER_RENAMES");
        return text == nullptr ? -1 : std::atoi(text);
    }();
    if (renames_done == stop_after) ::raise(SIGKILL);
}

// Removes a folder that holds only files (a set written in part), never following a link.
void remove_file_folder(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_symlink() || it->is_regular_file()) ::unlink(it->path().c_str());
    }
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        throw_errno("cannot remove the unfinished export", folder);
    }
}

// Moves every file still in the committed set folder into `catalog`, batch.csv last, and
// removes the folder. Each step can be repeated, so an install stopped anywhere is finished by
// the next one.
void install_set(const fs::path& catalog, const fs::path& set_folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(set_folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) throw fs::filesystem_error("cannot read the export folder", set_folder, error);
    const bool whole_set_follows = entry_exists(set_folder / "batch.csv");
    for (const std::string& name : names) check_replaceable(catalog / name);
    // Without batch.csv a reader sees at once that the files beside it are not one set.
    if (whole_set_follows && ::unlink((catalog / "batch.csv").c_str()) != 0 && errno != ENOENT) {
        throw_errno("cannot remove the earlier file", catalog / "batch.csv");
    }
    int renames = 0;
    for (const std::string& name : install_order(names)) {
        stop_point(renames);
        if (::rename((set_folder / name).c_str(), (catalog / name).c_str()) != 0) {
            throw_errno("cannot put in place", catalog / name);
        }
        ++renames;
    }
    stop_point(renames);
    sync_folder(catalog);
    if (::rmdir(set_folder.c_str()) != 0) throw_errno("cannot remove folder", set_folder);
    sync_folder(catalog);
}

// Writes the catalog files as one set. A reader must never take files of two exports for one
// set, and an export can be killed or fail at any point, so:
//   1. every file is written in full into a fresh hidden folder and flushed; a failure or a kill
//      here leaves the earlier set exactly as it was, and only that folder behind;
//   2. one rename of that folder to EXPORT_PENDING_FOLDER commits the new set;
//   3. the files are moved into place, batch.csv last, and the folder removed.
// Between 2 and 3 the committed folder says that the files in `catalog` are not yet one set
// (verify refuses them, scan and status report it), and the next export finishes the move first.
void write_file_set(const fs::path& catalog, const std::vector<SetFile>& files) {
    const fs::path pending = catalog / EXPORT_PENDING_FOLDER;
    if (entry_exists(pending)) install_set(catalog, pending);
    for (const fs::path& leftover : unfinished_export_folders(catalog)) {
        if (leftover != pending) remove_file_folder(leftover);
    }
    for (const SetFile& file : files) check_replaceable(catalog / file.name);

    std::string folder_name = (catalog / EXPORT_FOLDER_PREFIX).string() + "XXXXXX";
    if (::mkdtemp(folder_name.data()) == nullptr) {
        throw_errno("cannot create folder", folder_name);
    }
    const fs::path folder = folder_name;
    try {
        for (const SetFile& file : files) {
            const fs::path path = folder / file.name;
            FileDescriptor fd(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
            if (!fd.is_open()) throw_errno("cannot create file", path);
            write_all(fd, file.bytes, path);
            sync_and_close(fd, path);
        }
        sync_folder(folder);
        if (const std::error_code error = rename_no_replace(folder, pending)) {
            throw fs::filesystem_error("cannot rename", folder, pending, error);
        }
    } catch (...) {
        remove_file_folder(folder);
        throw;
    }
    sync_folder(catalog);
    install_set(catalog, pending);
}

// Creates each folder of `relative` under `base` that is missing; a link on the way is refused,
// as the mapping files would be copied wherever it points.
void ensure_real_folders(const fs::path& base, const fs::path& relative) {
    fs::path folder = base;
    for (const fs::path& part : relative) {
        folder /= part;
        if (const std::error_code error = ensure_real_folder(folder)) {
            throw fs::filesystem_error("cannot create folder", folder, error);
        }
    }
}

std::string forward_slashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

struct FieldText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return format_export_real(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
};

// A column's value as a field: absent values (and missing columns) give an empty field.
std::string field(const RowMap& row, std::string_view column) {
    const Value* value = row.find(column);
    return value ? std::visit(FieldText{}, *value) : std::string();
}

// As field(), but a stored 0 also gives an empty field: "no folder" and "no pages yet".
std::string nonzero_field(const RowMap& row, std::string_view column) {
    const Value* value = row.find(column);
    if (value != nullptr && *value == Value(std::int64_t{0})) return {};
    return field(row, column);
}

std::string field(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

std::string field(const std::optional<std::string>& value) { return value.value_or(""); }

// Builds one whole CSV file in memory; the files are small (one record per file of a batch).
class CsvText {
public:
    explicit CsvText(const CsvRecord& header) { append_csv_record(bytes_, header); }
    void add(const CsvRecord& record) { append_csv_record(bytes_, record); }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace

std::vector<fs::path> unfinished_export_folders(const fs::path& catalog) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(catalog, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == EXPORT_PENDING_FOLDER || name.starts_with(EXPORT_FOLDER_PREFIX)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> unfinished_export_notes(const fs::path& catalog) {
    std::vector<std::string> notes;
    for (const fs::path& folder : unfinished_export_folders(catalog)) {
        const std::string name = folder.filename().string();
        notes.push_back(
            name == EXPORT_PENDING_FOLDER
                ? fmt::format("catalog/{}: an export was stopped while its files were put in "
                              "place \u2014 the set in catalog/ is not whole until the next "
                              "export finishes it.",
                              name)
                : fmt::format("catalog/{}: left by an export stopped before its set was "
                              "complete \u2014 the earlier set is whole; the next export removes "
                              "it.",
                              name));
    }
    return notes;
}

std::optional<std::string> export_set_fault(const fs::path& catalog) {
    if (entry_exists(catalog / EXPORT_PENDING_FOLDER)) {
        return fmt::format(
            "an export was stopped while its files were put in place (catalog/{} "
            "holds the rest) \u2014 export again to finish it",
            EXPORT_PENDING_FOLDER);
    }
    std::vector<std::string> missing;
    for (const std::string_view name : EXPORT_SET_NAMES) {
        if (!entry_exists(catalog / name)) missing.emplace_back(name);
    }
    if (missing.empty() || missing.size() == EXPORT_SET_NAMES.size()) return std::nullopt;
    return fmt::format("the export set in catalog/ is not whole: {} missing \u2014 export again",
                       fmt::join(missing, ", "));
}

std::string_view export_citation_text() { return TOLLBECK_CITATION_TEXT; }

std::string format_export_real(double value) {
    // Fixed notation without a precision gives the shortest digits that read back exactly; 400
    // characters hold even the longest double written out in full.
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    const bool finite = text.find_first_of("0123456789") != std::string::npos;
    if (finite && text.find('.') == std::string::npos) text += ".0";
    return text;
}

fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path default_csv_mappings_dir() {
    const fs::path dir = program_dir();
    if (dir.empty()) return {};
    // Beside the program in the build tree; under share/ once installed, found relative to the
    // program so that an installation moved as a whole (or staged under DESTDIR) still finds it.
    if (fs::is_directory(dir / MAPPINGS_FOLDER)) return dir / MAPPINGS_FOLDER;
    const fs::path installed = (dir / TOLLBECK_INSTALLED_MAPPINGS).lexically_normal();
    if (fs::is_directory(installed)) return installed;
    return dir / MAPPINGS_FOLDER;
}

bool CatalogExportService::export_csv() {
    BatchDB* db = session_.db();
    if (db == nullptr) {
        session_.log("No open batch.", "error");
        return false;
    }
    const std::optional<Batch> before = db->get_batch();
    if (!before || !before->ready.value_or(false)) {
        session_.log(NOT_READY_WARNING, "warning");
        return false;
    }

    // The manifest is worked out before anything is written: a master that cannot be read stops
    // the export with the earlier set in place.
    const std::optional<std::string> manifest = FixityService(session_).manifest_text();
    if (!manifest || stop_requested()) {
        if (stop_requested()) {
            session_.log(
                "Export stopped before anything was written; the earlier files are "
                "as they were.",
                "warning");
        }
        return false;
    }

    const BatchCounts counts = session_.collect_and_store_counts();
    // batch.csv carries the counts just stored, so the row is read again.
    const std::optional<Batch> batch = db->get_batch();
    // Progress counts the six files of the set, each done once its text is built.
    ProgressMeter progress(session_.progress_sink(), "Exporting", 6);
    std::vector<SetFile> set;
    const auto add = [&](std::string_view name, std::string bytes) {
        set.push_back({name, std::move(bytes)});
        progress.advance();
    };
    add("batch.csv", batch_csv(batch.value_or(*before)));
    add("folder.csv", folder_csv());
    add("place.csv", place_csv());
    add("document.csv", document_csv());
    add("media.csv", media_csv());
    add(MANIFEST_NAME, *manifest);
    write_file_set(session_.catalog_path(), set);

    if (!fs::is_directory(mappings_source_)) {
        session_.log(NO_MAPPINGS_WARNING, "warning");
    } else if (const std::size_t copied = copy_csv_mappings(); copied > 0) {
        session_.log(
            "Copied " + std::to_string(copied) + " CSV-mapping file(s) to catalog/csv_mappings/.",
            "info");
    }

    session_.log_report("CSV files written to catalog/.  " + Session::counts_summary(counts),
                        "info");
    return true;
}

std::string CatalogExportService::batch_csv(const Batch& batch) const {
    CsvText csv({"id", "batch_id", "mnemonic_name", "batch_folder_path", "initialized_date",
                 "status", "note", "folders", "places", "documents", "media", "rejects",
                 "repaired"});
    csv.add({field(batch.id), field(batch.batch_id), field(batch.name),
             field(batch.batch_folder_path), field(batch.initialized_date),
             batch.ready.value_or(false) ? "go" : "no-go", field(batch.note),
             field(batch.folders_count), field(batch.places_count), field(batch.documents_count),
             field(batch.media_count), field(batch.rejected_count), field(batch.repaired_count)});
    return csv.bytes();
}

std::string CatalogExportService::folder_csv() const {
    CsvText csv({"ResourceTemplate", "ResourceClass", "folder", "itemSetID"});
    for (const RowMap& row : session_.db()->folders_for_export()) {
        csv.add({"QUARN Folder", "bibo:Collection", field(row, "quarn_folder_name"),
                 field(row, "item_set_id")});
    }
    return csv.bytes();
}

std::string CatalogExportService::place_csv() const {
    CsvText csv({"resourceTemplate", "resourceClass", "identifier", "placeItem", "placeName",
                 "PlaceItemID", "placeType", "lat", "lon", "houseNum", "streetName", "streetSort",
                 "Neighborhood", "vmtDist", "Folder", "ItemSetID"});
    for (const RowMap& row : session_.db()->places_for_export()) {
        const std::string id = field(row, "place_item_id");
        csv.add({"QUARN Place", "dcterms:Location", id, field(row, "place_item"),
                 field(row, "place_name"), id, field(row, "place_type"), field(row, "lat"),
                 field(row, "lon"), field(row, "house_num"), field(row, "street_name"),
                 field(row, "street_sort"), field(row, "neighborhood"), field(row, "vmt_dist"),
                 field(row, "quarn_folder_name"), nonzero_field(row, "folder_item_set_id")});
    }
    return csv.bytes();
}

std::string CatalogExportService::document_csv() const {
    CsvText csv({"resourceTemplate", "resourceClass", "identifier", "title", "Type",
                 "bibliographicCitation", "rights", "placeitem", "placeItemID", "Folder",
                 "ItemSetID", "numPages", "streetsort", "Neighborhood", "vmtDist", "dateAccepted",
                 "lat", "lon"});
    const std::string citation(export_citation_text());
    for (const RowMap& row : session_.db()->docs_for_export()) {
        const std::string place = field(row, "place_item_id");
        csv.add({"QUARN Document", "bibo:Document", field(row, "batch_doc_id"),
                 field(row, "doc_title"), field(row, "doc_type_description"), citation,
                 std::string(RIGHTS_TEXT), place, place, field(row, "quarn_folder_name"),
                 field(row, "folder_item_set_id"), field(row, "num_pages"),
                 field(row, "street_sort"), field(row, "neighborhood"), field(row, "vmt_dist"),
                 field(row, "date_accepted"), field(row, "place_lat"), field(row, "place_lon")});
    }
    return csv.bytes();
}

std::string CatalogExportService::media_csv() const {
    CsvText csv({"ResourceTemplate", "Title", "identifier", "Relation", "type", "Source", "number",
                 "dateAccepted", "format_issues", "doc_pages"});
    const std::string folder_name = batch_folder_name(session_.batch_path());
    for (const RowMap& row : session_.db()->media_for_export()) {
        csv.add({"QUARN Media", field(row, "filename"), field(row, "batch_media_id"),
                 field(row, "batch_doc_id"), field(row, "doc_type_code"),
                 folder_name + "/" + forward_slashes(field(row, "filepath")),
                 field(row, "page_num"), field(row, "capture_date"), field(row, "format_issues"),
                 nonzero_field(row, "doc_pages")});
    }
    return csv.bytes();
}

std::size_t CatalogExportService::copy_csv_mappings() const {
    const fs::path target_root = session_.catalog_path() / MAPPINGS_FOLDER;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(mappings_source_)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::size_t copied = 0;
    for (const fs::path& source : files) {
        const fs::path target = target_root / source.lexically_relative(mappings_source_);
        // An edited copy in the batch outlives every later export.
        if (fs::exists(fs::symlink_status(target))) continue;
        ensure_real_folders(session_.catalog_path(),
                            target.parent_path().lexically_relative(session_.catalog_path()));
        if (copy_new_file(source, target)) ++copied;
    }
    return copied;
}

}  // namespace tollbeck
