/*
 * Carries out the facade's own work on a batch folder: checking that the folder is a batch,
 * opening its database for use or as a preview copy, appending the log banner and building the
 * status report. The remaining calls pass straight to the session's database or to a service.
 * Every refusal goes to the session's log and returns before any database is set. Until a database
 * is set, the reads answer empty values.
 */
#include "core/facade/vorirero.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/catalog/validator.h"
#include "core/clock.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/log_line.h"
#include "core/naming.h"

namespace tollbeck {
namespace {

// The folder's own name, also when the path was given with a trailing separator.
std::string last_component(const std::filesystem::path& path) {
    // For "/data/batch/" the filename is empty, so the parent "/data/batch" supplies the name
    // "batch".
    std::filesystem::path name = path.filename();
    if (name.empty()) name = path.parent_path().filename();
    return name.string();
}

// The text filled with spaces to `width` characters, counted as code points of its UTF-8 (fmt's
// own padding counts display columns, two for a wide character); a longer text is not cut.
std::string pad_characters(const std::string& text, std::size_t width) {
    std::size_t characters = 0;
    for (const char c : text) {
        // Only bytes not of the form 10xxxxxx start a code point, so "é" (two bytes) counts as one
        // character and, at width 45, gets 44 spaces.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    return characters >= width ? text : text + std::string(width - characters, ' ');
}

}  // namespace

Vorirero::Vorirero(std::filesystem::path batch_path, LogSink log, const CatalogSettings& catalog)
    : session_(std::move(batch_path), std::move(log)), screening_(session_) {
    set_catalog(catalog);
}

void Vorirero::set_catalog(const CatalogSettings& catalog) {
    // The old client is closed before the new one takes its place in the session.
    if (QUARNValidator* previous = session_.validator()) previous->close();
    session_.set_validator(std::make_unique<QUARNValidator>(catalog.api_url, catalog.timeout));
}

std::string Vorirero::catalog_api_url() const {
    const QUARNValidator* client = session_.validator();
    return client != nullptr ? client->base_url() : std::string();
}

Vorirero::~Vorirero() = default;

void Vorirero::set_db(std::unique_ptr<BatchDB> db) { session_.set_db(std::move(db)); }

std::optional<BatchName> Vorirero::check_batch_folder() const {
    // A mistyped path is told as such, not as a batch without its media folder.
    std::error_code missing;
    // With an error code neither call throws; exists only picks the wording of the refusal.
    if (!std::filesystem::is_directory(batch_path(), missing)) {
        const bool exists = std::filesystem::exists(batch_path(), missing);
        session_.log(fmt::format("{}: '{}' \u2014 cannot open batch.",
                                 exists ? "Not a folder" : "No such folder", batch_path().string()),
                     "error");
        return std::nullopt;
    }
    const std::string folder_name = last_component(batch_path());
    // The name goes into every catalog file, which holds UTF-8 only.
    if (!is_valid_utf8(folder_name)) {
        // Shown with every byte beyond ASCII escaped: the text itself is not to be trusted.
        std::string shown;
        for (const char c : folder_name) {
            const auto byte = static_cast<unsigned char>(c);
            // Only bytes from 0x80 up are escaped, so byte 0xE9 shows as \xe9 while the ASCII part
            // stays readable.
            shown += byte < 0x80 ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
        }
        session_.log(fmt::format("The batch folder name '{}' is not valid UTF-8 \u2014 cannot "
                                 "open batch; rename the folder.",
                                 shown),
                     "error");
        return std::nullopt;
    }
    const std::optional<BatchName> parsed = parse_batch_name(folder_name);
    if (!parsed) {
        session_.log(fmt::format("Invalid batch folder name: '{}' (expected QRB<YYMMDD>-<name>)",
                                 folder_name),
                     "error");
        return std::nullopt;
    }
    // Through a link every write would land wherever it points, outside the folder named.
    for (const auto& [path, what] :
         {std::pair{batch_path(), "The batch folder"}, std::pair{media_path(), "'media'"},
          std::pair{catalog_path(), "'catalog'"}}) {
        // This runs before the media folder's existence check, because is_directory follows links
        // and would accept a linked media folder as a folder.
        if (std::filesystem::is_symlink(path)) {
            session_.log(fmt::format("{} is a symbolic link \u2014 cannot open batch; open the "
                                     "folder itself.",
                                     what),
                         "error");
            return std::nullopt;
        }
    }
    if (!std::filesystem::is_directory(media_path())) {
        session_.log("No 'media' sub-folder found \u2014 cannot open batch.", "error");
        return std::nullopt;
    }
    return parsed;
}

void Vorirero::open_for_preview() {
    if (!check_batch_folder()) return;
    // Nothing here creates catalog, takes the lock or writes a banner; the tables are created only
    // in the copy held in memory.
    auto db = std::make_unique<BatchDB>(db_path(), Database::InMemoryCopy{});
    db->create_all_tables();
    session_.set_db(std::move(db));
}

void Vorirero::load_or_initialize() {
    const std::optional<BatchName> parsed = check_batch_folder();
    if (!parsed) return;

    // created is true only when catalog was missing and this call made it.
    const bool created = !std::filesystem::exists(catalog_path()) &&
                         std::filesystem::create_directory(catalog_path());
    if (created) session_.log("Created catalog folder.", "info");
    // One writer per batch: a second opener is refused before it writes anything, the banner of
    // the batch log and the database included.
    lock_holder_ = session_.lock_batch(current_program_name());
    if (lock_holder_) {
        session_.log(batch_in_use_message(*lock_holder_), "error");
        return;
    }
    // A catalog folder made just now gets no banner, and neither does one with no batch.log yet.
    if (!created && std::filesystem::exists(catalog_path() / "batch.log")) {
        append_session_banner();
    }

    // The batch lock makes this the one writer, so it may keep the file to itself.
    auto db = std::make_unique<BatchDB>(db_path(), DbLocking::exclusive);
    db->create_all_tables();
    session_.set_db(std::move(db));

    BatchDB& open_db = *session_.db();
    // A missing batch row is created from the parsed folder name, the path and the local date; an
    // existing one is only reported with its count of not-ready files.
    if (!open_db.get_batch()) {
        open_db.upsert_batch(parsed->batch_id, parsed->name, batch_path().string(),
                             local_date_text());
        session_.log(fmt::format("Batch {} initialised.", parsed->batch_id), "info");
    } else {
        session_.log(fmt::format("Batch {} opened ({} not-ready file(s) on record).",
                                 parsed->batch_id, open_db.count_not_ready_media()),
                     "info");
    }
}

void Vorirero::append_session_banner() const {
    const std::filesystem::path log_path = catalog_path() / "batch.log";
    const std::string rule(60, '=');
    std::error_code error;
    // A log file with more than one name is refused with an exception, since appending would
    // change every other name's content too; if the count cannot be read, the append still goes
    // ahead.
    if (const auto names = std::filesystem::hard_link_count(log_path, error); !error && names > 1) {
        throw std::filesystem::filesystem_error("cannot append the session banner", log_path,
                                                WriteRefusal::hard_link);
    }
    // The leading newline puts the banner, between two rules of 60 '=', on its own line after the
    // previous session's text.
    if (!append_log_line(
            log_path, "\n" + rule + "\nSession opened " + local_timestamp_text() + "\n" + rule)) {
        throw std::filesystem::filesystem_error("cannot append the session banner", log_path,
                                                no_follow_open_error());
    }
}

void Vorirero::purge_caches() {
    BatchDB* db = session_.db();
    if (db == nullptr) {
        session_.log("No batch open.", "error");
        return;
    }
    const std::int64_t removed = db->clear_caches();
    // removed == 1 gives "entry"; 0 and every other count give "entries".
    session_.log(fmt::format("Purged {} cached validation/screening entr{}.", removed,
                             removed == 1 ? "y" : "ies"),
                 "info");
}

bool Vorirero::database_is_unchanged() const {
    const BatchDB* db = session_.db();
    // With no batch open there is nothing to compare, so the answer is true.
    return db == nullptr || db->file_is_unchanged();
}

void Vorirero::close() {
    // The catalog client is closed first, if one is set, and then the session closes its database.
    if (QUARNValidator* client = session_.validator()) client->close();
    session_.close_db();
}

std::string Vorirero::get_status_summary() const {
    BatchDB* db = session_.db();
    if (db == nullptr) return "No batch open.";
    const std::optional<Batch> batch = db->get_batch();
    if (!batch) return "No batch record in DB.";

    const std::vector<Folder> folders = db->get_folders();
    std::size_t ready = 0;
    std::string folder_lines;
    for (const Folder& folder : folders) {
        // An unset flag counts as not ready, and a folder counts towards ready only with both
        // flags true: name ok and media NO leaves the count unchanged.
        const bool name_ok = folder.name_ready.value_or(false);
        const bool media_ok = folder.media_ready.value_or(false);
        if (name_ok && media_ok) ++ready;
        // The report keeps its own line breaks, so a folder name's are escaped here.
        folder_lines += fmt::format(
            "\n  {}  name={}  media={}",
            pad_characters(escape_control_characters(folder.os_folder_name.value_or("")), 45),
            name_ok ? "ok" : "NO", media_ok ? "ok" : "NO");
    }

    // The header is assembled after the loop because the ready count is known only once every
    // folder has been seen.
    std::string report =
        fmt::format("Batch:   {}  ready={}\nFolders: {}/{} ready\nRejected: {}\n",
                    batch->batch_id.value_or(""), batch->ready.value_or(false) ? "True" : "False",
                    ready, folders.size(), batch->rejected_count.value_or(0));
    report += folder_lines;
    report += '\n';
    report += Session::counts_summary(session_.compute_counts());
    // Each note that unfinished_export_notes gives for the catalog folder is appended on its own
    // line.
    for (const std::string& note : unfinished_export_notes(session_.catalog_path())) {
        report += "\n" + note;
    }
    return report;
}

std::pair<std::string, std::string> Vorirero::validate_place(std::int64_t place_id) {
    return validation_.ensure_place(place_id);
}

std::optional<Batch> Vorirero::get_batch() const {
    BatchDB* db = session_.db();
    return db ? db->get_batch() : std::nullopt;
}

std::vector<Folder> Vorirero::get_folders() const {
    BatchDB* db = session_.db();
    return db ? db->get_folders() : std::vector<Folder>{};
}

std::optional<Folder> Vorirero::get_folder(std::int64_t item_set_id) const {
    BatchDB* db = session_.db();
    return db ? db->get_folder_by_item_set(item_set_id) : std::nullopt;
}

std::optional<Media> Vorirero::get_media(std::int64_t media_id) const {
    BatchDB* db = session_.db();
    return db ? db->get_media(media_id) : std::nullopt;
}

std::vector<MediaWithDoc> Vorirero::get_media_for_folder(std::int64_t item_set_id) const {
    BatchDB* db = session_.db();
    return db ? db->get_media_for_folder(item_set_id) : std::vector<MediaWithDoc>{};
}

}  // namespace tollbeck
