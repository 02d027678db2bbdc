// The commands the window runs: opening and scanning a batch, the batch, folder and media
// commands of the menus, and the settings. Each asks what it needs, hands the work to the core
// through run() and shows what came of it; the frame around them is in main_window.cpp.
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <string>
#include <utility>

#include "core/batch_lock.h"
#include "gui/console_window.h"
#include "gui/dialogs.h"
#include "gui/folder_info_pane.h"
#include "gui/folder_pane.h"
#include "gui/main_window.h"
#include "gui/media_table.h"
#include "gui/plain_text.h"
#include "gui/scan_preview_dialog.h"
#include "gui/settings_dialog.h"
#include "gui/thumbnail_pane.h"

namespace tollbeck::gui {

namespace {

QString scan_incomplete_text() {
    return MainWindow::tr(
        "Scan incomplete \u2014 a rename or a record write failed; see the messages above. What "
        "failed stays as it was until the next scan.");
}

}  // namespace

void MainWindow::edit_settings() {
    const auto settings = open_user_settings();
    SettingsDialog dialog(read_catalog_settings(*settings), this);
    if (dialog.exec() != QDialog::Accepted) return;
    write_catalog_settings(*settings, dialog.values());
    if (settings->status() != QSettings::NoError) {
        console_->append_message(tr("Settings could not be saved to %1.").arg(settings->fileName()),
                                 QStringLiteral("error"));
    }
    // The open batch talks to the new catalog from its next operation on; the menu entry is
    // disabled while one runs, so the client is never swapped under a worker.
    if (vorirero_ != nullptr && !busy_)
        vorirero_->set_catalog(effective_catalog_settings(*settings));
    show_catalog_in_use();
    console_->append_message(tr("Catalog: %1").arg(catalog_in_use()));
}

void MainWindow::choose_batch_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Choose Batch Folder"));
    if (folder.isEmpty()) return;
    open_batch(folder);
}

void MainWindow::open_batch(const QString& folder) {
    // Swapping the facade while a worker uses it would pull the database from under it.
    if (busy_) {
        warn_busy();
        return;
    }
    // Another batch: nothing of the previous one may stay on screen or be acted on. It stays open
    // out of sight until the new one is, so that a batch held by another program leaves it open.
    const bool another = batch_folder_.isEmpty() || !same_folder(batch_folder_, folder);
    previous_.reset();
    if (another && batch_is_open()) {
        previous_ = PreviousBatch{std::move(vorirero_), batch_folder_, current_folder_};
    }
    if (another) current_folder_.reset();
    batch_folder_ = folder;
    batch_root_ = qstring_to_path(folder);
    show_title();
    console_->clear();
    folder_pane_->load_folders({});
    folder_info_->clear();
    media_table_->load_media({});
    thumbnail_pane_->load_media({}, batch_root_);
    rotatable_ids_.clear();
    console_->set_log_path(std::nullopt);
    console_->append_message(tr("Selected: %1").arg(folder));

    vorirero_.reset();  // the same batch again: it closes its database before it opens anew
    const auto settings = open_user_settings();
    vorirero_ = std::make_unique<Vorirero>(batch_root_, console_->sink(),
                                           effective_catalog_settings(*settings));
    vorirero_->set_screening_threads(screening_threads_setting(*settings));
    show_catalog_in_use();
    run([this] { open_and_scan(); }, [this] { after_batch_opened(); });
}

void MainWindow::open_and_scan() {
    vorirero_->load_or_initialize();
    if (vorirero_->is_open()) {
        // The scan's lines belong in batch.log, as the command line files them. Queued behind the
        // lines logged so far, so the console files exactly those that follow.
        QMetaObject::invokeMethod(
            console_,
            [console = QPointer<ConsoleWindow>(console_),
             path = vorirero_->catalog_path() / "batch.log"] {
                if (console) console->set_log_path(path);
            },
            Qt::QueuedConnection);
        vorirero_->log()(to_utf8(tr("Scanning batch\u2026")), "info");
        if (!vorirero_->scan_batch()) scan_incomplete_ = true;
    }
}

