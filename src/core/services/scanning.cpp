/*
 * Rebuilds the batch database from the media folders on disk, and previews the same work without
 * writing anything. scan_batch lists the folders, setting folder links apart, and numbers them
 * with assign_folder_indices from their names and the folder cache. It then walks them in number
 * order through scan_folder, which takes the folder's title from the catalog, renames the folder
 * through a rename plan, writes its row and hands its files to a FolderScanner. preview_batch,
 * preview_rescan and rescan_folder reuse the naming and file-plan steps. Each entry point holds a
 * ScanOutageScope, so the validation service's memory of unreachable hosts lasts only that one
 * call.
 */
#include "core/services/scanning.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/db/batch_db.h"
#include "core/fs_util.h"
#include "core/progress.h"
#include "core/rename_journal.h"
#include "core/services/export.h"
#include "core/services/folder_scanner.h"
#include "core/services/reject.h"
#include "core/services/rename_plan.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "core/services/validation.h"
#include "core/stop_request.h"

namespace tollbeck {
namespace {

namespace fs = std::filesystem;

// Written for every folder reached after a stop request, so that those folders keep a row that is
// not ready.
constexpr std::string_view NOT_SCANNED_NOTE = "Not scanned: the scan was stopped";

// The folder's own name, also when the path was given with a trailing separator.
std::string last_component(const fs::path& path) {
    // For "media/F2-x/" the filename is empty, so the parent path "media/F2-x" gives "F2-x".
    fs::path name = path.filename();
    if (name.empty()) name = path.parent_path().filename();
    return name.string();
}

// The media folders in scan order; links to folders go to `linked` instead, as nothing of the
// scan may rename or write through them.
std::vector<std::string> list_media_folders(const fs::path& media,
                                            std::vector<std::string>& linked) {
    std::vector<std::string> names;
    // A media folder that cannot be listed throws here, and the error is not caught in this file.
    for (const fs::directory_entry& entry : fs::directory_iterator(media)) {
        std::error_code error;
        // is_directory follows links, so a link to a folder passes this test and is_symlink then
        // sends it to `linked`; plain files, and entries whose type cannot be read, are skipped.
        if (!entry.is_directory(error)) continue;
        (entry.is_symlink(error) ? linked : names).push_back(entry.path().filename().string());
    }
    // Only the real folders are sorted; `linked` keeps the order of the directory listing.
    std::sort(names.begin(), names.end(), folder_name_less);
    return names;
}

// The slug of the canonical folder name. A title with nothing left after the slug rule would
// give a name whose index cannot be read back, so the folder's own slug stands in for it then.
std::string folder_slug(const std::string& title, const std::string& own_slug) {
    // Falls back in two steps: the title's slug, then the slugified own slug, then the own slug
    // unchanged.
    std::string slug = slugify(title);
    if (slug.empty()) slug = slugify(own_slug);
    if (slug.empty()) slug = own_slug;
    return slug;
}

// Keeps the validation service's memory of unreachable catalog hosts for one scan.
class ScanOutageScope {
public:
    // Starting in the constructor and ending in the destructor means end_scan runs on every return
    // and on every exception. Copying is deleted so that it runs exactly once.
    explicit ScanOutageScope(ValidationService& validation) : validation_(validation) {
        validation_.begin_scan();
    }
    ~ScanOutageScope() { validation_.end_scan(); }
    ScanOutageScope(const ScanOutageScope&) = delete;
    ScanOutageScope& operator=(const ScanOutageScope&) = delete;

private:
    ValidationService& validation_;
};

// Item sets that more than one parseable folder names.
std::set<std::int64_t> shared_item_sets(const std::vector<NumberedFolder>& folders) {
    std::set<std::int64_t> seen;
    std::set<std::int64_t> shared;
    for (const NumberedFolder& folder : folders) {
        // insert reports false from the second folder naming an item set on. Three folders naming
        // item set 7 put 7 into `shared` once. Folders that do not parse are ignored.
        if (folder.parsed && !seen.insert(folder.parsed->item_set_id).second) {
            shared.insert(folder.parsed->item_set_id);
        }
    }
    return shared;
}

// The files a walk of the folder will meet; none when it cannot be listed.
std::int64_t count_media_files(const fs::path& folder) {
    try {
        // If the folder cannot be listed, the count is 0, and the progress total is smaller by
        // that folder.
        return static_cast<std::int64_t>(list_media_files(folder).size());
    } catch (const fs::filesystem_error&) {
        return 0;
    }
}

// The folders as the scan walks them once numbered: by folder number, so that of two files with
// the same content the one in F2 is the original and the one in F10 the copy; folders without a
// number last, in name order.
std::vector<NumberedFolder> in_number_order(std::vector<NumberedFolder> folders) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const NumberedFolder& a, const NumberedFolder& b) {
                         // When either index is missing, a comes first only if it has an index and
                         // b does not. Two folders without an index are equal here, and
                         // stable_sort keeps their name order. Example: F2 (index 2) and F10
                         // (index 10) are listed "F10-" first, yet 2 < 10 puts F2 first.
                         if (!a.index || !b.index) return a.index.has_value() && !b.index;
                         return *a.index < *b.index;
                     });
    return folders;
}

}  // namespace

