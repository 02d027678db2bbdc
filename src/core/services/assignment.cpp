/*
 * Assigns selected media to newly inserted documents in the batch database and renames each file
 * on disk to its canonical name. assign_media_to_doc validates the place, folder, type and PDF
 * rules, then either builds one multi-page document with the files as pages in ascending id order,
 * or hands off to assign_one_document_per_file to give each file its own document with consecutive
 * indices. For each file the database row gets its document, page and batch media id. rename_media
 * then renames the file without replacing another, journals the rename through journal_rename and
 * stores the new name. failed_renames_ is cleared on each call and reported at its end, and a stop
 * request ends either loop between files.
 */
#include "core/services/assignment.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/catalog/validator.h"
#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/naming.h"
#include "core/progress.h"
#include "core/rename_journal.h"
#include "core/services/session.h"
#include "core/services/validation.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace fs = std::filesystem;
namespace {

// Sorting makes page numbers and document indices follow media id order, whatever order the
// selection came in; duplicate ids are kept.
std::vector<std::int64_t> ascending(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Every new document is created ready and without an acceptance date; both its title and its batch
// doc id are derived from the place item text, slug, index and type.
NewDoc new_doc(std::int64_t place_id, std::string_view place_item, std::string_view place_slug,
               std::int64_t item_set_id, const std::string& folder_id, std::int64_t doc_index,
               const std::string& doc_type) {
    return NewDoc{.place_item_id = place_id,
                  .folder_doc_sequence = doc_index,
                  .item_set_id = item_set_id,
                  .doc_title = format_doc_title(place_item, doc_type),
                  .doc_type_code = doc_type,
                  .date_accepted = std::nullopt,
                  .batch_doc_id = batch_doc_id(folder_id, place_slug, doc_index, doc_type),
                  .ready = true};
}

}  // namespace

// Missing media rows are skipped, so only ids whose row exists and whose file name is a PDF are
// returned.
std::vector<std::int64_t> AssignmentService::pdf_media_ids(
    const std::vector<std::int64_t>& media_ids) const {
    std::vector<std::int64_t> pdfs;
    BatchDB* db = session_.db();
    if (db == nullptr) return pdfs;
    for (const std::int64_t id : media_ids) {
        const std::optional<Media> media = db->get_media(id);
        if (media && is_pdf_filename(media->filename.value_or(""))) pdfs.push_back(id);
    }
    return pdfs;
}

// Follows media to document to type code; any missing link, or an empty code, gives nullopt.
std::optional<std::string> AssignmentService::current_doc_type(std::int64_t media_id) const {
    BatchDB* db = session_.db();
    if (db == nullptr) return std::nullopt;
    const std::optional<Media> media = db->get_media(media_id);
    if (!media || !media->doc_item_id) return std::nullopt;
    const std::optional<Doc> doc = db->get_doc(*media->doc_item_id);
    if (!doc || !doc->doc_type_code || doc->doc_type_code->empty()) return std::nullopt;
    return doc->doc_type_code;
}

// The pair holds the document's place id and that place's item text; first is empty when any link
// is missing, and second is empty when the place row is missing.
PlaceInfo AssignmentService::current_place_info(std::int64_t media_id) const {
    BatchDB* db = session_.db();
    if (db == nullptr) return {};
    const std::optional<Media> media = db->get_media(media_id);
    if (!media || !media->doc_item_id) return {};
    const std::optional<Doc> doc = db->get_doc(*media->doc_item_id);
    if (!doc || !doc->place_item_id) return {};
    const std::optional<Place> place = db->get_place(*doc->place_item_id);
    return {doc->place_item_id, place ? place->place_item : std::nullopt};
}

bool AssignmentService::assign_media_to_doc(const std::vector<std::int64_t>& media_ids,
                                            std::optional<std::int64_t> place_id,
                                            std::optional<std::string> doc_type_code,
                                            bool is_multi_page) {
    BatchDB* db = session_.db();
    if (db == nullptr) return false;
    // An empty code is no code: it would give names without a type.
    if (doc_type_code && doc_type_code->empty()) doc_type_code.reset();

    // A PDF may only be the sole file of a multi-page document; a single selected PDF passes this
    // check.
    if (is_multi_page && media_ids.size() > 1 && !pdf_media_ids(media_ids).empty()) {
        session_.log(PDF_SOLE_MEDIA_NOTE, "error");
        return false;
    }

    std::string place_item;
    std::string place_slug;
    if (place_id) {
        const auto [status, item] = validation_.ensure_place(*place_id);
        if (!is_valid_catalog_status(status)) {
            session_.log(fmt::format("Place validation failed: {}", status), "error");
            return false;
        }
        place_item = item;
        place_slug = slugify(item);
    }

    // Checked only after place validation, so an empty selection with a bad place logs that error,
    // while an empty selection alone returns false without a message.
    if (media_ids.empty()) return false;
    const std::optional<Media> first = db->get_media(media_ids.front());
    if (!first) return false;
    if (!first->item_set_id) {
        session_.log(fmt::format("assign_media_to_doc failed: media {} belongs to no folder",
                                 media_ids.front()),
                     "error");
        return false;
    }
    // Only the first file's folder is checked, and its item set is used for every document created
    // below.
    const std::int64_t item_set_id = *first->item_set_id;

    if (place_id && !validation_.place_associated_with_folder(*place_id, item_set_id)) {
        session_.log(PLACE_FOLDER_MISMATCH_NOTE, "error");
        return false;
    }

    const std::optional<Folder> folder = db->get_folder_by_item_set(item_set_id);
    // An empty folder id is passed on into the batch doc and media ids when the folder row or its
    // id is missing.
    const std::string folder_id =
        folder && folder->batch_folder_id ? *folder->batch_folder_id : std::string();
    std::int64_t doc_index = db->next_doc_index(item_set_id);

    std::optional<std::string> doc_type = doc_type_code;
    if (!doc_type) {
        // The first file's type is only a precondition here: the per-file path receives
        // doc_type_code, not doc_type, so each file there uses its own current type.
        doc_type = current_doc_type(media_ids.front());
        if (!doc_type) {
            session_.log("Cannot determine doc type \u2014 first file has no existing document.",
                         "error");
            return false;
        }
    }

    std::optional<std::int64_t> doc_place = place_id;
    if (!place_id) {
        const PlaceInfo info = current_place_info(media_ids.front());
        if (!info.first) {
            session_.log("Cannot determine place \u2014 first file has no existing place.",
                         "error");
            return false;
        }
        // Only a multi-page document takes the first file's place. In per-file mode place_id stays
        // empty, so each file later looks up its own place, but the first file must still have
        // one.
        if (is_multi_page) {
            doc_place = info.first;
            place_item = info.second.value_or("");
            place_slug = slugify(place_item);
        }
    }

    ProgressMeter progress(session_.progress_sink(), "Assigning",
                           static_cast<std::int64_t>(media_ids.size()));
    // Both counters are reset so that the report at the end covers this call alone.
    session_.reset_write_failures();
    failed_renames_.clear();
    try {
        if (is_multi_page) {
            // The document row is inserted before any page is attached; pages are then numbered
            // from 1 in ascending id order.
            const std::int64_t doc_id = db->insert_doc(new_doc(
                *doc_place, place_item, place_slug, item_set_id, folder_id, doc_index, *doc_type));
            std::int64_t page = 0;
            for (const std::int64_t id : ascending(media_ids)) {
                // After the first page, so that the document is never left without one.
                if (page > 0 && stop_requested()) break;
                const ProgressStep step(progress);
                ++page;
                db->assign_media_to_doc(
                    id, doc_id, page,
                    batch_media_id(folder_id, place_slug, doc_index, page, *doc_type));
                rename_media(id, *doc_place, place_slug, doc_index, page, *doc_type);
            }
            // Runs after a stop as well, over the pages that were assigned so far.
            db->renumber_doc_pages(doc_id);
        } else {
            assign_one_document_per_file(ascending(media_ids), item_set_id, folder_id, doc_index,
                                         place_id, place_item, doc_type_code, progress);
        }
    } catch (const std::exception& error) {
        // On an exception the folder and batch status recalculation below is skipped; files
        // already assigned keep their rows and names.
        session_.log(fmt::format("assign_media_to_doc failed: {}", error.what()), "error");
        return false;
    }

    // Every file assigned so far has its row, name and journal record; the rest keep theirs.
    if (stop_requested()) {
        session_.log(fmt::format("Assignment stopped: {} of {} file(s) assigned and renamed; the "
                                 "others keep their documents and names.",
                                 progress.report().done, media_ids.size()),
                     "warning");
    }
    db->recalculate_folder_status(item_set_id);
    db->recalculate_batch_ready();
    // Failed renames do not fail the call: those files keep their old names while still being
    // assigned to their new documents.
    if (!failed_renames_.empty()) {
        session_.log(fmt::format("Renames failed for {} file(s), which keep their old names: {}",
                                 failed_renames_.size(), fmt::join(failed_renames_, ", ")),
                     "error");
    }
    return true;
}

void AssignmentService::assign_one_document_per_file(
    std::vector<std::int64_t> ids, std::int64_t item_set_id, const std::string& folder_id,
    std::int64_t doc_index, const std::optional<std::int64_t>& given_place,
    const std::string& given_item, const std::optional<std::string>& given_type,
    ProgressMeter& progress) {
    BatchDB& db = *session_.db();
    // A skipped file still uses up its index: indices are never handed out twice.
    for (const std::int64_t id : ids) {
        // Unlike the multi-page path, a stop here can end the loop before the first file.
        if (stop_requested()) break;
        const ProgressStep step(progress);
        std::int64_t place_id = 0;
        // With a given place, the item text validated by the caller is used; otherwise each file's
        // own place supplies it.
        std::string place_item = given_item;
        if (given_place) {
            place_id = *given_place;
        } else {
            const PlaceInfo info = current_place_info(id);
            if (!info.first) {
                session_.log(fmt::format("Skipping media {}: no existing place.", id), "warning");
                ++doc_index;
                continue;
            }
            place_id = *info.first;
            place_item = info.second.value_or("");
        }
        const std::optional<std::string> doc_type = given_type ? given_type : current_doc_type(id);
        if (!doc_type) {
            session_.log(fmt::format("Skipping media {}: no existing doc type.", id), "warning");
            ++doc_index;
            continue;
        }

        // For example, with doc_index 5 and three files where the second has no place, documents 5
        // and 7 are created and index 6 stays unused.
        const std::string place_slug = slugify(place_item);
        const std::int64_t doc_id = db.insert_doc(new_doc(
            place_id, place_item, place_slug, item_set_id, folder_id, doc_index, *doc_type));
        db.assign_media_to_doc(id, doc_id, 1,
                               batch_media_id(folder_id, place_slug, doc_index, 1, *doc_type));
        rename_media(id, place_id, place_slug, doc_index, 1, *doc_type);
        // Renumbered after each single-page document, rather than once at the end as in the
        // multi-page path.
        db.renumber_doc_pages(doc_id);
        ++doc_index;
    }
}

void AssignmentService::journal_rename(const fs::path& from, const fs::path& to) {
    // The hash screening took of the file under its old name, where the cache still has it.
    const std::optional<RowMap> cached = session_.db()->get_file_cache(from.string());
    // generic_string writes forward slashes, as the journal's columns require. A journal failure
    // does not undo the rename, which has already happened; it only counts a write failure and
    // logs a warning.
    const std::string failure =
        append_rename_record(session_.catalog_path(), from.generic_string(), to.generic_string(),
                             "assignment", cached ? cached->get_text("sha256").value_or("") : "");
    if (!failure.empty()) {
        session_.count_write_failure();
        session_.log(fmt::format("  renames.csv write failed: {}", failure), "warning");
    }
}

void AssignmentService::rename_media(std::int64_t media_id, std::int64_t place_id,
                                     std::string_view place_slug, std::int64_t doc_index,
                                     std::int64_t page_num, std::string_view doc_type) {
    BatchDB& db = *session_.db();
    const std::optional<Media> media = db.get_media(media_id);
    if (!media) return;

    const fs::path relative = media->filepath.value_or("");
    // Without a file name on record the joined path would name the batch folder itself.
    const std::string name = media->filename.value_or("");
    // has_filename is false for an empty stored path and for one ending in a separator.
    if (!relative.has_filename()) {
        session_.count_write_failure();
        failed_renames_.push_back(name);
        session_.log(fmt::format("  Rename failed for {}: no file path on record", name), "error");
        return;
    }
    // A stored path that leads out of the batch (absolute, "..", a link on the way) would
    // rename a file that is not the batch's.
    const std::optional<fs::path> inside = path_inside(session_.batch_path(), relative);
    if (!inside) {
        session_.count_write_failure();
        failed_renames_.push_back(name);
        session_.log(fmt::format("  Rename refused for {}: its stored path '{}' leads out of the "
                                 "batch folder",
                                 name, relative.string()),
                     "error");
        return;
    }
    const fs::path old_path = *inside;
    // The canonical name keeps the old extension, for example ".tif".
    const std::string new_name = canonical_media_filename(place_slug, doc_index, page_num, doc_type,
                                                          place_id, old_path.extension().string());
    const fs::path new_path = old_path.parent_path() / new_name;

    // When the name is already canonical, nothing is renamed or journalled, but the row is still
    // updated below.
    if (new_path != old_path) {
        // The error is returned as a code, not thrown, so one failed file is recorded in
        // failed_renames_ and the loop moves on; its row keeps the old name because the update
        // below is not reached.
        if (const std::error_code error = rename_no_replace(old_path, new_path)) {
            session_.count_write_failure();
            failed_renames_.push_back(old_path.filename().string());
            session_.log(fmt::format("  Rename failed for {}: {}", old_path.filename().string(),
                                     rename_error_text(error, old_path, new_path)),
                         "error");
            return;
        }
        session_.log(fmt::format("  {} -> {}", old_path.filename().string(), new_name), "info");
        // The journal gets relative paths built from the stored path, not the absolute ones used
        // for the rename.
        journal_rename(relative, relative.parent_path() / new_name);
    }
    // Updated only after a successful rename or a no-op, so the stored name and path always match
    // the file on disk.
    db.update_media_filename(media_id, new_name, (relative.parent_path() / new_name).string());
}

}  // namespace tollbeck