void MainWindow::after_batch_opened() {
    if (!batch_is_open() && vorirero_->lock_holder()) {
        // The holder's name is read from the lock file, which anyone may have written.
        plain_message(this, QMessageBox::Warning, tr("Batch in Use"),
                      shown_text(to_qstring(batch_in_use_message(*vorirero_->lock_holder()))));
        restore_previous_batch();
        return;
    }
    previous_.reset();
    if (!batch_is_open()) {
        // A failure of the database or the disk has been reported; the name is not to blame.
        console_->append_message(
            last_run_failed_
                ? tr("Batch load failed \u2014 see the error above.")
                : tr("Batch load failed \u2014 the batch folder must be named QRB<YYMMDD>-<name> "
                     "and contain a 'media/' subfolder whose item-set folders are named "
                     "[F<index>-]<slug>-OF<ItemSetID>."),
            QStringLiteral("error"));
        return;
    }
    batch_root_ = vorirero_->batch_path();
    if (const auto batch = vorirero_->get_batch()) {
        show_title(batch->batch_id);
        console_->set_log_path(vorirero_->catalog_path() / "batch.log");
    }
    report_incomplete_scan(scan_incomplete_text());
    remember_batch(batch_folder_);
    reload_after_folder_scan();
}

void MainWindow::restore_previous_batch() {
    if (!previous_) return;
    PreviousBatch previous = std::move(*previous_);
    previous_.reset();
    vorirero_ = std::move(previous.vorirero);
    batch_folder_ = previous.folder;
    current_folder_ = previous.current_folder;
    batch_root_ = vorirero_->batch_path();
    show_catalog_in_use();
    if (const auto batch = vorirero_->get_batch()) {
        show_title(batch->batch_id);
    }
    console_->set_log_path(vorirero_->catalog_path() / "batch.log");
    console_->append_message(tr("Still open: %1").arg(batch_folder_));
    reload_after_folder_scan();
}

void MainWindow::report_incomplete_scan(const QString& text) {
    // The core has logged each failure as it came; the scan's summary alone would read as done.
    if (std::exchange(scan_incomplete_, false)) {
        console_->append_message(text, QStringLiteral("error"));
    }
}

void MainWindow::initialize_batch() {
    console_->append_message(tr("Starting batch scan\u2026"));
    run(
        [this] {
            if (!vorirero_->scan_batch()) scan_incomplete_ = true;
        },
        [this] {
            report_incomplete_scan(scan_incomplete_text());
            reload_after_folder_scan();
        });
}

void MainWindow::preview_scan() {
    auto preview = std::make_shared<ScanPreview>();
    run([this, preview] { *preview = vorirero_->preview_scan(); },
        [this, preview] {
            // A preview that failed has said why in the console; there is no plan to show.
            if (preview->lines.empty()) return;
            // Shown once the window is no longer busy, so that its Scan can start the scan.
            QTimer::singleShot(0, this, [this, preview] {
                guarded([this, &preview] {
                    ScanPreviewDialog dialog(*preview, this);
                    if (dialog.exec() == QDialog::Accepted && batch_is_open()) initialize_batch();
                });
            });
        });
}

void MainWindow::produce_csv() {
    console_->append_message(tr("Exporting CSV files\u2026"));
    run([this] { vorirero_->export_csv(); });
}

void MainWindow::write_status() {
    if (vorirero_ == nullptr) return;
    run([this] { vorirero_->log()(vorirero_->get_status_summary(), "info"); });
}

void MainWindow::save_report() {
    if (!batch_is_open()) return;
    // Always catalog/report.html, where the staff who delivered the batch look for it.
    run([this] { vorirero_->save_report(); }, [this] { offer_to_show_report(); });
}

void MainWindow::offer_to_show_report() {
    if (last_run_failed_ || !batch_is_open()) return;
    const QString report = path_to_qstring(vorirero_->catalog_path() / "report.html");
    if (!QFileInfo::exists(report)) return;
    const auto answer =
        plain_message(this, QMessageBox::Question, tr("Report Saved"),
                      tr("The report was saved as %1.\n\nOpen it in the browser?").arg(report),
                      QMessageBox::Open | QMessageBox::Close, QMessageBox::Open);
    if (answer == QMessageBox::Open) QDesktopServices::openUrl(QUrl::fromLocalFile(report));
}