bool folder_name_less(const std::string& a, const std::string& b) {
    // Only the shared prefix is compared case-folded.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
        // The first differing folded byte decides: "F10-" against "F2-" compares '1' < '2', so F10
        // comes first.
        if (x != y) return x < y;
    }
    // When one name is a prefix of the other, the shorter name comes first.
    if (a.size() != b.size()) return a.size() < b.size();
    // Names equal but for case fall back to raw bytes, so "F2-" (0x46) comes before "f2-" (0x66).
    return a < b;
}

std::vector<NumberedFolder> assign_folder_indices(
    const std::vector<std::string>& sorted_names,
    const std::function<std::optional<std::int64_t>(std::int64_t)>& cached_index,
    std::int64_t max_cached_index) {
    std::vector<NumberedFolder> folders;
    folders.reserve(sorted_names.size());
    // Clamped at 0, so the first drawn index is at least 1.
    std::int64_t highest = std::max<std::int64_t>(max_cached_index, 0);
    // The first pass raises `highest` to every index written in a name, including those of later
    // folders, so a drawn number never takes an index that a later folder names.
    for (const std::string& name : sorted_names) {
        NumberedFolder folder{.name = name, .parsed = parse_folder_name(name)};
        if (folder.parsed && folder.parsed->folder_index) {
            highest = std::max(highest, *folder.parsed->folder_index);
        }
        folders.push_back(std::move(folder));
    }

    std::int64_t next_free = highest + 1;
    std::map<std::int64_t, std::string> claimed;  // index -> the folder that claimed it
    for (NumberedFolder& folder : folders) {
        // A folder that does not parse gets no index and claims nothing.
        if (!folder.parsed) continue;
        std::optional<std::int64_t> index = folder.parsed->folder_index;
        if (index) {
            const auto holder = claimed.find(*index);
            // Example: names "F3-a" and "F3-b" with a cache maximum of 5. The first folder keeps
            // 3; the second is marked as a duplicate of "F3-a" and draws 6.
            if (holder != claimed.end()) {
                folder.duplicate_of = holder->second;
                index = next_free++;
            }
        } else {
            // A name without an index reuses its item set's cached index. It draws a fresh number
            // when the cache has none or an earlier folder has already claimed that index.
            index = cached_index(folder.parsed->item_set_id);
            if (!index || claimed.contains(*index)) index = next_free++;
        }
        folder.index = index;
        // Records the claim so that later folders see it.
        claimed.emplace(*index, folder.name);
    }
    return folders;
}

