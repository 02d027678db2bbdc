#include "core/services/folder_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/catalog/validator.h"
#include "core/constants.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/media/exiftool_util.h"
#include "core/media/repair_media.h"
#include "core/models.h"
#include "core/naming.h"
#include "core/progress.h"
#include "core/rename_journal.h"
#include "core/services/rename_plan.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "core/services/validation.h"
#include "core/stop_request.h"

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

std::vector<fs::path> FolderScanner::walk_files(std::vector<fs::path>& linked, std::int64_t& listed,
                                                std::vector<std::string>& leftover_temps) {
    std::vector<fs::path> files;
    try {
        files = list_media_files(folder_path_);
    } catch (const fs::filesystem_error& error) {
        // The folder vanished or cannot be read: it gets no files and so stays not ready, and
        // the other folders are still scanned.
        session_.log(fmt::format("    Cannot list folder: {}", error.code().message()), "error");
    }
    listed = static_cast<std::int64_t>(files.size());
    leftover_temps = skip_interrupted_rewrites(files);
    // A linked file's indexed name reserves its index too: the file it stands for may come back.
    highest_named_index_ = 0;
    for (const fs::path& file : files) {
        const std::optional<MediaName> indexed =
            parse_media_name(split_suffix(file.filename().string()).stem);
        if (indexed) highest_named_index_ = std::max(highest_named_index_, indexed->doc_index);
    }
    skip_linked_files(files, linked);
    return files;
}

bool FolderScanner::run(ProgressMeter* progress) {
    // A repair that a kill stopped after its rename gets its log row before the folder is read.
    for (const std::string& line :
         recover_interrupted_repairs(folder_path_, session_.catalog_path())) {
        session_.log("    " + line, "warning");
    }
    std::vector<fs::path> linked;
    std::int64_t listed = 0;
    std::vector<std::string> leftover_temps;
    const std::vector<fs::path> files = walk_files(linked, listed, leftover_temps);
    for (const fs::path& file : linked) {
        register_skipped(file, ScreenResult{}, std::string(LINKED_FILE_NOTE));
    }
    if (progress != nullptr) progress->advance(listed - static_cast<std::int64_t>(files.size()));

    // Every file is screened before anything is renamed, so that the plan carries each file's
    // checksum into the journal. The files are screened ahead on the pool.
    std::vector<ScreenResult> screened;
    screened.reserve(files.size());
    {
        FolderScreening screening(screening_, files, screening_.threads());
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (stop_requested()) {
                session_.log(
                    "    Stopped before every file of the folder was screened \u2014 "
                    "nothing of it renamed or registered; not ready until it is "
                    "scanned again.",
                    "warning");
                session_.db()->set_folder_media_not_ready(item_set_id_);
                return false;
            }
            screened.push_back(screening.next());
            if (progress != nullptr) progress->advance();
        }
    }

    FolderPlan planned = plan(files);
    apply(planned, screened);
    std::map<std::int64_t, std::int64_t> doc_ids;  // document index -> row id
    for (std::size_t i = 0; i < planned.files.size(); ++i) {
        register_file(planned, i, std::move(screened[i]), doc_ids);
    }
    session_.db()->recalculate_folder_status(item_set_id_);
    // The leftover is a file in the folder that no row lists: the folder is not ready until the
    // operator has removed or restored it.
    if (!leftover_temps.empty()) {
        std::string names;
        for (const std::string& name : leftover_temps) names += (names.empty() ? "" : " ") + name;
        session_.db()->set_folder_media_not_ready(
            item_set_id_, fmt::format("{}{}", LEFTOVER_TEMP_NOTE_PREFIX, names));
    }
    return true;
}

FolderPlan FolderScanner::preview() {
    std::vector<fs::path> linked;
    std::int64_t listed = 0;
    std::vector<std::string> leftover_temps;
    return plan(walk_files(linked, listed, leftover_temps));
}

