#include "core/services/folder_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/exiftool_util.h"
#include "core/fs_util.h"
#include "core/models.h"
#include "core/naming.h"
#include "core/progress.h"
#include "core/rename_journal.h"
#include "core/services/screening.h"
#include "core/services/validation.h"
#include "core/session.h"
#include "core/validator.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

struct NameParts {
    std::string stem;
    std::string suffix;  // with its dot, as written; empty when the name has none
};

// The suffix runs from the last dot to the end and exists only when that dot is neither the
// first nor the last character of the name, the same rule as the PDF test.
NameParts split_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// The place part of the canonical names of a valid place's files. A place text with nothing
// left after the slug rule (no ASCII letter or digit) would give names that start with the
// index delimiter and that the name grammar cannot read back, so the place id stands in then.
std::string place_identifier_slug(const std::string& place_item, std::int64_t place_id) {
    std::string slug = slugify(place_item);
    if (slug.empty()) slug = fmt::format("Place_{}", place_id);
    return slug;
}

// The media row of a file that belongs to no document: everything screening found, no page.
NewMedia unplaced_media(std::int64_t item_set_id, const std::string& name,
                        const std::string& relative, const ScreenResult& screened) {
    const ScreenProps& p = screened.props;
    return NewMedia{.item_set_id = item_set_id,
                    .filename = name,
                    .filepath = relative,
                    .page_num = 0,
                    .capture_date = p.capture_date,
                    .file_size_mb = p.file_size_mb,
                    .pixel_width = p.pixel_width,
                    .pixel_height = p.pixel_height,
                    .format = p.format,
                    .format_issues = join_format_issues(p.format_issues),
                    .repair_issues = join_repair_issues(p.repair_issues),
                    .ready = false,
                    .name_ready = false};
}

}  // namespace

std::vector<fs::path> list_media_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code error;
        // A link that leads nowhere, or an entry that vanished since the listing, is no file.
        if (entry.is_regular_file(error)) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<NaturalKey, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) keyed.emplace_back(natural_key(name), std::move(name));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> files;
    files.reserve(keyed.size());
    for (const auto& [key, name] : keyed) files.push_back(folder / name);
    return files;
}

FolderScanner::FolderScanner(Session& session, ValidationService& validation,
                             ScreeningService& screening, fs::path folder_path,
                             std::int64_t item_set_id, std::string batch_folder_id,
                             std::string operation)
    : session_(session),
      validation_(validation),
      screening_(screening),
      folder_path_(std::move(folder_path)),
      item_set_id_(item_set_id),
      batch_folder_id_(std::move(batch_folder_id)),
      operation_(std::move(operation)) {}

void FolderScanner::run(ProgressMeter* progress) {
    docs_.clear();
    place_by_slug_.clear();
    capture_runs_.clear();

    std::vector<fs::path> files;
    try {
        files = list_media_files(folder_path_);
    } catch (const fs::filesystem_error& error) {
        // The folder vanished or cannot be read: it gets no files and so stays not ready, and
        // the other folders are still scanned.
        session_.log(fmt::format("    Cannot list folder: {}", error.code().message()), "error");
    }
    const auto listed = static_cast<std::int64_t>(files.size());
    const bool leftover_temp = skip_interrupted_rewrites(files);
    // A linked file's indexed name reserves its index too: the file it stands for may come back.
    highest_named_index_ = 0;
    for (const fs::path& file : files) {
        const std::optional<MediaName> indexed =
            parse_media_name(split_suffix(file.filename().string()).stem);
        if (indexed) highest_named_index_ = std::max(highest_named_index_, indexed->doc_index);
    }
    skip_linked_files(files);
    if (progress != nullptr) progress->advance(listed - static_cast<std::int64_t>(files.size()));
    // The files are screened ahead on the pool; everything that follows from a result (the
    // rename, the rows, the log lines) happens here, file after file, as in a serial walk.
    FolderScreening screening(screening_, files, screening_.threads());
    for (const fs::path& file : files) {
        process_file(file, screening.next());
        if (progress != nullptr) progress->advance();
    }
    session_.db()->recalculate_folder_status(item_set_id_);
    // The leftover is a file in the folder that no row lists: the folder is not ready until the
    // operator has removed or restored it.
    if (leftover_temp) session_.db()->set_folder_media_not_ready(item_set_id_);
}