bool ScanService::scan_batch() {
    BatchDB* db = session_.db();
    // Without an open database, nothing is touched and the call returns false.
    if (db == nullptr) {
        session_.log("No open batch \u2014 call load_or_initialize first.", "error");
        return false;
    }
    const std::optional<BatchName> batch = parse_batch_name(last_component(session_.batch_path()));
    // A batch folder whose name does not parse returns false without a log line.
    if (!batch) return false;
    // Resetting here makes the return value reflect this scan's write failures only.
    session_.reset_write_failures();

    // The tables must exist before the rename plan and the cache are read.
    db->create_all_tables();
    // Before any name is read: the names an interrupted walk planned are the ones to read.
    finish_unfinished_rename_plan(session_);
    db->clear_working_tables();
    // The batch row is written with the absolute batch path and today's local date.
    db->upsert_batch(batch->batch_id, batch->name, fs::absolute(session_.batch_path()).string(),
                     local_date_text());
    session_.log(fmt::format("Scanning batch {} \u2026", batch->batch_id), "info");
    // Held until the function returns, so every folder's catalog lookup shares one outage memory.
    const ScanOutageScope outage_scope(validation_);

    std::vector<std::string> linked;
    const std::vector<NumberedFolder> folders = assign_folder_indices(
        list_media_folders(session_.media_path(), linked),
        [db](std::int64_t item_set_id) -> std::optional<std::int64_t> {
            const std::optional<RowMap> row = db->get_folder_cache(item_set_id);
            return row ? row->get_int("folder_index") : std::nullopt;
        },
        db->max_folder_cache_index());
    // duplicate_of is set only when the name carried an index, so dereferencing
    // parsed->folder_index in the message is valid.
    for (const NumberedFolder& folder : folders) {
        if (!folder.duplicate_of) continue;
        session_.log(fmt::format("  Duplicate folder index F{}: '{}' collides with '{}' \u2014 "
                                 "reassigning to F{}.",
                                 *folder.parsed->folder_index, folder.name, *folder.duplicate_of,
                                 *folder.index),
                     "warning");
    }

    // Computed over all folders before the walk, so the first folder of a shared item set is also
    // marked not ready.
    const std::set<std::int64_t> shared = shared_item_sets(folders);
    // A linked folder keeps a row that is never ready, so the batch cannot be exported with it.
    for (const std::string& name : linked) {
        session_.log(fmt::format("Folder: {}", name), "info");
        session_.log(
            "  Skipped: symbolic link, never followed for a rename or a write \u2014 not "
            "ready until it is replaced by the folder itself.",
            "warning");
        // The row has no item set and no folder id, and it is never name-ready.
        db->upsert_folder(std::nullopt, name, name, "", false, false, LINKED_FOLDER_NOTE);
    }

    // Files are counted before the walk so that the progress meter has its total from the start.
    std::int64_t files = 0;
    for (const NumberedFolder& folder : folders) {
        files += count_media_files(session_.media_path() / folder.name);
    }
    ProgressMeter progress(session_.progress_sink(), "Scanning", files);
    progress.set_concurrency(screening_.threads());
    // Filled by scan_folder with the folder that first names each item set, under its name on
    // disk.
    std::map<std::int64_t, std::string> item_set_folders;
    for (const NumberedFolder& folder : in_number_order(folders)) {
        // Checked before each folder, so a stop takes effect between folders and not inside one.
        if (stop_requested()) {
            // Listed, so that the batch cannot pass for ready without the folders not reached.
            db->upsert_folder(std::nullopt, folder.name, folder.name, "", false, false,
                              NOT_SCANNED_NOTE);
            continue;
        }
        scan_folder(folder, batch->batch_id, shared, item_set_folders, progress);
    }

    // A move of a reject to another disk that was killed leaves its copy under a temporary name
    // in `rejects`, while the file itself stays in its media folder.
    std::error_code error;
    // With an error_code, a missing rejects folder or a failed step simply ends the loop.
    for (fs::directory_iterator it(session_.rejects_path(), error), end; !error && it != end;
         it.increment(error)) {
        for (const fs::path& temp : hidden_temps_in(it->path())) {
            session_.log(fmt::format("Skipped rejects/{}/{}: temporary file of an interrupted "
                                     "move \u2014 left in place.",
                                     it->path().filename().string(), temp.string()),
                         "warning");
        }
    }

    // Each name returned is logged after it has been recorded in the catalog.
    for (const std::string& moved :
         record_unlisted_rejects(session_.rejects_path(), session_.catalog_path())) {
        session_.log(fmt::format("rejects/{}: moved without its row in repair_reject.csv (an "
                                 "interrupted reject) \u2014 recorded now.",
                                 moved),
                     "warning");
    }
    for (const std::string& note : unfinished_export_notes(session_.catalog_path())) {
        session_.log(note, "warning");
    }

    // Readiness is recalculated only after every folder row has been written.
    db->recalculate_batch_ready();
    const BatchCounts counts = session_.collect_and_store_counts();
    // A stopped scan stores its counts but skips the completion report.
    if (stop_requested()) return session_.write_failures() == 0;
    const std::optional<Batch> stored = db->get_batch();
    // A missing batch row, or one with no ready value, counts as not ready.
    const bool ready = stored && stored->ready.value_or(false);
    session_.log_report(fmt::format("Scan complete \u2014 ready: {}  {}", ready ? "True" : "False",
                                    Session::counts_summary(counts)),
                        "info");
    // A batch left not ready still returns true; only failed writes make the result false.
    return session_.write_failures() == 0;
}

