#include "core/services/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes the catalog files as one set. A reader must never take files of two exports for one
// set, and an export can be killed or fail at any point, so:
//   1. every file is written in full to a hidden temporary beside its target and flushed; a
//      failure here (a full disk, a refused name) removes the temporaries and leaves the earlier
//      set exactly as it was;
//   2. the earlier set is removed, batch.csv first;
//   3. the new files are renamed into place, batch.csv last, and the folder is flushed.
// batch.csv is thus the mark of a complete set: present only while the other files beside it
// (the four CSV files and the checksum manifest) are of the same export. An export stopped
// between steps 2 and 3 leaves no batch.csv and never a mixture of old and new files, and the
// next export writes the whole set again. `files` holds batch.csv first.
void write_file_set(const fs::path& catalog, const std::vector<SetFile>& files) {
    std::vector<std::unique_ptr<TempFileGuard>> guards;
    std::vector<fs::path> temps;
    for (const SetFile& file : files) {
        const fs::path target = catalog / file.name;
        const fs::path temp = hidden_temp_path(target, 1);
        // A leftover of a killed export is truncated and reused; a link there is not followed.
        FileDescriptor fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd.is_open()) {
            throw fs::filesystem_error("cannot create temporary file", temp,
                                       no_follow_open_error());
        }
        guards.push_back(std::make_unique<TempFileGuard>(temp));
        write_all(fd, file.bytes, temp);
        sync_and_close(fd, temp);
        temps.push_back(temp);
    }
    for (const SetFile& file : files) check_replaceable(catalog / file.name);

    for (const SetFile& file : files) {
        const fs::path target = catalog / file.name;
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            throw_errno("cannot remove the earlier file", target);
        }
    }
    sync_folder(catalog);
    // batch.csv, first in `files`, goes last.
    for (std::size_t i = files.size(); i-- > 0;) {
        const fs::path target = catalog / files[i].name;
        if (const std::error_code error = rename_no_replace(temps[i], target)) {
            throw fs::filesystem_error("cannot rename", temps[i], target, error);
        }
        guards[i]->dismiss();
    }
    sync_folder(catalog);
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
