// The facade through which the window and the command line drive one batch folder. It builds the
// session and the services, opens or initialises the batch, and forwards every other operation to
// the service that owns it. It is used by one thread at a time; while a batch is open it holds
// the batch's lock against other openers (other processes included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/batch_lock.h"
#include "core/catalog/catalog_settings.h"
#include "core/log_sink.h"
#include "core/models.h"
#include "core/rename_journal.h"
#include "core/services/assignment.h"
#include "core/services/batch_listing.h"
#include "core/services/export.h"
#include "core/services/fixity.h"
#include "core/services/history.h"
#include "core/services/media_commands.h"
#include "core/services/reject.h"
#include "core/services/repair.h"
#include "core/services/report.h"
#include "core/services/rotate.h"
#include "core/services/scanning.h"
#include "core/services/screening.h"
#include "core/services/session.h"
#include "core/services/undo.h"
#include "core/services/validation.h"

namespace tollbeck {

class Vorirero {
public:
    // The catalog client talks to `catalog` (by default the built-in or the environment's
    // address, see catalog_settings.h).
    Vorirero(std::filesystem::path batch_path, LogSink log,
             const CatalogSettings& catalog = default_catalog_settings());
    ~Vorirero();
    Vorirero(const Vorirero&) = delete;
    Vorirero& operator=(const Vorirero&) = delete;

    [[nodiscard]] const std::filesystem::path& batch_path() const { return session_.batch_path(); }
    [[nodiscard]] const LogSink& log() const { return session_.log_sink(); }
    // Renames and record writes that failed in the last scan, rescan or assignment.
    [[nodiscard]] int write_failures() const { return session_.write_failures(); }
    void set_log(LogSink sink) { session_.set_log_sink(std::move(sink)); }
    [[nodiscard]] const ProgressSink& progress() const { return session_.progress_sink(); }
    void set_progress(ProgressSink sink) { session_.set_progress_sink(std::move(sink)); }
    [[nodiscard]] BatchDB* db() const { return session_.db(); }
    void set_db(std::unique_ptr<BatchDB> db);
    [[nodiscard]] std::filesystem::path catalog_path() const { return session_.catalog_path(); }
    [[nodiscard]] std::filesystem::path media_path() const { return session_.media_path(); }
    [[nodiscard]] std::filesystem::path rejects_path() const { return session_.rejects_path(); }
    [[nodiscard]] std::filesystem::path db_path() const { return session_.db_path(); }
    [[nodiscard]] bool is_open() const { return session_.db() != nullptr; }
    // False when the open batch's database file has been deleted or replaced since it was opened
    // (see Database::file_is_unchanged); true while no batch is open.
    [[nodiscard]] bool database_is_unchanged() const;

    // Checks the folder, creates `catalog` and the database when needed, takes the batch's lock
    // (held until close) and makes sure the batch row exists. A folder that is not a batch, and a
    // batch that another opener holds, are refused through the log and leave no database open;
    // database and file-system failures are thrown.
    void load_or_initialize();
    // Opens the batch for a dry run, which must leave the batch folder exactly as it is: the same
    // checks, but nothing is created or written (no `catalog`, lock, log banner or batch row) and
    // the database is a copy in memory (see Database::InMemoryCopy). Refused as
    // load_or_initialize; a database that cannot be copied is thrown.
    void open_for_preview();
    // What held the batch when the last load_or_initialize was refused for that reason.
    [[nodiscard]] const std::optional<BatchLockHolder>& lock_holder() const { return lock_holder_; }
    void purge_caches();
    void close();

    // Replaces the catalog client; not while an operation uses it.
    void set_catalog(const CatalogSettings& catalog);
    [[nodiscard]] std::string catalog_api_url() const;
    // Threads that screen a folder's files (0: one per core); not while a scan runs.
    void set_screening_threads(unsigned threads) { screening_.set_threads(threads); }

    [[nodiscard]] std::string get_status_summary() const;
    // The batch for scripts (see BatchListingService): lines or JSON of its files, and its
    // status as JSON.
    [[nodiscard]] std::string list_text(const ListFilter& filter) const {
        return listing_.list_text(filter);
    }
    [[nodiscard]] std::string list_json(const ListFilter& filter) const {
        return listing_.list_json(filter);
    }
    [[nodiscard]] std::string status_json() const { return listing_.status_json(); }

    // Full scan of the open batch, and the rescan of one folder (see ScanService).
    bool scan_batch() { return scan_.scan_batch(); }
    bool rescan_folder(std::int64_t item_set_id) { return scan_.rescan_folder(item_set_id); }
    // Takes back the renames of one folder, or of the batch when empty (see UndoService).
    OperationCounts undo_renames(std::optional<std::int64_t> item_set_id) {
        return undo_.undo(item_set_id);
    }
    // Their dry runs: the plan, with nothing renamed or registered (see ScanService).
    [[nodiscard]] ScanPreview preview_scan() { return scan_.preview_batch(); }
    [[nodiscard]] std::optional<ScanPreview> preview_rescan(std::int64_t item_set_id) {
        return scan_.preview_rescan(item_set_id);
    }

