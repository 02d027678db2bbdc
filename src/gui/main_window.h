// The application's main window: the panes, the menus with their enabling rules, and the single
// path by which every long operation is handed to a background worker while the window is busy.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/facade/vorirero.h"
#include "core/models.h"
#include "core/progress.h"
#include "gui/qt_convert.h"

class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QMenu;
class QMimeData;
class QLabel;
class QMessageBox;
class QProgressBar;
class QTimer;
class QPushButton;

namespace tollbeck::gui {

class ConsoleWindow;
class FolderInfoPane;
class FolderPane;
class MediaFilterBar;
class MediaTablePane;
class PreviewWindow;
class ThumbnailPane;
class Worker;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens a batch folder as if the operator had chosen it: clears the panes, creates a new
    // facade and scans on the worker. The directory chooser ends here.
    void open_batch(const QString& folder);
    // The batches opened last, newest first, as Batch > Recent lists them.
    [[nodiscard]] QStringList recent_batches() const;
    [[nodiscard]] QMenu* recent_menu() const { return recent_menu_; }
    // The folder a drop carries: one local folder, nothing else.
    [[nodiscard]] static std::optional<QString> dropped_folder(const QMimeData* mime);
    // What a drop on the window does: opens the folder it carries; false when it carries none.
    bool open_dropped(const QMimeData* mime);

    [[nodiscard]] bool is_busy() const { return busy_; }
    [[nodiscard]] bool batch_is_open() const;
    [[nodiscard]] Worker* worker() const { return worker_; }

    // The panes; the actions are found by their object names ("actionChooseBatch", ...).
    [[nodiscard]] FolderPane& folder_pane() const { return *folder_pane_; }
    [[nodiscard]] MediaTablePane& media_table() const { return *media_table_; }
    [[nodiscard]] MediaFilterBar& filter_bar() const { return *filter_bar_; }
    [[nodiscard]] ThumbnailPane& thumbnail_pane() const { return *thumbnail_pane_; }
    [[nodiscard]] ConsoleWindow& console() const { return *console_; }
    // The preview window while one is open.
    [[nodiscard]] PreviewWindow* preview() const;
    // Opens (or moves) the preview on this file of the rows shown.
    void open_preview(std::int64_t media_id);
    // The status bar's note of the catalog in use.
    [[nodiscard]] QLabel& catalog_label() const { return *catalog_label_; }
    // The status bar's progress of the running operation; hidden while none runs.
    [[nodiscard]] QProgressBar& progress_bar() const { return *progress_bar_; }
    [[nodiscard]] QLabel& progress_label() const { return *progress_label_; }
    [[nodiscard]] QPushButton& cancel_button() const { return *cancel_button_; }
    // The offer to re-open the batch after a failure on the window's thread, while it is shown.
    [[nodiscard]] QMessageBox* reopen_offer() const;
    // The catalog address the next facade (or the open one) talks to.
    [[nodiscard]] QString catalog_in_use() const;
    // The open batch's facade while no operation holds it; null otherwise. Its database keeps
    // the file locked and its pages in memory, so a test that makes the database fail under the
    // window can only do so through it.
    [[nodiscard]] Vorirero* open_facade() const { return vorirero_.get(); }

    // Dispatches one operation to a new worker; refused with a console warning while one runs.
    // Returns whether the operation was started.
    bool run(std::function<void()> operation, std::function<void()> on_done = {});

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The frame (main_window.cpp): layout, menus, panes, the enabling of the actions, progress.

    // Runs one step on the window's thread; a failure in it (a damaged database, a vanished
    // drive) is shown in the console and the re-open of the batch offered, never let through
    // to the event loop, which would end the program.
    void guarded(const std::function<void()>& step);
    void report_window_failure(const QString& text);
    void offer_reopen();
    void offer_reopen(const QString& title, const QString& text);
    // Closes the batch and offers to re-open it when its database file is no longer the one
    // opened (deleted, or replaced by another file); true then. Asked before every operation.
    bool stop_if_database_replaced();
    void build_menus();
    // "Tollbeck", or with the open batch's identifier after a dash.
    void show_title(const std::optional<std::string>& batch_id = std::nullopt);
    void show_catalog_in_use();
    void restore_layout();
    void save_layout() const;
    // Whether two chosen folders are the same batch, also when one was named through a link or
    // with a trailing separator.
    static bool same_folder(const QString& a, const QString& b);
    void remember_batch(const QString& folder);
    void fill_recent_menu();
    void reload_after_folder_scan();
    void on_folder_selected(const Folder& folder);
    void set_busy(bool busy);
    void show_progress(const QString& text);
    void tick_progress();
    void sync_actions();
    // The console's answer to a command given while an operation runs.
    void warn_busy();