void ScanService::scan_folder(const NumberedFolder& folder, const std::string& batch_id,
                              const std::set<std::int64_t>& shared_item_sets,
                              std::map<std::int64_t, std::string>& item_set_folders,
                              ProgressMeter& progress) {
    // scan_batch checked the database before calling, so the pointer is not null.
    BatchDB& db = *session_.db();
    session_.log(fmt::format("Folder: {}", folder.name), "info");
    if (!folder.parsed) {
        session_.log(fmt::format("  Cannot parse folder name \u2014 not ready: {}", folder.name),
                     "warning");
        db.upsert_folder(std::nullopt, folder.name, folder.name, "", false, false,
                         NOT_QUARN_FORMAT_NOTE);
        // The folder's files are still counted as done, so the meter reaches its total.
        progress.advance(count_media_files(session_.media_path() / folder.name));
        return;
    }

    const std::int64_t item_set_id = folder.parsed->item_set_id;
    // Files and documents belong to a folder through its item set, so only the first folder
    // naming a shared item set can be scanned. The later ones are listed, not ready, and left
    // as they are (name and files), so that neither folder vanishes from the list and a rescan
    // of the item set touches only the folder it rebuilds.
    const auto [first, inserted] = item_set_folders.emplace(item_set_id, folder.name);
    if (!inserted) {
        session_.log(fmt::format("  Item set {} is also named by folder '{}' \u2014 this folder is "
                                 "listed but not scanned; both stay not ready until one of them "
                                 "is renamed.",
                                 item_set_id, first->second),
                     "warning");
        db.upsert_folder(std::nullopt, folder.name, folder.name, "", false, false,
                         DUPLICATE_ITEM_SET_NOTE);
        progress.advance(count_media_files(session_.media_path() / folder.name));
        return;
    }

    // A parsed folder always carries an index after assign_folder_indices.
    const std::int64_t index = *folder.index;
    const std::string folder_id = batch_folder_id(batch_id, index);
    auto [title, canonical, name_ready, lookup_failure] = name_folder(folder);

    std::vector<std::string> notes;
    if (!lookup_failure.empty()) notes.push_back(lookup_failure);
    std::string on_disk = folder.name;
    if (canonical != folder.name) {
        // Planned ahead like a file's rename: a program stopped between the rename and its
        // journal record leaves the plan, and the next scan journals the rename.
        std::vector<RenameStep> steps{{.from = session_.media_path() / folder.name,
                                       .to = session_.media_path() / canonical,
                                       .from_key = (fs::path("media") / folder.name).string(),
                                       .to_key = (fs::path("media") / canonical).string(),
                                       .folder = true}};
        // run_rename_plan reports failure through the step's `error` field, which is read just
        // below.
        run_rename_plan(session_, steps, "scan", "  ");
        if (steps.front().error) {
            // The folder's name is not the one an export needs, as for a file whose rename
            // failed.
            name_ready = false;
            notes.push_back(
                std::string(FOLDER_RENAME_FAILED_PREFIX) +
                rename_error_text(steps.front().error, steps.front().from, steps.front().to));
        } else {
            // on_disk follows the name the folder really has, so the row and the FolderScanner use
            // the right path.
            on_disk = canonical;
        }
    }
    // Later duplicate warnings name the first folder as it is now on disk.
    first->second = on_disk;

    // Two folders naming one item set keep the first one not name-ready, so the batch cannot
    // be exported until the operator renames one of them.
    if (shared_item_sets.contains(item_set_id)) {
        session_.log(fmt::format("  Item set {} is named by another folder as well \u2014 not "
                                 "ready until one of them is renamed.",
                                 item_set_id),
                     "warning");
        name_ready = false;
        // Put first so that it leads the joined issue text.
        notes.insert(notes.begin(), std::string(DUPLICATE_ITEM_SET_NOTE));
    }

    db.upsert_folder(item_set_id, title, on_disk, folder_id, name_ready, false,
                     join_filename_issues(notes));
    // The cache is rewritten only when its stored index differs, which avoids a write on unchanged
    // folders.
    db.assign_folder_index(item_set_id, index);
    const std::optional<RowMap> cached = db.get_folder_cache(item_set_id);
    if (cached && cached->get_int("folder_index") != index) {
        db.set_folder_cache_index(item_set_id, index);
    }

    (void)FolderScanner(session_, validation_, screening_, session_.media_path() / on_disk,
                        item_set_id, folder_id)
        .run(&progress);
}