    [[nodiscard]] std::vector<std::int64_t> pdf_media_ids(
        const std::vector<std::int64_t>& media_ids) const {
        return assignment_.pdf_media_ids(media_ids);
    }
    // (status text, place item text) of a place: the batch's place tables first, then the
    // catalog. Answers from the catalog alone while no batch is open.
    std::pair<std::string, std::string> validate_place(std::int64_t place_id);
    // The steps of those commands, one service each, for callers that need one step alone.
    bool assign_media_to_doc(const std::vector<std::int64_t>& media_ids,
                             std::optional<std::int64_t> place_id,
                             std::optional<std::string> doc_type_code, bool is_multi_page) {
        return assignment_.assign_media_to_doc(media_ids, place_id, std::move(doc_type_code),
                                               is_multi_page);
    }
    [[nodiscard]] std::vector<std::int64_t> repairable_media_ids(
        const std::vector<std::int64_t>& ids) const {
        return repair_.repairable_media_ids(ids);
    }
    OperationCounts repair_media_files(const std::vector<std::int64_t>& ids) {
        return repair_.repair_media_files(ids);
    }
    [[nodiscard]] std::vector<std::int64_t> rejectable_media_ids(
        const std::vector<std::int64_t>& ids) const {
        return reject_.rejectable_media_ids(ids);
    }
    OperationCounts reject_media_files(const std::vector<std::int64_t>& ids) {
        return reject_.reject_media_files(ids);
    }
    [[nodiscard]] std::vector<std::int64_t> rotatable_media_ids(
        const std::vector<std::int64_t>& ids) const {
        return rotate_.rotatable_media_ids(ids);
    }
    OperationCounts rotate_media_files(const std::vector<std::int64_t>& ids,
                                       std::string_view direction) {
        return rotate_.rotate_media_files(ids, direction);
    }
    // The operator's commands on selected files, as the window and the command line give them
    // (see MediaCommandService).
    AssignResult assign_metadata(const AssignRequest& request) {
        return media_commands_.assign(request);
    }
    [[nodiscard]] std::vector<std::int64_t> eligible_media_ids(
        MediaCommand command, const std::vector<std::int64_t>& ids) const {
        return media_commands_.eligible(command, ids);
    }
    MediaCommandResult run_media_command(MediaCommand command,
                                         const std::vector<std::int64_t>& ids) {
        return media_commands_.run(command, ids);
    }
    // Writes the catalog CSV files of a ready batch; every outcome is a log line. True when the
    // set was written.
    bool export_csv() { return export_.export_csv(); }
    // Checks every file of catalog/manifest-sha256.txt against its checksum (see FixityService);
    // true when all match.
    bool verify_manifest() { return fixity_.verify(); }
    // Writes catalog/report.html for the delivering staff (see ReportService).
    void save_report() { report_.save_report(); }
    // The history of every file that `name` names, followed by identity (see HistoryService).
    [[nodiscard]] std::vector<FileHistory> file_histories(std::string_view name) const {
        return HistoryService(session_).histories(name);
    }

    // Database reads for the window; with no batch open they answer empty without touching disk.
    [[nodiscard]] std::optional<Batch> get_batch() const;
    [[nodiscard]] std::vector<Folder> get_folders() const;
    [[nodiscard]] std::optional<Folder> get_folder(std::int64_t item_set_id) const;
    [[nodiscard]] std::optional<Media> get_media(std::int64_t media_id) const;
    [[nodiscard]] std::vector<MediaWithDoc> get_media_for_folder(std::int64_t item_set_id) const;

private:
    void append_session_banner() const;
    // The batch's name when the folder is a batch folder with its media folder; each refusal is
    // logged.
    [[nodiscard]] std::optional<BatchName> check_batch_folder() const;

    // Built in this order, each after the siblings it is handed; the services hold references
    // to the session, so it comes first.
    Session session_;
    std::optional<BatchLockHolder> lock_holder_;
    ValidationService validation_{session_};
    ScreeningService screening_;
    ScanService scan_{session_, validation_, screening_};
    AssignmentService assignment_{session_, validation_};
    RepairService repair_{session_, scan_, screening_};
    RejectService reject_{session_, scan_};
    RotateService rotate_{session_, scan_, screening_};
    CatalogExportService export_{session_};
    FixityService fixity_{session_};
    ReportService report_{session_};
    BatchListingService listing_{session_};
    UndoService undo_{session_, scan_};
    MediaCommandService media_commands_{session_, validation_, assignment_, scan_,
                                        repair_,  reject_,     rotate_};
};

}  // namespace tollbeck