    // The commands (main_window_commands.cpp): each asks what it needs, runs the core's work
    // through run() and shows what came of it.

    void choose_batch_folder();
    void open_and_scan();
    void after_batch_opened();
    void restore_previous_batch();
    void initialize_batch();
    // Says `text` when the scan that has just ended left work undone.
    void report_incomplete_scan(const QString& text);
    void preview_scan();
    void edit_settings();
    void produce_csv();
    void save_report();
    void offer_to_show_report();
    void write_status();
    void purge_caches();
    void validate_selected_folder();
    // The answer to a media command given with no file selected.
    void say_nothing_selected();
    void assign_metadata();
    void after_assign();
    // Repair, reject and rotate of the selection through the core's workflow; the window only
    // asks for a selection and says when none of it qualifies.
    void run_media_command(MediaCommand command);
    void repair_selected();
    void reject_selected();
    void rotate_selected(const QString& direction);

    std::unique_ptr<Vorirero> vorirero_;
    // The batch that was open while another one opens; back in place when that one is refused
    // because another program holds it.
    struct PreviousBatch {
        std::unique_ptr<Vorirero> vorirero;
        QString folder;
        std::optional<Folder> current_folder;
    };
    std::optional<PreviousBatch> previous_;
    bool last_run_failed_ = false;  // the last operation ended with an error
    QString batch_folder_;          // the folder as the operator chose it, for a re-open
    std::filesystem::path batch_root_;
    std::optional<Folder> current_folder_;
    Worker* worker_ = nullptr;  // owned by the window as its QObject child
    std::set<std::int64_t> rotatable_ids_;
    // Written by the assignment on the worker before it ends, read by its completion handler.
    std::optional<AssignResult> assign_result_;
    // Set on the worker by a scan that left work undone (a rename or a record write failed, the
    // folder to rescan is gone), read and cleared by its completion handler.
    bool scan_incomplete_ = false;
    bool busy_ = false;

    FolderPane* folder_pane_;
    FolderInfoPane* folder_info_;
    MediaTablePane* media_table_;
    MediaFilterBar* filter_bar_ = nullptr;
    ThumbnailPane* thumbnail_pane_;
    ConsoleWindow* console_;

    QAction* act_choose_ = nullptr;
    QMenu* recent_menu_ = nullptr;
    QAction* act_init_ = nullptr;
    QAction* act_preview_scan_ = nullptr;
    QAction* act_csv_ = nullptr;
    QAction* act_status_ = nullptr;
    QAction* act_save_report_ = nullptr;
    QAction* act_purge_cache_ = nullptr;
    QAction* act_val_folder_ = nullptr;
    QAction* act_assign_ = nullptr;
    QAction* act_repair_ = nullptr;
    QAction* act_reject_ = nullptr;
    QAction* act_rotate_cw_ = nullptr;
    QAction* act_rotate_ccw_ = nullptr;
    QAction* act_preview_ = nullptr;
    QPointer<PreviewWindow> preview_;
    QAction* act_settings_ = nullptr;
    QAction* act_dock_console_ = nullptr;
    QLabel* catalog_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QTimer* progress_tick_ = nullptr;
    ProgressReport last_progress_;  // the worker's last report, and when it came
    QElapsedTimer progress_age_;
    // Asks the running operation to stop after the file in hand.
    QPushButton* cancel_button_ = nullptr;
    qint64 progress_done_ = 0;
    qint64 progress_total_ = 0;
    bool close_when_stopped_ = false;
    QPointer<QMessageBox> reopen_offer_;
};

}  // namespace tollbeck::gui