std::vector<std::string> FolderScanner::skip_interrupted_rewrites(std::vector<fs::path>& files) {
    // A repair that a crash stopped before its rename leaves its temporary file beside the
    // original, which is still whole. Scanned, the copy would become a second media row, or be
    // renamed into the batch by an assignment; it is only reported, for the operator to remove.
    std::vector<std::string> leftover;
    std::erase_if(files, [this, &leftover](const fs::path& file) {
        if (!is_hidden_temp_name(file.filename()) && !is_exiftool_temp_name(file.filename())) {
            return false;
        }
        leftover.push_back(file.filename().string());
        session_.log(fmt::format("    Skipped {}: temporary file of an interrupted "
                                 "repair, not a media file \u2014 left in place; the "
                                 "folder stays not ready until it is removed or "
                                 "restored.",
                                 file.filename().string()),
                     "warning");
        return true;
    });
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

std::int64_t FolderScanner::next_free_doc_index(const FolderPlan& plan) const {
    const std::int64_t highest_doc = plan.docs.empty() ? 0 : plan.docs.rbegin()->first;
    return std::max(highest_doc, highest_named_index_) + 1;
}

void FolderScanner::skip_linked_files(std::vector<fs::path>& files, std::vector<fs::path>& linked) {
    std::erase_if(files, [this, &linked](const fs::path& file) {
        if (!fs::is_symlink(file)) return false;
        session_.log(fmt::format("    Skipped {}: symbolic link, never followed for a rename "
                                 "\u2014 not ready until it is replaced by the file itself.",
                                 file.filename().string()),
                     "warning");
        linked.push_back(file);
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
    session_.log(fmt::format("    Not-ready name: {}.", file.filename().string()), "info");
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

FolderPlan FolderScanner::plan(const std::vector<fs::path>& files) {
    place_by_slug_.clear();
    capture_runs_.clear();
    FolderPlan planned;
    planned.files.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        planned.files.push_back(PlannedFile{.file = files[i]});
        plan_file(planned, i);
    }
    number_pages(planned);
    return planned;
}

void FolderScanner::plan_file(FolderPlan& plan, std::size_t index) {
    PlannedFile& planned = plan.files[index];
    const std::string name = planned.file.filename().string();
    const bool is_pdf = is_pdf_filename(name);
    const NameParts parts = split_suffix(name);
    const std::optional<MediaName> indexed = parse_media_name(parts.stem);
    const std::optional<CaptureName> capture =
        indexed ? std::nullopt : parse_capture_name(parts.stem);
    std::vector<std::string>& notes = planned.notes;
    if (!indexed && !capture) {
        notes.emplace_back(NAME_NOT_READY_NOTE);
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
        planned.page_in_name = indexed->page_index;
        const auto tracked = plan.docs.find(*doc_index);
        if (!place_id && tracked != plan.docs.end() && tracked->second.place_slug == place_slug) {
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
                return;
            }
            const PlannedDoc& run_doc = plan.docs.at(run->second);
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
    planned.place_id = place_id;
    planned.place_valid = place_valid;

    const std::string identifier_slug =
        place_valid ? place_identifier_slug(place_item, *place_id) : place_slug;
    if (!doc_type) notes.emplace_back(NEEDS_DOC_TYPE_NOTE);
    if (!doc_index) doc_index = next_free_doc_index(plan);

    const auto tracked = plan.docs.find(*doc_index);
    if (tracked != plan.docs.end()) {
        const PlannedDoc& existing = tracked->second;
        // Two spellings of one place (a delivered name beside one already given its canonical
        // name) make one document when both names carry the same place and their page numbers
        // do not collide; names that claim one page of one document are two documents.
        const bool same_place =
            existing.place_slug == place_slug ||
            (indexed && indexed->place_id && existing.named_place_id == indexed->place_id &&
             std::none_of(existing.pages.begin(), existing.pages.end(), [&](std::size_t page) {
                 return plan.files[page].page_in_name == indexed->page_index;
             }));
        if (!same_place) {
            planned.message = fmt::format(
                "doc_index {:04} conflicts with existing place name \u2014 skipped.", *doc_index);
        } else if (is_pdf || existing.has_pdf) {
            planned.message =
                fmt::format("{} doc_index {:04} \u2014 skipped.", PDF_SOLE_MEDIA_NOTE, *doc_index);
        }
        if (!planned.message.empty()) {
            planned.kind = PlannedFile::Kind::skipped;
            session_.log(fmt::format("    ERROR: {}", planned.message), "error");
            return;
        }
    } else {
        plan.docs.emplace(*doc_index,
                          PlannedDoc{.place_slug = place_slug,
                                     .identifier_slug = identifier_slug,
                                     .title_place = place_valid ? place_item : place_slug,
                                     .doc_type = doc_type,
                                     .place_id = place_valid ? place_id : std::nullopt,
                                     .named_place_id = indexed ? indexed->place_id : place_id,
                                     .has_pdf = is_pdf,
                                     .first_file = index});
        if (capture && !is_pdf) capture_runs_[place_slug] = *doc_index;
    }
    planned.kind = PlannedFile::Kind::page;
    planned.doc_index = *doc_index;
    plan.docs.at(*doc_index).pages.push_back(index);
}

void FolderScanner::number_pages(FolderPlan& plan) const {
    for (auto& [doc_index, doc] : plan.docs) {
        // The walk's order but for an indexed name's own page number, which comes first: names
        // of one spelling already meet in that order, names of two only through it.
        std::stable_sort(doc.pages.begin(), doc.pages.end(), [&plan](std::size_t a, std::size_t b) {
            return plan.files[a].page_in_name < plan.files[b].page_in_name;
        });
        std::int64_t page = 0;
        for (const std::size_t index : doc.pages) {
            PlannedFile& file = plan.files[index];
            file.page = ++page;
            if (!file.place_valid) continue;
            const std::string name = file.file.filename().string();
            const std::string canonical =
                canonical_media_filename(doc.identifier_slug, doc_index, page, doc.doc_type,
                                         *file.place_id, split_suffix(name).suffix);
            if (canonical != name) file.target = canonical;
        }
    }
}

void FolderScanner::apply(FolderPlan& plan, const std::vector<ScreenResult>& screened) {
    std::vector<RenameStep> steps;
    std::vector<std::size_t> step_files;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const PlannedFile& file = plan.files[i];
        if (file.target.empty()) continue;
        if (!renaming_) {
            plan.files[i].notes.emplace_back(NOT_RENAMED_NOTE);
            continue;
        }
        const fs::path target = folder_path_ / file.target;
        steps.push_back(RenameStep{.from = file.file,
                                   .to = target,
                                   .from_key = relative_path(file.file),
                                   .to_key = relative_path(target),
                                   .sha256 = screened[i].sha256});
        step_files.push_back(i);
    }
    run_rename_plan(session_, steps, operation_, "    ");
    for (std::size_t s = 0; s < steps.size(); ++s) {
        PlannedFile& file = plan.files[step_files[s]];
        if (steps[s].done) {
            file.file = steps[s].to;
        } else {
            file.notes.push_back("Rename failed: " +
                                 rename_error_text(steps[s].error, steps[s].from, steps[s].to));
        }
    }
}

void FolderScanner::register_file(const FolderPlan& plan, std::size_t index, ScreenResult screened,
                                  std::map<std::int64_t, std::int64_t>& doc_ids) {
    BatchDB& db = *session_.db();
    const PlannedFile& file = plan.files[index];
    flag_copy(file.file, screened);
    const ScreenProps& props = screened.props;
    const std::string format_issues = join_format_issues(props.format_issues);
    if (!screened.accepted) {
        session_.log(fmt::format("    Format issue: {}", format_issues), "warning");
    }
    if (file.kind == PlannedFile::Kind::not_ready) {
        register_unready(file.file, screened, file.notes);
        return;
    }
    if (file.kind == PlannedFile::Kind::skipped) {
        register_skipped(file.file, screened, file.message);
        return;
    }

    const PlannedDoc& doc = plan.docs.at(file.doc_index);
    const bool name_ready = file.notes.empty();
    const bool ready = screened.accepted && name_ready;
    auto doc_id = doc_ids.find(file.doc_index);
    if (doc_id == doc_ids.end()) {
        doc_id =
            doc_ids
                .emplace(file.doc_index,
                         db.insert_doc(NewDoc{
                             .place_item_id = doc.place_id,
                             .folder_doc_sequence = file.doc_index,
                             .item_set_id = item_set_id_,
                             .doc_title = format_doc_title(doc.title_place, doc.doc_type),
                             .doc_type_code = doc.doc_type,
                             .date_accepted = props.capture_date,
                             .batch_doc_id = batch_doc_id(batch_folder_id_, doc.identifier_slug,
                                                          file.doc_index, doc.doc_type),
                             .ready = ready}))
                .first;
    }
    const std::int64_t page_count = props.pdf_pages && *props.pdf_pages > 0 ? *props.pdf_pages : 1;
    db.increment_doc_pages(doc_id->second, props.capture_date, page_count);

    db.insert_media(
        NewMedia{.doc_item_id = doc_id->second,
                 .item_set_id = item_set_id_,
                 .filename = file.file.filename().string(),
                 .batch_media_id = batch_media_id(batch_folder_id_, doc.identifier_slug,
                                                  file.doc_index, file.page, doc.doc_type),
                 .filepath = relative_path(file.file),
                 .page_num = file.page,
                 .capture_date = props.capture_date,
                 .file_size_mb = props.file_size_mb,
                 .pixel_width = props.pixel_width,
                 .pixel_height = props.pixel_height,
                 .format = props.format,
                 .format_issues = format_issues,
                 .repair_issues = join_repair_issues(props.repair_issues),
                 .ready = ready,
                 .filename_issues = join_filename_issues(file.notes),
                 .name_ready = name_ready,
                 .pdf_pages = props.pdf_pages});
}

}  // namespace tollbeck