void MainWindow::purge_caches() {
    if (!batch_is_open()) return;
    const auto answer = QMessageBox::question(
        this, tr("Purge Validation Caches"),
        tr("Clear the folder, place, and file validation caches?\n\nThe next scan "
           "will be slower \u2014 it re-fetches Omeka folder/place data and re-screens "
           "all files.\n\n"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    console_->append_message(tr("Purging validation caches\u2026"));
    run([this] { vorirero_->purge_caches(); });
}

void MainWindow::validate_selected_folder() {
    if (!current_folder_) return;
    if (!current_folder_->item_set_id) {
        console_->append_message(tr("Cannot rescan a folder whose name is not in QUARN format."),
                                 QStringLiteral("warning"));
        return;
    }
    const std::int64_t item_set_id = *current_folder_->item_set_id;
    run(
        [this, item_set_id] {
            if (!vorirero_->rescan_folder(item_set_id)) scan_incomplete_ = true;
        },
        [this] {
            report_incomplete_scan(tr("Rescan incomplete \u2014 see the messages above."));
            reload_after_folder_scan();
        });
}

void MainWindow::say_nothing_selected() {
    QMessageBox::information(this, tr("No Selection"), tr("Select one or more media files first."));
}

void MainWindow::assign_metadata() {
    if (!batch_is_open()) return;
    const MediaIds ids = media_table_->selected_media_ids();
    if (ids.empty()) {
        say_nothing_selected();
        return;
    }
    const bool has_pdf = !vorirero_->pdf_media_ids(ids).empty();
    AssignDialog dialog(static_cast<int>(ids.size()), this,
                        has_pdf ? AssignDialog::Contents::HAS_PDF : AssignDialog::Contents::NO_PDF);
    if (dialog.exec() != QDialog::Accepted) return;
    const auto place_id = dialog.place_id();
    if (!place_id && !dialog.place_is_no_change()) {
        QMessageBox::warning(this, tr("Invalid Place ID"),
                             tr("Enter a numeric Omeka Place Item ID."));
        return;
    }
    assign_result_.reset();
    AssignRequest request{ids, place_id, dialog.doc_type_code(), dialog.is_multi_page()};
    run([this,
         request = std::move(request)] { assign_result_ = vorirero_->assign_metadata(request); },
        [this] { after_assign(); });
}

void MainWindow::after_assign() {
    const std::optional<AssignResult> result = std::exchange(assign_result_, std::nullopt);
    if (result && !result->refusal.empty()) {
        plain_message(this, QMessageBox::Warning,
                      result->place_refused ? tr("Invalid Place ID") : tr("Cannot Assign"),
                      shown_text(to_qstring(result->refusal)));
    }
    reload_after_folder_scan();
}

void MainWindow::run_media_command(MediaCommand command) {
    const bool rotation = command == MediaCommand::rotate_cw || command == MediaCommand::rotate_ccw;
    const MediaIds ids = media_table_->selected_media_ids();
    // Rotation is offered only for a selection that holds a file it turns, so it has nothing
    // to say when there is none.
    if (ids.empty()) {
        if (!rotation) {
            say_nothing_selected();
        }
        return;
    }
    if (vorirero_->eligible_media_ids(command, ids).empty()) {
        if (!rotation) {
            const NothingEligible nothing = MediaCommandService::nothing_eligible(command);
            QMessageBox::information(this, to_qstring(nothing.title), to_qstring(nothing.message));
        }
        return;
    }
    run([this, command, ids] { vorirero_->run_media_command(command, ids); },
        [this] { reload_after_folder_scan(); });
}

void MainWindow::repair_selected() {
    if (!batch_is_open()) return;
    run_media_command(MediaCommand::repair);
}

void MainWindow::reject_selected() {
    if (!batch_is_open()) return;
    const MediaIds flagged =
        vorirero_->eligible_media_ids(MediaCommand::reject, media_table_->selected_media_ids());
    // Moving files out of the folder is asked for once more: Delete is an easy key to hit.
    if (!flagged.empty() &&
        plain_message(this, QMessageBox::Question, tr("Reject Media"),
                      tr("Move %1 file(s) flagged Reject out of the folder into "
                         "rejects/?")
                          .arg(flagged.size()),
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    run_media_command(MediaCommand::reject);
}

void MainWindow::rotate_selected(const QString& direction) {
    if (!batch_is_open()) return;
    run_media_command(direction == QStringLiteral("cw") ? MediaCommand::rotate_cw
                                                        : MediaCommand::rotate_ccw);
}

}  // namespace tollbeck::gui
