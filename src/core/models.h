// Record types and value maps shared by the database, the services and the window.
// Records are immutable values: every field that a table row can hold as NULL is optional,
// including booleans and counters, so a NULL read from disk stays distinguishable from 0/false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tollbeck {

// One column value as SQLite hands it back: a stored flag arrives as its number, and whoever
// reads the row decides that the column is a flag (get_bool). bool is for rows built in code.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, bool>;

// A result row: column name to value, in the statement's column order.
class RowMap {
public:
    // A later column with a name already present replaces the earlier value in place.
    void set(std::string name, Value value);
    // The value under that name, or nullptr when the row has no such column.
    [[nodiscard]] const Value* find(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, Value>>& entries() const {
        return entries_;
    }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

    [[nodiscard]] std::optional<std::int64_t> get_int(std::string_view name) const;
    [[nodiscard]] std::optional<double> get_real(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> get_text(std::string_view name) const;
    [[nodiscard]] std::optional<bool> get_bool(std::string_view name) const;

    bool operator==(const RowMap&) const = default;

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

struct Batch {
    std::optional<std::int64_t> id{};
    std::optional<std::string> batch_id{};
    std::optional<std::string> name{};
    std::optional<std::string> batch_folder_path{};
    std::optional<std::string> initialized_date{};
    std::optional<std::int64_t> rejected_count = 0;
    std::optional<bool> ready = false;
    std::optional<std::string> note{};
    std::optional<std::int64_t> folders_count = 0;
    std::optional<std::int64_t> places_count = 0;
    std::optional<std::int64_t> documents_count = 0;
    std::optional<std::int64_t> media_count = 0;
    std::optional<std::int64_t> repaired_count = 0;
    bool operator==(const Batch&) const = default;
};

struct Folder {
    std::optional<std::int64_t> folder_number{};
    std::optional<std::string> batch_folder_id{};
    std::optional<std::string> quarn_folder_name{};
    std::optional<std::int64_t> item_set_id{};
    std::optional<std::string> os_folder_name{};
    std::optional<bool> name_ready = false;
    std::optional<bool> media_ready = false;
    std::optional<std::string> notes{};
    bool operator==(const Folder&) const = default;
};

struct Place {
    std::optional<std::int64_t> place_item_id{};
    std::optional<std::string> place_item{};
    std::optional<std::string> place_name{};
    std::optional<std::string> place_type{};
    std::optional<std::string> house_num{};
    std::optional<std::string> street_name{};
    std::optional<std::string> street_sort{};
    std::optional<std::string> neighborhood{};
    std::optional<std::string> vmt_dist{};
    std::optional<std::string> item_set_ids{};
    std::optional<double> lat{};
    std::optional<double> lon{};
    std::optional<bool> ready = false;
    std::optional<std::string> notes{};
    bool operator==(const Place&) const = default;
};

struct Doc {
    std::optional<std::int64_t> doc_item_id{};
    std::optional<std::int64_t> place_item_id{};
    std::optional<std::int64_t> folder_doc_sequence{};
    std::optional<std::int64_t> item_set_id{};
    std::optional<std::string> doc_title{};
    std::optional<std::string> doc_type_code{};
    std::optional<std::string> doc_type_description{};
    std::optional<std::string> date_accepted{};
    std::optional<std::string> batch_doc_id{};
    std::optional<std::int64_t> num_pages = 0;
    std::optional<bool> ready = false;
    std::optional<std::string> notes{};
    bool operator==(const Doc&) const = default;
};

struct Media {
    std::optional<std::int64_t> media_id{};
    std::optional<std::int64_t> doc_item_id{};
    std::optional<std::int64_t> item_set_id{};
    std::optional<std::string> filename{};
    std::optional<std::string> batch_media_id{};
    std::optional<std::string> filepath{};
    std::optional<std::int64_t> page_num{};
    std::optional<std::string> capture_date{};
    std::optional<double> file_size_mb{};
    std::optional<std::int64_t> pixel_width{};
    std::optional<std::int64_t> pixel_height{};
    std::optional<std::string> format{};
    std::optional<std::string> format_issues{};
    std::optional<std::string> repair_issues{};
    std::optional<bool> ready = false;
    std::optional<std::string> filename_issues{};
    std::optional<bool> name_ready = false;
    std::optional<std::int64_t> pdf_pages{};
    bool operator==(const Media&) const = default;
};

// A media row with the two columns of its document that the media table and thumbnails show.
struct MediaWithDoc : Media {
    std::optional<std::string> doc_type_code{};
    std::optional<std::int64_t> num_pages{};
    bool operator==(const MediaWithDoc&) const = default;
};

// Builds a record from a row: each field takes the row's value under its own name, a field the
// row lacks stays empty, extra columns are ignored. A missing row gives an empty result.
template <class Record>
std::optional<Record> from_row(const RowMap* row);
template <>
std::optional<Batch> from_row<Batch>(const RowMap* row);
template <>
std::optional<Folder> from_row<Folder>(const RowMap* row);
template <>
std::optional<Place> from_row<Place>(const RowMap* row);
template <>
std::optional<Doc> from_row<Doc>(const RowMap* row);
template <>
std::optional<Media> from_row<Media>(const RowMap* row);
template <>
std::optional<MediaWithDoc> from_row<MediaWithDoc>(const RowMap* row);

// The properties of a catalog place, under the names of PLACE_PROP_KEYS; a property the
// catalog did not give is empty.
struct PlaceProps {
    std::optional<std::string> place_item{};
    std::optional<std::string> place_name{};
    std::optional<std::string> place_type{};
    std::optional<std::string> house_num{};
    std::optional<std::string> street_name{};
    std::optional<std::string> street_sort{};
    std::optional<std::string> neighborhood{};
    std::optional<std::string> vmt_dist{};
    std::optional<std::string> item_set_ids{};
    std::optional<double> lat{};
    std::optional<double> lon{};
    bool operator==(const PlaceProps&) const = default;
};

// What screening found out about one file: the nine properties, in their fixed order.
struct ScreenProps {
    std::optional<double> file_size_mb{};
    std::optional<std::int64_t> pixel_width{};
    std::optional<std::int64_t> pixel_height{};
    std::optional<std::string> format{};
    std::optional<std::string> capture_date{};
    std::optional<std::string> date_source{};
    std::vector<std::string> format_issues{};
    std::vector<std::string> repair_issues{};
    std::optional<std::int64_t> pdf_pages{};
    bool operator==(const ScreenProps&) const = default;
};

struct ScreenResult {
    bool accepted = false;
    ScreenProps props;
    std::string sha256{};  // of the bytes screened, as file_hash.h writes it; empty when unknown
    bool operator==(const ScreenResult&) const = default;
};

// Row counts of the four working tables.
struct BatchStats {
    std::int64_t folders = 0;
    std::int64_t places = 0;
    std::int64_t documents = 0;
    std::int64_t media = 0;
    bool operator==(const BatchStats&) const = default;
};

// The six batch counts, in the order in which they are stored and shown.
struct BatchCounts {
    std::int64_t folders = 0;
    std::int64_t places = 0;
    std::int64_t documents = 0;
    std::int64_t media = 0;
    std::int64_t rejects = 0;
    std::int64_t repaired = 0;
    bool operator==(const BatchCounts&) const = default;
};

}  // namespace tollbeck
