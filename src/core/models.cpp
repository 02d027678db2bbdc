/*
 * Implements the row map that carries one database result row, and the converters that turn such a
 * row into each record type. RowMap keeps its columns in a vector in insertion order and finds a
 * name by linear search. The typed getters coerce between the stored alternatives. Every from_row
 * specialization reads each field by its column name through those getters, so a field stays empty
 * when its column is absent, NULL or of a type the getter does not convert.
 */
#include "core/models.h"

#include <algorithm>

namespace tollbeck {

// The linear search keeps one entry per name, so a repeated name changes the value but not its
// position. Setting "id", then "name", then "id" again leaves two entries with "id" first.
void RowMap::set(std::string name, Value value) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    if (it != entries_.end()) {
        it->second = std::move(value);
    } else {
        entries_.emplace_back(std::move(name), std::move(value));
    }
}

// The pointer goes into entries_. A later set that appends may reallocate the vector and leave the
// pointer dangling.
const Value* RowMap::find(std::string_view name) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> RowMap::get_int(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    // A flag reads as 1 or 0, and a real is truncated toward zero, so 2.9 gives 2 and -2.9 gives
    // -2. Text and NULL give nothing.
    if (const auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<double> RowMap::get_real(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    // An integer widens to double. A flag is not accepted here, unlike in get_int and get_bool.
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> RowMap::get_text(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    // There is no conversion from numbers: a column holding 5 reads as empty text, not "5".
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<bool> RowMap::get_bool(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    // Stored flags arrive as numbers, so any nonzero value, such as 2 or 0.5, reads as true.
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i != 0;
    if (const auto* d = std::get_if<double>(v)) return *d != 0.0;
    return std::nullopt;
}

}  // namespace tollbeck

namespace tollbeck {

// Every field is overwritten from the row. The declared defaults of the counters and of ready (0
// and false) therefore become empty when the row lacks the column; they survive only in records
// built in code.
template <>
std::optional<Batch> from_row<Batch>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    Batch b;
    b.id = row->get_int("id");
    b.batch_id = row->get_text("batch_id");
    b.name = row->get_text("name");
    b.batch_folder_path = row->get_text("batch_folder_path");
    b.initialized_date = row->get_text("initialized_date");
    b.rejected_count = row->get_int("rejected_count");
    b.ready = row->get_bool("ready");
    b.note = row->get_text("note");
    b.folders_count = row->get_int("folders_count");
    b.places_count = row->get_int("places_count");
    b.documents_count = row->get_int("documents_count");
    b.media_count = row->get_int("media_count");
    b.repaired_count = row->get_int("repaired_count");
    return b;
}

template <>
std::optional<Folder> from_row<Folder>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    Folder f;
    f.folder_number = row->get_int("folder_number");
    f.batch_folder_id = row->get_text("batch_folder_id");
    f.quarn_folder_name = row->get_text("quarn_folder_name");
    f.item_set_id = row->get_int("item_set_id");
    f.os_folder_name = row->get_text("os_folder_name");
    f.name_ready = row->get_bool("name_ready");
    f.media_ready = row->get_bool("media_ready");
    f.notes = row->get_text("notes");
    return f;
}

template <>
std::optional<Place> from_row<Place>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    Place p;
    p.place_item_id = row->get_int("place_item_id");
    p.place_item = row->get_text("place_item");
    p.place_name = row->get_text("place_name");
    p.place_type = row->get_text("place_type");
    p.house_num = row->get_text("house_num");
    p.street_name = row->get_text("street_name");
    p.street_sort = row->get_text("street_sort");
    p.neighborhood = row->get_text("neighborhood");
    p.vmt_dist = row->get_text("vmt_dist");
    p.item_set_ids = row->get_text("item_set_ids");
    p.lat = row->get_real("lat");
    p.lon = row->get_real("lon");
    p.ready = row->get_bool("ready");
    p.notes = row->get_text("notes");
    return p;
}

template <>
std::optional<Doc> from_row<Doc>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    Doc d;
    d.doc_item_id = row->get_int("doc_item_id");
    d.place_item_id = row->get_int("place_item_id");
    d.folder_doc_sequence = row->get_int("folder_doc_sequence");
    d.item_set_id = row->get_int("item_set_id");
    d.doc_title = row->get_text("doc_title");
    d.doc_type_code = row->get_text("doc_type_code");
    d.doc_type_description = row->get_text("doc_type_description");
    d.date_accepted = row->get_text("date_accepted");
    d.batch_doc_id = row->get_text("batch_doc_id");
    d.num_pages = row->get_int("num_pages");
    d.ready = row->get_bool("ready");
    d.notes = row->get_text("notes");
    return d;
}

namespace {

// Shared by the Media and MediaWithDoc converters so both read their base fields under the same
// column names. It takes a reference, so each caller checks for a missing row first.
void fill_media(Media& m, const RowMap& row) {
    m.media_id = row.get_int("media_id");
    m.doc_item_id = row.get_int("doc_item_id");
    m.item_set_id = row.get_int("item_set_id");
    m.filename = row.get_text("filename");
    m.batch_media_id = row.get_text("batch_media_id");
    m.filepath = row.get_text("filepath");
    m.page_num = row.get_int("page_num");
    m.capture_date = row.get_text("capture_date");
    m.file_size_mb = row.get_real("file_size_mb");
    m.pixel_width = row.get_int("pixel_width");
    m.pixel_height = row.get_int("pixel_height");
    m.format = row.get_text("format");
    m.format_issues = row.get_text("format_issues");
    m.repair_issues = row.get_text("repair_issues");
    m.ready = row.get_bool("ready");
    m.filename_issues = row.get_text("filename_issues");
    m.name_ready = row.get_bool("name_ready");
    m.pdf_pages = row.get_int("pdf_pages");
}

}  // namespace

template <>
std::optional<Media> from_row<Media>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    Media m;
    fill_media(m, *row);
    return m;
}

template <>
std::optional<MediaWithDoc> from_row<MediaWithDoc>(const RowMap* row) {
    if (row == nullptr) return std::nullopt;
    MediaWithDoc m;
    fill_media(m, *row);
    // These two document columns must be in the row under exactly these names; otherwise they stay
    // empty while the media fields still fill.
    m.doc_type_code = row->get_text("doc_type_code");
    m.num_pages = row->get_int("num_pages");
    return m;
}

}  // namespace tollbeck