ScanService::FolderNaming ScanService::name_folder(const NumberedFolder& folder) {
    const std::int64_t item_set_id = folder.parsed->item_set_id;
    const std::int64_t index = *folder.index;
    std::string lookup_failure;
    auto [catalog_title, name_ready] =
        validation_.resolve_folder_name(item_set_id, index, &lookup_failure);
    // When the catalog gives no title, the slug from the folder's own name becomes the title.
    std::string title = catalog_title.value_or(folder.parsed->slug);
    std::string canonical =
        canonical_folder_name(index, folder_slug(title, folder.parsed->slug), item_set_id);
    return {std::move(title), std::move(canonical), name_ready, std::move(lookup_failure)};
}

void ScanPreview::add(std::string text, std::string_view level) {
    lines.push_back({std::move(text), std::string(level)});
}

// Goes through the same checks as scan_batch, but returns an empty preview where the scan would
// return false.
ScanPreview ScanService::preview_batch() {
    ScanPreview preview;
    BatchDB* db = session_.db();
    if (db == nullptr) {
        session_.log("No open batch \u2014 call load_or_initialize first.", "error");
        return preview;
    }
    const std::optional<BatchName> batch = parse_batch_name(last_component(session_.batch_path()));
    if (!batch) return preview;
    db->create_all_tables();
    preview.add(
        fmt::format("Dry run of the scan of batch {}: nothing is renamed, journalled or "
                    "registered.",
                    batch->batch_id));
    const ScanOutageScope outage_scope(validation_);
    // The interrupted plan is listed but not carried out, so the folder names below are the ones
    // on disk now.
    preview_unfinished_plan(preview);

    std::vector<std::string> linked;
    const std::vector<NumberedFolder> folders = assign_folder_indices(
        list_media_folders(session_.media_path(), linked),
        [db](std::int64_t item_set_id) -> std::optional<std::int64_t> {
            const std::optional<RowMap> row = db->get_folder_cache(item_set_id);
            return row ? row->get_int("folder_index") : std::nullopt;
        },
        db->max_folder_cache_index());
    for (const std::string& name : linked) {
        preview.add(fmt::format("Folder: {}", name));
        preview.add(fmt::format("  Not ready: {}", LINKED_FOLDER_NOTE), "warning");
    }
    // Mirrors item_set_folders: only the first folder of an item set gets a file plan.
    std::set<std::int64_t> scanned;
    for (const NumberedFolder& folder : folders) {
        preview.add(fmt::format("Folder: {}", folder.name));
        if (!folder.parsed) {
            preview.add(fmt::format("  Not ready: {}", NOT_QUARN_FORMAT_NOTE), "warning");
            continue;
        }
        if (!scanned.insert(folder.parsed->item_set_id).second) {
            preview.add(fmt::format("  Not ready, not scanned: {}", DUPLICATE_ITEM_SET_NOTE),
                        "warning");
            continue;
        }
        const FolderNaming naming = name_folder(folder);
        if (naming.canonical != folder.name) {
            ++preview.renames;
            preview.add(fmt::format("  {} -> {}", folder.name, naming.canonical));
        }
        // The path is the folder's present name, since nothing has been renamed.
        preview_files(preview, session_.media_path() / folder.name, folder.parsed->item_set_id,
                      batch_folder_id(batch->batch_id, *folder.index));
    }
    preview.add(fmt::format("Dry run complete \u2014 {} rename(s) planned.", preview.renames));
    return preview;
}

std::optional<Folder> ScanService::folder_on_disk(std::int64_t item_set_id) {
    BatchDB* db = session_.db();
    if (db == nullptr) return std::nullopt;
    std::optional<Folder> folder = db->get_folder_by_item_set(item_set_id);
    if (!folder) {
        session_.log(fmt::format("Folder {} not found in DB.", item_set_id), "error");
        return std::nullopt;
    }
    const std::string name = folder->os_folder_name.value_or("");
    const fs::path path = session_.media_path() / name;
    std::error_code error;
    // An empty stored name, or a path that cannot be checked, counts as not on disk.
    if (name.empty() || !fs::is_directory(path, error)) {
        session_.log(fmt::format("Folder not found on disk: {}", path.string()), "error");
        return std::nullopt;
    }
    return folder;
}

