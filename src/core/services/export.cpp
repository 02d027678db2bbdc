#include "core/services/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "core/csv.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/session.h"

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

void CatalogExportService::export_csv() {
    BatchDB* db = session_.db();
    if (db == nullptr) {
        session_.log("No open batch.", "error");
        return;
    }
    const std::optional<Batch> before = db->get_batch();
    if (!before || !before->ready.value_or(false)) {
        session_.log(NOT_READY_WARNING, "warning");
        return;
    }

    const BatchCounts counts = session_.collect_and_store_counts();
    // batch.csv carries the counts just stored, so the row is read again.
    const std::optional<Batch> batch = db->get_batch();
    write_batch_csv(batch.value_or(*before));
    write_folder_csv();
    write_place_csv();
    write_document_csv();
    write_media_csv();

    if (!fs::is_directory(mappings_source_)) {
        session_.log(NO_MAPPINGS_WARNING, "warning");
    } else if (const std::size_t copied = copy_csv_mappings(); copied > 0) {
        session_.log(
            "Copied " + std::to_string(copied) + " CSV-mapping file(s) to catalog/csv_mappings/.",
            "info");
    }

    session_.log("CSV files written to catalog/.  " + Session::counts_summary(counts), "info");
}

void CatalogExportService::write_batch_csv(const Batch& batch) const {
    CsvText csv({"id", "batch_id", "mnemonic_name", "batch_folder_path", "initialized_date",
                 "status", "note", "folders", "places", "documents", "media", "rejects",
                 "repaired"});
    csv.add({field(batch.id), field(batch.batch_id), field(batch.name),
             field(batch.batch_folder_path), field(batch.initialized_date),
             batch.ready.value_or(false) ? "go" : "no-go", field(batch.note),
             field(batch.folders_count), field(batch.places_count), field(batch.documents_count),
             field(batch.media_count), field(batch.rejected_count), field(batch.repaired_count)});
    replace_file_atomically(session_.catalog_path() / "batch.csv", csv.bytes());
}

void CatalogExportService::write_folder_csv() const {
    CsvText csv({"ResourceTemplate", "ResourceClass", "folder", "itemSetID"});
    for (const RowMap& row : session_.db()->folders_for_export()) {
        csv.add({"QUARN Folder", "bibo:Collection", field(row, "quarn_folder_name"),
                 field(row, "item_set_id")});
    }
    replace_file_atomically(session_.catalog_path() / "folder.csv", csv.bytes());
}

void CatalogExportService::write_place_csv() const {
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
    replace_file_atomically(session_.catalog_path() / "place.csv", csv.bytes());
}

void CatalogExportService::write_document_csv() const {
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
    replace_file_atomically(session_.catalog_path() / "document.csv", csv.bytes());
}

void CatalogExportService::write_media_csv() const {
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
    replace_file_atomically(session_.catalog_path() / "media.csv", csv.bytes());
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
        fs::create_directories(target.parent_path());
        if (copy_new_file(source, target)) ++copied;
    }
    return copied;
}

}  // namespace tollbeck