bool FolderScanner::skip_interrupted_rewrites(std::vector<fs::path>& files) {
    // A repair that a crash stopped before its rename leaves its temporary file beside the
    // original, which is still whole. Scanned, the copy would become a second media row, or be
    // renamed into the batch by an assignment; it is only reported, for the operator to remove.
    const bool leftover = std::erase_if(files, [this](const fs::path& file) {
                              if (!is_hidden_temp_name(file.filename()) &&
                                  !is_exiftool_temp_name(file.filename())) {
                                  return false;
                              }
                              session_.log(
                                  fmt::format("    Skipped {}: temporary file of an interrupted "
                                              "repair, not a media file \u2014 left in place; the "
                                              "folder stays not ready until it is removed or "
                                              "restored.",
                                              file.filename().string()),
                                  "warning");
                              return true;
                          }) > 0;
    // A backup copy interrupted the same way leaves its temporary in `repaired`; the backup
    // names there only ever hold whole copies.
    for (const fs::path& temp : hidden_temps_in(folder_path_ / "repaired")) {
        session_.log(fmt::format("    Skipped repaired/{}: temporary file of an interrupted backup "
                                 "\u2014 left in place.",
                                 temp.string()),
                     "warning");
    }
    return leftover;
}

std::int64_t FolderScanner::next_free_doc_index() const {
    return std::max(session_.db()->next_doc_index(item_set_id_), highest_named_index_ + 1);
}

void FolderScanner::skip_linked_files(std::vector<fs::path>& files) {
    std::erase_if(files, [this](const fs::path& file) {
        if (!fs::is_symlink(file)) return false;
        session_.log(fmt::format("    Skipped {}: symbolic link, never followed for a rename "
                                 "\u2014 not ready until it is replaced by the file itself.",
                                 file.filename().string()),
                     "warning");
        register_skipped(file, ScreenResult{}, std::string(LINKED_FILE_NOTE));
        return true;
    });
}

std::string FolderScanner::relative_path(const fs::path& file) const {
    return screening_.cache_key(file).value_or(
        (fs::path("media") / folder_path_.filename() / file.filename()).string());
}

void FolderScanner::register_unready(const fs::path& file, const ScreenResult& screened,
                                     const std::vector<std::string>& notes) {
    NewMedia row =
        unplaced_media(item_set_id_, file.filename().string(), relative_path(file), screened);
    row.filename_issues = join_filename_issues(notes);
    session_.db()->insert_media(row);
    session_.log("    Not-ready name.", "info");
}

void FolderScanner::register_skipped(const fs::path& file, const ScreenResult& screened,
                                     const std::string& message) {
    NewMedia row =
        unplaced_media(item_set_id_, file.filename().string(), relative_path(file), screened);
    row.pdf_pages = screened.props.pdf_pages;
    row.filename_issues = message;
    session_.db()->insert_media(row);
}

void FolderScanner::flag_copy(const fs::path& file, ScreenResult& screened) const {
    if (screened.sha256.empty()) return;
    for (const std::string& first : session_.db()->media_paths_with_sha256(
             screened.sha256, relative_path(file), SAME_CONTENT_PREFIX)) {
        // A row whose file has gone was moved away by hand since its scan: this may be that very
        // file under its new name, which is no copy of itself.
        std::error_code error;
        if (!fs::exists(session_.batch_path() / first, error)) continue;
        screened.accepted = false;
        screened.props.format_issues.push_back(
            fmt::format("{}{}", SAME_CONTENT_PREFIX, fs::path(first).generic_string()));
        // A second copy is not repaired but removed: Reject is its only action.
        screened.props.repair_issues.assign(1, std::string(REPAIR_REJECT));
        return;
    }
}