std::optional<ScanPreview> ScanService::preview_rescan(std::int64_t item_set_id) {
    const std::optional<Folder> folder = folder_on_disk(item_set_id);
    if (!folder) return std::nullopt;
    // folder_on_disk rejected an empty or absent name, so dereferencing it is valid.
    const std::string name = *folder->os_folder_name;
    const fs::path path = session_.media_path() / name;
    ScanPreview preview;
    preview.add(
        fmt::format("Dry run of the rescan of {}: nothing is renamed, journalled or "
                    "registered.",
                    name));
    const ScanOutageScope outage_scope(validation_);
    preview_unfinished_plan(preview);
    preview.add(fmt::format("Folder: {}", name));
    // A row without a batch folder id previews with an empty one.
    preview_files(preview, path, item_set_id, folder->batch_folder_id.value_or(""));
    preview.add(fmt::format("Dry run complete \u2014 {} rename(s) planned.", preview.renames));
    return preview;
}

void ScanService::preview_unfinished_plan(ScanPreview& preview) {
    const std::vector<RenameRecord> plan = read_rename_plan(session_.catalog_path());
    // With nothing planned, no header line is added.
    if (plan.empty()) return;
    preview.add(
        "Renames left planned by an interrupted scan, made first by the next scan; the "
        "plans below are those of the names as they are now:",
        "warning");
    for (const RenameRecord& step : plan) {
        preview.add(fmt::format("  {} -> {}", step.old_path, step.new_path), "warning");
    }
}

void ScanService::preview_files(ScanPreview& preview, const fs::path& folder,
                                std::int64_t item_set_id, const std::string& batch_folder_id) {
    const FolderPlan plan =
        FolderScanner(session_, validation_, screening_, folder, item_set_id, batch_folder_id)
            .preview();
    // An empty target means the file keeps its present name.
    const auto final_name = [](const PlannedFile& file) {
        return file.target.empty() ? file.file.filename().string() : file.target;
    };
    for (const PlannedFile& file : plan.files) {
        if (file.target.empty()) continue;
        ++preview.renames;
        preview.add(fmt::format("    {} -> {}", file.file.filename().string(), file.target));
    }
    for (const auto& [index, doc] : plan.docs) {
        std::string pages;
        for (const std::size_t page : doc.pages) {
            // Pages are indices into plan.files. Example: document 3 with pages {0, 2} prints
            // "Document 0003, 2 page(s): a, c", each page under its final name.
            pages += fmt::format("{}{}", pages.empty() ? "" : ", ", final_name(plan.files[page]));
        }
        preview.add(
            fmt::format("    Document {:04}, {} page(s): {}", index, doc.pages.size(), pages));
    }
    for (const PlannedFile& file : plan.files) {
        // Skipped files report their message; other files report their joined notes. An empty
        // reason means the file is ready and gets no line.
        const std::string why = file.kind == PlannedFile::Kind::skipped
                                    ? file.message
                                    : join_filename_issues(file.notes);
        if (why.empty()) continue;
        preview.add(fmt::format("    Not ready: {} \u2014 {}", final_name(file), why), "warning");
    }
}

bool ScanService::rescan_folder(std::int64_t item_set_id, bool rename) {
    const std::optional<Folder> folder = folder_on_disk(item_set_id);
    if (!folder) return false;
    const std::string name = *folder->os_folder_name;
    const fs::path path = session_.media_path() / name;
    // folder_on_disk returned a row, so the database is open.
    BatchDB* db = session_.db();

    const ScanOutageScope outage_scope(validation_);
    session_.reset_write_failures();
    // The interrupted plan is finished before this folder's records are deleted, so any renames it
    // left are made first.
    finish_unfinished_rename_plan(session_);
    db->delete_folder_records(item_set_id);
    ProgressMeter progress(session_.progress_sink(), "Rescanning", count_media_files(path));
    progress.set_concurrency(screening_.threads());
    FolderScanner scanner(session_, validation_, screening_, path, item_set_id,
                          folder->batch_folder_id.value_or(""), "rescan");
    scanner.set_renaming(rename);
    // When the scanner does not finish, the success line is not logged; the return value still
    // depends only on write failures.
    const bool finished = scanner.run(&progress);
    db->recalculate_batch_ready();
    if (finished) session_.log(fmt::format("Re-scanned: {}", name), "info");
    return session_.write_failures() == 0;
}

}  // namespace tollbeck