void FolderScanner::journal_rename(const fs::path& from, const fs::path& to,
                                   const std::string& sha256) {
    const std::string failure = append_rename_record(session_.catalog_path(), relative_path(from),
                                                     relative_path(to), operation_, sha256);
    if (!failure.empty()) {
        session_.count_write_failure();
        session_.log(fmt::format("    renames.csv write failed: {}", failure), "warning");
    }
}

void FolderScanner::process_file(const fs::path& file, ScreenResult screened) {
    BatchDB& db = *session_.db();
    const std::string name = file.filename().string();

    flag_copy(file, screened);
    const ScreenProps& props = screened.props;
    const std::string format_issues = join_format_issues(props.format_issues);
    if (!screened.accepted) {
        session_.log(fmt::format("    Format issue: {}", format_issues), "warning");
    }

    const bool is_pdf = is_pdf_filename(name);
    const NameParts parts = split_suffix(name);
    const std::optional<MediaName> indexed = parse_media_name(parts.stem);
    const std::optional<CaptureName> capture =
        indexed ? std::nullopt : parse_capture_name(parts.stem);
    std::vector<std::string> notes;
    if (!indexed && !capture) {
        notes.emplace_back(NAME_NOT_READY_NOTE);
        register_unready(file, screened, notes);
        return;
    }

    std::string place_slug;
    std::optional<std::string> doc_type;
    std::optional<std::int64_t> place_id;
    std::optional<std::int64_t> doc_index;
    if (indexed) {
        place_slug = indexed->place_slug;
        doc_index = indexed->doc_index;
        doc_type = indexed->doc_type;
        place_id = indexed->place_id;
        const auto tracked = docs_.find(*doc_index);
        if (!place_id && tracked != docs_.end() && tracked->second.place_slug == place_slug) {
            place_id = tracked->second.place_id;
            if (!doc_type) doc_type = tracked->second.doc_type;
        } else if (!place_id) {
            const auto known = place_by_slug_.find(place_slug);
            if (known != place_by_slug_.end()) place_id = known->second;
        }
    } else {
        place_slug = capture->place_slug;
        doc_type = capture->doc_type;
        place_id = capture->place_id;
        if (!place_id) {
            const auto run = capture_runs_.find(place_slug);
            if (run == capture_runs_.end()) {
                notes.emplace_back(NAME_NOT_READY_NOTE);
                register_unready(file, screened, notes);
                return;
            }
            const TrackedDoc& run_doc = docs_.at(run->second);
            place_id = run_doc.place_id;
            if (!doc_type) doc_type = run_doc.doc_type;
            // A PDF is a document by itself, so it takes the run's place and type only.
            if (!is_pdf) doc_index = run->second;
        }
    }

    bool place_valid = false;
    std::string place_item;
    if (place_id) {
        const auto [status, item] = validation_.ensure_place(*place_id);
        if (is_valid_catalog_status(status)) {
            place_valid = true;
            place_item = item.empty() ? place_slug : item;
            if (!validation_.place_associated_with_folder(*place_id, item_set_id_)) {
                notes.insert(notes.begin(), std::string(PLACE_FOLDER_MISMATCH_NOTE));
                session_.log(fmt::format("    {}", PLACE_FOLDER_MISMATCH_NOTE), "warning");
            }
        } else {
            const std::string note = place_failure_note(*place_id, status);
            notes.push_back(note);
            session_.log(fmt::format("    {} ({})", note, status), "error");
        }
    } else {
        notes.emplace_back(NO_PLACE_ID_NOTE);
    }
    if (place_valid) place_by_slug_[place_slug] = *place_id;

    const std::string identifier_slug =
        place_valid ? place_identifier_slug(place_item, *place_id) : place_slug;
    if (!doc_type) notes.emplace_back(NEEDS_DOC_TYPE_NOTE);
    if (!doc_index) doc_index = next_free_doc_index();

    const auto tracked = docs_.find(*doc_index);
    const bool opens_doc = tracked == docs_.end();
    if (!opens_doc) {
        const TrackedDoc& existing = tracked->second;
        std::string message;
        if (existing.place_slug != place_slug) {
            message = fmt::format(
                "doc_index {:04} conflicts with existing place name \u2014 skipped.", *doc_index);
        } else if (is_pdf || existing.has_pdf) {
            message =
                fmt::format("{} doc_index {:04} \u2014 skipped.", PDF_SOLE_MEDIA_NOTE, *doc_index);
        }
        if (!message.empty()) {
            session_.log(fmt::format("    ERROR: {}", message), "error");
            register_skipped(file, screened, message);
            return;
        }
    }

    TrackedDoc doc = opens_doc ? TrackedDoc{.place_slug = place_slug,
                                            .identifier_slug = identifier_slug,
                                            .doc_type = doc_type,
                                            .place_id = place_valid ? place_id : std::nullopt,
                                            .has_pdf = is_pdf}
                               : tracked->second;
    const std::int64_t page = doc.pages + 1;

    // The rename comes before the rows are written, so that a file (and a document it opens)
    // whose canonical name could not be given is registered as not ready.
    std::string current_name = name;
    if (place_valid) {
        const std::string canonical = canonical_media_filename(
            doc.identifier_slug, *doc_index, page, doc.doc_type, *place_id, parts.suffix);
        if (canonical != name) {
            const fs::path target = folder_path_ / canonical;
            if (const std::error_code error = rename_no_replace(file, target)) {
                const std::string text = rename_error_text(error, file, target);
                session_.count_write_failure();
                session_.log(fmt::format("    Rename failed: {}", text), "error");
                notes.push_back("Rename failed: " + text);
            } else {
                db.update_file_cache_path(relative_path(file), relative_path(target));
                session_.log(fmt::format("    {} -> {}", name, canonical), "info");
                journal_rename(file, target, screened.sha256);
                current_name = canonical;
            }
        }
    }

    const bool name_ready = notes.empty();
    const bool ready = screened.accepted && name_ready;

    if (opens_doc) {
        doc.doc_item_id = db.insert_doc(NewDoc{
            .place_item_id = doc.place_id,
            .folder_doc_sequence = *doc_index,
            .item_set_id = item_set_id_,
            .doc_title = format_doc_title(place_valid ? place_item : place_slug, doc_type),
            .doc_type_code = doc_type,
            .date_accepted = props.capture_date,
            .batch_doc_id = batch_doc_id(batch_folder_id_, identifier_slug, *doc_index, doc_type),
            .ready = ready});
        if (capture && !is_pdf) capture_runs_[place_slug] = *doc_index;
    }
    doc.pages = page;
    const std::int64_t doc_item_id = doc.doc_item_id;
    const std::string media_id =
        batch_media_id(batch_folder_id_, doc.identifier_slug, *doc_index, page, doc.doc_type);
    docs_[*doc_index] = std::move(doc);

    const std::int64_t page_count = props.pdf_pages && *props.pdf_pages > 0 ? *props.pdf_pages : 1;
    db.increment_doc_pages(doc_item_id, props.capture_date, page_count);

    db.insert_media(NewMedia{.doc_item_id = doc_item_id,
                             .item_set_id = item_set_id_,
                             .filename = current_name,
                             .batch_media_id = media_id,
                             .filepath = relative_path(folder_path_ / current_name),
                             .page_num = page,
                             .capture_date = props.capture_date,
                             .file_size_mb = props.file_size_mb,
                             .pixel_width = props.pixel_width,
                             .pixel_height = props.pixel_height,
                             .format = props.format,
                             .format_issues = format_issues,
                             .repair_issues = join_repair_issues(props.repair_issues),
                             .ready = ready,
                             .filename_issues = join_filename_issues(notes),
                             .name_ready = name_ready,
                             .pdf_pages = props.pdf_pages});
}

}  // namespace tollbeck
