// The frame of the main window: its layout, menus and panes, the enabling of its actions, and the
// one path to the worker; the commands it runs are in main_window_commands.cpp.
#include "gui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/log_line.h"
#include "core/progress.h"
#include "core/stop_request.h"
#include "gui/console_window.h"
#include "gui/dialogs.h"
#include "gui/folder_info_pane.h"
#include "gui/folder_pane.h"
#include "gui/media_filter.h"
#include "gui/media_table.h"
#include "gui/plain_text.h"
#include "gui/preview_window.h"
#include "gui/settings_dialog.h"
#include "gui/thumbnail_pane.h"
#include "gui/worker.h"

#ifndef TOLLBECK_HELP_URL
// Used only when the build does not define TOLLBECK_HELP_URL; the Help entry opens it.
#define TOLLBECK_HELP_URL "https://tollbeck.example.org/docs/"
#endif
#ifndef TOLLBECK_SOURCE_URL
#define TOLLBECK_SOURCE_URL "https://github.com/tollbeck/tollbeck"
#endif
#ifndef TOLLBECK_SOURCE_SITE
// The site name becomes the text of its menu entry, with its first letter as the mnemonic.
#define TOLLBECK_SOURCE_SITE "GitHub"
#endif

namespace tollbeck::gui {

namespace {

// Keys under which save_layout stores, and restore_layout reads back, the window geometry and the
// dock state.
const QString LAYOUT_GEOMETRY_KEY = QStringLiteral("window/geometry");
const QString LAYOUT_STATE_KEY = QStringLiteral("window/state");
// Initial pixel height of the docked console; a restored state can replace it.
constexpr int CONSOLE_HEIGHT = 140;
constexpr int PROGRESS_BAR_WIDTH = 220;
// Period of the timer that counts the time estimate down between progress reports.
constexpr int PROGRESS_TICK_MS = 1000;
const QString RECENT_KEY = QStringLiteral("batches/recent");
// The recent list keeps at most this many folders, newest first.
constexpr int RECENT_COUNT = 8;

// Each action carries a stable object name, by which scripts and tests find it whatever its text.
QAction* add_action(QMenu* menu, const QString& text, const char* name) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QLatin1String(name));
    return action;
}

}  // namespace

// Compares two folder paths after resolving the parts that exist (weakly_canonical), falling back
// to lexical normalisation when that fails. A trailing separator leaves an empty filename, so its
// parent is taken: "/data/b1/" and "/data/b1" compare equal.
bool MainWindow::same_folder(const QString& a, const QString& b) {
    const auto normal = [](const QString& folder) {
        std::error_code ec;
        auto path = std::filesystem::weakly_canonical(qstring_to_path(folder), ec);
        if (ec) path = qstring_to_path(folder).lexically_normal();
        return path.has_filename() ? path : path.parent_path();
    };
    return normal(a) == normal(b);
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      folder_pane_(new FolderPane),
      folder_info_(new FolderInfoPane),
      media_table_(new MediaTablePane),
      thumbnail_pane_(new ThumbnailPane),
      console_(new ConsoleWindow(this)) {
    show_title();
    setMinimumSize(1100, 700);
    setAcceptDrops(true);

    auto* top = new QWidget;
    auto* top_layout = new QVBoxLayout(top);
    top_layout->setContentsMargins(0, 0, 0, 0);
    top_layout->setSpacing(2);
    top_layout->addWidget(folder_info_);
    // The filter bar works on the table's own filter, so what is typed there changes which rows
    // the table shows.
    filter_bar_ = new MediaFilterBar(media_table_->filter(), top);
    top_layout->addWidget(filter_bar_);
    top_layout->addWidget(media_table_);

    auto* right = new QSplitter(Qt::Vertical);
    right->addWidget(top);
    right->addWidget(thumbnail_pane_);
    right->setStretchFactor(0, 1);
    right->setStretchFactor(1, 1);
    right->setSizes({280, 280});

    auto* central = new QSplitter(Qt::Horizontal);
    central->addWidget(folder_pane_);
    central->addWidget(right);
    central->setStretchFactor(0, 1);
    // The folder list gets one part in four of any extra width.
    central->setStretchFactor(1, 3);
    setCentralWidget(central);

    // The console lives in the window's dock area, so that once floated it can always go back
    // (double-click on its title, or Vorirero > Dock Console) and its place is taken up again.
    console_->setObjectName(QStringLiteral("console"));
    addDockWidget(Qt::BottomDockWidgetArea, console_);
    resizeDocks({console_}, {CONSOLE_HEIGHT}, Qt::Vertical);

    catalog_label_ = new QLabel(this);
    catalog_label_->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(catalog_label_);
    progress_label_ = new QLabel(this);
    progress_label_->setTextFormat(Qt::PlainText);
    progress_bar_ = new QProgressBar(this);
    progress_bar_->setTextVisible(false);
    progress_bar_->setMaximumWidth(PROGRESS_BAR_WIDTH);
    statusBar()->addWidget(progress_bar_);
    statusBar()->addWidget(progress_label_);
    // The bar and label stay hidden until the first progress report arrives.
    progress_bar_->hide();
    progress_label_->hide();
    // set_busy(true) starts this timer and set_busy(false) stops it.
    progress_tick_ = new QTimer(this);
    progress_tick_->setInterval(PROGRESS_TICK_MS);
    connect(progress_tick_, &QTimer::timeout, this, [this] { tick_progress(); });
    cancel_button_ = new QPushButton(tr("Cancel"), this);
    statusBar()->addWidget(cancel_button_);
    cancel_button_->hide();
    connect(cancel_button_, &QPushButton::clicked, this, [this] {
        // This only asks the worker to stop after the file in hand; the window is reset when its
        // done signal arrives. Disabling the button makes a second click do nothing.
        tollbeck::request_stop();
        cancel_button_->setEnabled(false);
        console_->append_message(tr("Stopping after the file in hand\u2026"),
                                 QStringLiteral("warning"));
    });

    // A selection in either view is mirrored into the other, and sync_actions runs again because
    // rotation depends on the selection.
    connect(media_table_, &MediaTablePane::selection_changed, this, [this](const MediaIds& ids) {
        thumbnail_pane_->highlight_media_ids(ids);
        guarded([this] { sync_actions(); });
    });
    connect(thumbnail_pane_, &ThumbnailPane::selection_changed, this, [this](const MediaIds& ids) {
        media_table_->highlight_media_ids(ids);
        guarded([this] { sync_actions(); });
    });
    // The thumbnails show the rows the table shows, in its order.
    connect(media_table_, &MediaTablePane::shown_rows_changed, this, [this] {
        thumbnail_pane_->load_media(media_table_->shown_media(), batch_root_);
        thumbnail_pane_->highlight_media_ids(media_table_->selected_media_ids());
        guarded([this] { sync_actions(); });
    });
    connect(media_table_, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) {
                // Table rows carry their media id under Qt::UserRole.
                guarded([this, index] { open_preview(index.data(Qt::UserRole).toLongLong()); });
            });
    connect(thumbnail_pane_, &ThumbnailPane::activated, this,
            [this](qint64 id) { guarded([this, id] { open_preview(id); }); });
    connect(folder_pane_, &FolderPane::folder_selected, this, [this](const Folder& folder) {
        guarded([this, folder] { on_folder_selected(folder); });
    });

    // build_menus must come before restore_layout, which reads act_dock_console_, and before
    // set_busy, which enables the actions it creates.
    build_menus();
    // Tab walks the panes in reading order: folders, the filter, the table, the thumbnails.
    thumbnail_pane_->setFocusPolicy(Qt::StrongFocus);
    setTabOrder(folder_pane_, &filter_bar_->readiness_box());
    setTabOrder(&filter_bar_->readiness_box(), &filter_bar_->text_box());
    setTabOrder(&filter_bar_->text_box(), media_table_);
    setTabOrder(media_table_, thumbnail_pane_);
    restore_layout();
    show_catalog_in_use();
    // With no batch open, this disables every batch action and leaves only choose, recent and
    // settings usable.
    guarded([this] { set_busy(false); });
}

MainWindow::~MainWindow() {
    // A worker still running holds the facade; it must end before the facade goes.
    if (worker_ != nullptr) worker_->wait();
}

void MainWindow::build_menus() {
    // Every menu and entry has its mnemonic; the frequent commands have a shortcut, which the
    // menus show beside them.
    auto* batch = menuBar()->addMenu(tr("&Batch"));
    // Each member action is kept so that set_busy and sync_actions can enable or disable it.
    act_choose_ = add_action(batch, tr("&Choose Batch Folder\u2026"), "actionChooseBatch");
    act_choose_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    act_init_ = add_action(batch, tr("Re-&Scan Batch"), "actionRescanBatch");
    act_init_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5));
    act_preview_scan_ = add_action(batch, tr("Pr&eview Scan\u2026"), "actionPreviewScan");
    act_csv_ = add_action(batch, tr("Produce CS&V Files"), "actionProduceCsv");
    act_status_ = add_action(batch, tr("&Write Status to Console"), "actionWriteStatus");
    act_save_report_ = add_action(batch, tr("Save &Report"), "actionSaveReport");
    act_purge_cache_ = add_action(batch, tr("&Purge Validation Caches"), "actionPurgeCaches");
    batch->addSeparator();
    recent_menu_ = batch->addMenu(tr("Recen&t"));
    fill_recent_menu();

    auto* folder = menuBar()->addMenu(tr("&Folder"));
    act_val_folder_ = add_action(folder, tr("&Rescan Selected Folder"), "actionRescanFolder");
    act_val_folder_->setShortcut(QKeySequence(Qt::Key_F5));

    auto* media = menuBar()->addMenu(tr("&Media"));
    act_assign_ = add_action(media, tr("&Assign Metadata\u2026"), "actionAssignMetadata");
    act_assign_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    act_repair_ = add_action(media, tr("Re&pair Selected Media"), "actionRepairMedia");
    act_repair_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    act_reject_ = add_action(media, tr("Re&ject Selected Media\u2026"), "actionRejectMedia");
    // Delete rejects the selection; the dialog that follows (ellipsis) still asks first.
    act_reject_->setShortcut(QKeySequence(Qt::Key_Delete));
    act_rotate_cw_ = add_action(media, tr("Rotate &CW"), "actionRotateCw");
    act_rotate_cw_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
    act_rotate_ccw_ = add_action(media, tr("Rotate CC&W"), "actionRotateCcw");
    act_rotate_ccw_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    media->addSeparator();
    act_preview_ = add_action(media, tr("Pre&view\u2026"), "actionPreview");
    act_preview_->setShortcut(QKeySequence(Qt::Key_Space));

    // F10 reaches the menu bar, as on other desktops.
    auto* to_menus = new QAction(this);
    to_menus->setObjectName(QStringLiteral("actionMenuBar"));
    to_menus->setShortcut(QKeySequence(Qt::Key_F10));
    addAction(to_menus);
    // Making the first menu active lets the arrow keys move along the bar from there.
    connect(to_menus, &QAction::triggered, this, [this] {
        menuBar()->setFocus(Qt::MenuBarFocusReason);
        menuBar()->setActiveAction(menuBar()->actions().value(0));
    });

    auto* about = menuBar()->addMenu(tr("&Vorirero"));
    QAction* help = add_action(about, tr("&Help"), "actionHelp");
    help->setShortcut(QKeySequence(Qt::Key_F1));
    connect(help, &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QStringLiteral(TOLLBECK_HELP_URL))); });
    connect(add_action(about, tr("&%1").arg(QStringLiteral(TOLLBECK_SOURCE_SITE)), "actionSource"),
            &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QStringLiteral(TOLLBECK_SOURCE_URL))); });
    connect(add_action(about, tr("&About\u2026"), "actionAbout"), &QAction::triggered, this,
            [this] {
                AboutDialog dialog(this);
                dialog.exec();
            });
    about->addSeparator();
    act_settings_ = add_action(about, tr("&Settings\u2026"), "actionSettings");
    act_settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    act_dock_console_ = add_action(about, tr("&Dock Console"), "actionDockConsole");
    // Disabled at start; topLevelChanged enables it while the console floats and disables it again
    // once it is docked.
    act_dock_console_->setEnabled(false);
    connect(console_, &QDockWidget::topLevelChanged, act_dock_console_, &QAction::setEnabled);
    connect(act_dock_console_, &QAction::triggered, this, [this] { console_->setFloating(false); });

    // Every command goes through guarded, so an exception it throws is reported in the console
    // instead of leaving the slot.
    const auto on = [this](QAction* action, std::function<void()> command) {
        connect(action, &QAction::triggered, this,
                [this, command = std::move(command)] { guarded(command); });
    };
    on(act_choose_, [this] { choose_batch_folder(); });
    on(act_init_, [this] { initialize_batch(); });
    on(act_preview_scan_, [this] { preview_scan(); });
    on(act_csv_, [this] { produce_csv(); });
    on(act_status_, [this] { write_status(); });
    on(act_save_report_, [this] { save_report(); });
    on(act_purge_cache_, [this] { purge_caches(); });
    on(act_val_folder_, [this] { validate_selected_folder(); });
    on(act_assign_, [this] { assign_metadata(); });
    on(act_repair_, [this] { repair_selected(); });
    on(act_reject_, [this] { reject_selected(); });
    on(act_rotate_cw_, [this] { rotate_selected(QStringLiteral("cw")); });
    on(act_rotate_ccw_, [this] { rotate_selected(QStringLiteral("ccw")); });
    on(act_settings_, [this] { edit_settings(); });
    // The preview opens on the table's current row, else the first selected id, else the model's
    // first row; with no rows it does nothing.
    on(act_preview_, [this] {
        const QModelIndex current = media_table_->currentIndex();
        const MediaIds selected = media_table_->selected_media_ids();
        if (current.isValid()) {
            open_preview(current.data(Qt::UserRole).toLongLong());
        } else if (!selected.empty()) {
            open_preview(selected.front());
        } else if (media_table_->media_model().rowCount() > 0) {
            open_preview(media_table_->media_model().index(0, 0).data(Qt::UserRole).toLongLong());
        }
    });
}

// Catches any std::exception, reported with its type name and message, and anything else; both go
// to report_window_failure, and the step is not retried.
void MainWindow::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& failure) {
        report_window_failure(to_qstring(exception_type_name(failure)) + QStringLiteral(": ") +
                              QString::fromUtf8(failure.what()));
    } catch (...) {
        report_window_failure(tr("unknown exception: the step was stopped"));
    }
}

void MainWindow::report_window_failure(const QString& text) {
    console_->append_message(tr("ERROR: %1").arg(text), QStringLiteral("error"));
    // The failure may have come from inside a pane's own signal; the panes are emptied once
    // that has returned, so that no half-shown folder stays on screen.
    QMetaObject::invokeMethod(
        this,
        [this] {
            folder_info_->clear();
            rotatable_ids_.clear();
            media_table_->load_media({});
            thumbnail_pane_->load_media({}, batch_root_);
            offer_reopen();
        },
        Qt::QueuedConnection);
}

void MainWindow::offer_reopen() {
    offer_reopen(tr("Batch Could Not Be Read"),
                 tr("Reading the batch failed (see the console). The database or the "
                    "drive may be damaged or gone.\n\nRe-open the batch?"));
}

void MainWindow::offer_reopen(const QString& title, const QString& text) {
    // Returns while an earlier offer is still up; with no folder remembered there is nothing to
    // re-open.
    if (reopen_offer_ != nullptr || batch_folder_.isEmpty()) return;
    // Not modal-blocking: the window stays usable, and the operator may choose another batch.
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton* reopen = box->addButton(tr("Re-open Batch"), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    // The box deletes itself when closed, so a later failure can show a new offer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(reopen, &QPushButton::clicked, this,
            [this] { guarded([this] { open_batch(batch_folder_); }); });
    reopen_offer_ = box;
    // open() shows the box window-modal and returns at once.
    box->open();
}

bool MainWindow::stop_if_database_replaced() {
    // Returns false when no batch is open or the database file is unchanged; true means the batch
    // was closed here, and callers then stop.
    if (!batch_is_open() || vorirero_->database_is_unchanged()) return false;
    // Whatever ran now would write into a file that no one reads again: the batch is closed
    // before anything else touches it, and shown closed.
    vorirero_->close();
    console_->append_message(
        tr("ERROR: The batch database %1 was deleted or replaced while the batch was "
           "open. Nothing more was written to it; the batch is closed.")
            .arg(path_to_qstring(vorirero_->db_path())),
        QStringLiteral("error"));
    show_title();
    // The panes are emptied as report_window_failure does, and the folder list as well.
    folder_pane_->load_folders({});
    folder_info_->clear();
    rotatable_ids_.clear();
    media_table_->load_media({});
    thumbnail_pane_->load_media({}, batch_root_);
    // Since batch_is_open is now false, this turns every batch action off.
    set_busy(false);
    offer_reopen(tr("Batch Database Gone"),
                 tr("The batch database (catalog/batch_db.sqlite) was deleted or "
                    "replaced by another file while the batch was open. The batch "
                    "has been closed so that no work goes into a file that is no "
                    "longer the batch's.\n\nRe-open the batch? A deleted database "
                    "is rebuilt from the files on disk."));
    return true;
}

void MainWindow::show_title(const std::optional<std::string>& batch_id) {
    // With no batch id the title is just "Tollbeck".
    setWindowTitle(!batch_id ? tr("Tollbeck") : tr("Tollbeck \u2014 %1").arg(to_qstring(batch_id)));
}

QMessageBox* MainWindow::reopen_offer() const { return reopen_offer_.data(); }

QString MainWindow::catalog_in_use() const {
    // An open facade reports the URL it actually uses; otherwise the URL is worked out from the
    // user settings.
    if (vorirero_ != nullptr) return to_qstring(vorirero_->catalog_api_url());
    const auto settings = open_user_settings();
    return to_qstring(effective_catalog_settings(*settings).api_url);
}

void MainWindow::show_catalog_in_use() {
    catalog_label_->setText(tr("Catalog: %1").arg(catalog_in_use()));
}

void MainWindow::restore_layout() {
    const auto settings = open_user_settings();
    restoreGeometry(settings->value(LAYOUT_GEOMETRY_KEY).toByteArray());
    restoreState(settings->value(LAYOUT_STATE_KEY).toByteArray());
    // A restored state may bring the console back floating, so the dock action is set to match it.
    act_dock_console_->setEnabled(console_->isFloating());
}

void MainWindow::save_layout() const {
    const auto settings = open_user_settings();
    settings->setValue(LAYOUT_GEOMETRY_KEY, saveGeometry());
    settings->setValue(LAYOUT_STATE_KEY, saveState());
}

bool MainWindow::batch_is_open() const { return vorirero_ != nullptr && vorirero_->is_open(); }

QStringList MainWindow::recent_batches() const {
    const auto settings = open_user_settings();
    return settings->value(RECENT_KEY).toStringList();
}

void MainWindow::remember_batch(const QString& folder) {
    const auto settings = open_user_settings();
    QStringList recent = settings->value(RECENT_KEY).toStringList();
    // Entries naming the same folder are dropped first, so reopening a folder moves it to the top
    // without a duplicate. Example: a full list of 8 plus a new folder gives 9 entries, and the
    // oldest is removed.
    recent.removeIf([&folder](const QString& other) { return same_folder(other, folder); });
    recent.prepend(folder);
    while (recent.size() > RECENT_COUNT) recent.removeLast();
    settings->setValue(RECENT_KEY, recent);
    fill_recent_menu();
}

void MainWindow::fill_recent_menu() {
    recent_menu_->clear();
    const QStringList recent = recent_batches();
    int number = 0;
    for (const QString& folder : recent) {
        // The mnemonic is the number; an ampersand in the path is shown as one.
        QString text = shown_text(folder);
        // A single "&" would be taken as a mnemonic; doubling it shows one.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        // Numbering starts at 1, so the first entry reads "&1 <path>" and 1 selects it.
        QAction* action = recent_menu_->addAction(tr("&%1 %2").arg(++number).arg(text));
        connect(action, &QAction::triggered, this,
                [this, folder] { guarded([this, folder] { open_batch(folder); }); });
    }
    recent_menu_->setEnabled(!recent.isEmpty() && !busy_);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // A drag is accepted only for exactly one local directory, and only while no operation runs.
    if (!busy_ && dropped_folder(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    if (open_dropped(event->mimeData())) event->acceptProposedAction();
}

bool MainWindow::open_dropped(const QMimeData* mime) {
    const auto folder = dropped_folder(mime);
    // busy_ is checked again because an operation may have started between the drag entering and
    // the drop.
    if (!folder || busy_) return false;
    guarded([this, folder] { open_batch(*folder); });
    return true;
}

std::optional<QString> MainWindow::dropped_folder(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) return std::nullopt;
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isDir()) return std::nullopt;
    return url.toLocalFile();
}

// Reloads the folder list with each folder's count of not-ready media, then makes current again
// the folder that was on screen, matched by key, and shows it again.
void MainWindow::reload_after_folder_scan() {
    if (batch_is_open()) {
        auto folders = vorirero_->get_folders();
        console_->append_message(tr("Loading %1 folder(s) into pane.").arg(folders.size()));
        std::vector<std::int64_t> not_ready;
        not_ready.reserve(folders.size());
        for (const Folder& folder : folders) {
            std::int64_t count = 0;
            if (folder.item_set_id) {
                for (const auto& media : vorirero_->get_media_for_folder(*folder.item_set_id)) {
                    // Only media whose ready compares equal to false are counted.
                    if (media.ready == false) ++count;
                }
            }
            not_ready.push_back(count);
        }
        folder_pane_->load_folders(std::move(folders), std::move(not_ready));
        // select_folder emits nothing, so the line after it shows the current row explicitly.
        if (current_folder_) folder_pane_->select_folder(folder_key(*current_folder_));
    }
    if (const auto row = folder_pane_->current_row()) on_folder_selected(*row);
    sync_actions();
}

void MainWindow::on_folder_selected(const Folder& folder) {
    // Stored before the checks, so sync_actions and the next reload know this folder even when it
    // cannot be shown.
    current_folder_ = folder;
    if (stop_if_database_replaced() || !batch_is_open()) return;
    // The path is batch root/media/<OS name>; with no OS name it is the media folder itself, which
    // show_folder does not search.
    folder_info_->show_folder(folder, batch_root_ / "media" / folder.os_folder_name.value_or(""));
    std::vector<MediaWithDoc> media;
    if (folder.item_set_id) media = vorirero_->get_media_for_folder(*folder.item_set_id);
    MediaIds ids;
    ids.reserve(media.size());
    for (const auto& row : media) {
        if (row.media_id) ids.push_back(*row.media_id);
    }
    // rotatable_media_ids is asked only when there are ids to ask about.
    const auto rotatable = ids.empty() ? MediaIds{} : vorirero_->rotatable_media_ids(ids);
    rotatable_ids_ = std::set<std::int64_t>(rotatable.begin(), rotatable.end());
    media_table_->load_media(std::move(media));
    // The thumbnails and the preview get the table's shown rows, so the filter and the order apply
    // to them too.
    thumbnail_pane_->load_media(media_table_->shown_media(), batch_root_);
    if (preview_) preview_->set_rows(media_table_->shown_media());
    sync_actions();
}

PreviewWindow* MainWindow::preview() const { return preview_.data(); }

void MainWindow::open_preview(std::int64_t media_id) {
    if (!batch_is_open()) return;
    // The preview gets a copy of the shown rows; an id that the filter hides is not found, and
    // nothing opens.
    std::vector<MediaWithDoc> rows = media_table_->shown_media();
    const auto found = std::find_if(rows.begin(), rows.end(), [media_id](const MediaWithDoc& m) {
        return m.media_id == media_id;
    });
    if (found == rows.end()) return;
    const auto index = static_cast<std::size_t>(found - rows.begin());
    // Only one preview exists at a time: the previous one is closed, and it deletes itself on
    // close.
    if (preview_) preview_->close();
    auto* preview = new PreviewWindow(std::move(rows), index, batch_root_, this);
    preview->setAttribute(Qt::WA_DeleteOnClose);
    // A preview opened during an operation starts with its busy state already set.
    preview->set_busy(busy_);
    // Rotate and Reject act on the file shown, as the menu commands on a selection of one.
    const auto select_only = [this](qint64 id) {
        media_table_->highlight_media_ids({id});
        thumbnail_pane_->highlight_media_ids({id});
    };
    connect(preview, &PreviewWindow::rotate_requested, this,
            [this, select_only](qint64 id, const QString& direction) {
                // The reference capture is sound because guarded runs the step before this slot
                // returns.
                guarded([&] {
                    select_only(id);
                    rotate_selected(direction);
                });
            });
    connect(preview, &PreviewWindow::reject_requested, this, [this, select_only](qint64 id) {
        guarded([&] {
            select_only(id);
            reject_selected();
        });
    });
    preview_ = preview;
    preview->show();
}

void MainWindow::warn_busy() {
    console_->append_message(tr("An operation is already running \u2014 please wait."),
                             QStringLiteral("warning"));
}

// Refuses while a worker runs, when there is no facade, or when the database has been replaced.
// Otherwise it drops the finished worker, clears the stop request and counts, wires the new
// worker's signals, marks the window busy and starts it. Returns whether it started.
bool MainWindow::run(std::function<void()> operation, std::function<void()> on_done) {
    if (worker_ != nullptr && worker_->isRunning()) {
        warn_busy();
        return false;
    }
    if (vorirero_ == nullptr || stop_if_database_replaced()) return false;
    if (worker_ != nullptr) {
        // Finished: its done has been handled, so nothing of it is still queued.
        worker_->deleteLater();
    }
    tollbeck::clear_stop_request();
    progress_done_ = 0;
    progress_total_ = 0;
    worker_ = new Worker(sink_slot_of(*vorirero_), std::move(operation), this);
    connect(worker_, &Worker::log_message, console_, &ConsoleWindow::append_message);
    last_run_failed_ = false;
    connect(worker_, &Worker::error, this, [this](const QString& text) {
        last_run_failed_ = true;
        console_->append_message(tr("ERROR: %1").arg(text), QStringLiteral("error"));
    });
    // on_done is connected before the set_busy(false) handler, so it runs first, while busy_ is
    // still true.
    if (on_done) {
        connect(worker_, &Worker::done, this,
                [this, on_done = std::move(on_done)] { guarded(on_done); });
    }
    connect(worker_, &Worker::progress, this,
            [this](const QString& text, qint64 done, qint64 total, const QString& what,
                   qint64 seconds_left) {
                last_progress_ = ProgressReport{to_utf8(what), done, total, std::nullopt};
                // A negative seconds_left means no estimate, and remaining stays empty.
                if (seconds_left >= 0) {
                    last_progress_.remaining = std::chrono::seconds(seconds_left);
                }
                // The report's age is restarted here, and tick_progress counts the estimate down
                // from it.
                progress_age_.start();
                show_progress(text);
                // Cancel appears only once the first report has arrived.
                cancel_button_->show();
                progress_done_ = done;
                progress_total_ = total;
            });
    connect(worker_, &Worker::done, this, [this] { guarded([this] { set_busy(false); }); });
    set_busy(true);
    worker_->start();
    return true;
}

void MainWindow::show_progress(const QString& text) {
    const std::int64_t total = last_progress_.total;
    const std::int64_t done = last_progress_.done;
    // A bar counts in int; a count beyond it is shown in proportion.
    const double scale =
        total > INT_MAX ? static_cast<double>(INT_MAX) / static_cast<double>(total) : 1.0;
    progress_bar_->setRange(0, static_cast<int>(static_cast<double>(total) * scale));
    progress_bar_->setValue(static_cast<int>(static_cast<double>(done) * scale));
    progress_label_->setText(shown_text(text));
    progress_bar_->show();
    progress_label_->show();
}

void MainWindow::tick_progress() {
    // One large file may take minutes without a report; the estimate counts down meanwhile.
    if (!busy_ || !progress_label_->isVisible() || !last_progress_.remaining) return;
    const auto since = std::chrono::milliseconds(progress_age_.elapsed());
    // The last report, with its estimate reduced by the time since it arrived, is turned into text
    // again.
    show_progress(to_qstring(progress_text(counted_down(last_progress_, since))));
}

void MainWindow::set_busy(bool busy) {
    busy_ = busy;
    cancel_button_->setEnabled(busy);
    if (!busy) {
        progress_bar_->hide();
        progress_label_->hide();
        progress_tick_->stop();
        cancel_button_->hide();
        // The stop message uses the last reported counts, and the request is cleared so that the
        // next run does not start already stopped.
        if (tollbeck::stop_requested()) {
            console_->append_message(
                to_qstring(tollbeck::stopped_message(progress_done_, progress_total_)),
                QStringLiteral("warning"));
            tollbeck::clear_stop_request();
        }
        // Queued, so closing happens after this done handling, when closeEvent sees busy_ false
        // and accepts.
        if (close_when_stopped_) {
            QMetaObject::invokeMethod(
                this, [this] { close(); }, Qt::QueuedConnection);
        }
    } else {
        // Resetting the report keeps the timer from counting down the previous run's estimate.
        last_progress_ = {};
        progress_tick_->start();
    }
    // Thumbnails decode on their own threads; they stay quiet while the worker has the disk.
    if (busy) {
        thumbnail_pane_->suspend_decoding();
    } else {
        thumbnail_pane_->resume_decoding();
    }
    folder_pane_->setEnabled(!busy);
    if (preview_) preview_->set_busy(busy);
    act_choose_->setEnabled(!busy);
    recent_menu_->setEnabled(!busy && !recent_menu_->isEmpty());
    act_settings_->setEnabled(!busy);
    // CSV, folder rescan and rotation are left out here because sync_actions sets them from finer
    // conditions.
    const bool batch_actions = !busy && batch_is_open();
    for (QAction* action :
         {act_init_, act_preview_scan_, act_status_, act_save_report_, act_purge_cache_,
          act_assign_, act_repair_, act_reject_, act_preview_}) {
        action->setEnabled(batch_actions);
    }
    sync_actions();
}

void MainWindow::sync_actions() {
    // While busy, these four are simply disabled; set_busy has already set the others.
    if (busy_) {
        for (QAction* action : {act_csv_, act_rotate_cw_, act_rotate_ccw_, act_val_folder_}) {
            action->setEnabled(false);
        }
        return;
    }
    bool ready = false;
    if (batch_is_open()) {
        // CSV needs the batch's ready flag to be true; an unset flag counts as not ready.
        const auto batch = vorirero_->get_batch();
        ready = batch && batch->ready.value_or(false);
    }
    act_csv_->setEnabled(ready);
    // Only a folder on screen, and one with an item set, can be rescanned.
    act_val_folder_->setEnabled(batch_is_open() && current_folder_ &&
                                current_folder_->item_set_id.has_value() &&
                                folder_pane_->current_row().has_value());
    bool rotatable = false;
    // One rotatable file among the selection enables both rotations.
    for (const auto id : media_table_->selected_media_ids()) {
        if (rotatable_ids_.count(id) != 0) rotatable = true;
    }
    act_rotate_cw_->setEnabled(rotatable);
    act_rotate_ccw_->setEnabled(rotatable);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The running worker holds the facade and the batch database; closing now would tear them
    // down under it, so the operation is asked to stop after the file in hand and the window
    // closes once it has.
    if (busy_) {
        // Only the first close while busy asks for the stop; later attempts are just ignored until
        // the operation ends.
        if (!close_when_stopped_) {
            close_when_stopped_ = true;
            tollbeck::request_stop();
            cancel_button_->setEnabled(false);
            console_->append_message(tr("Stopping after the file in hand \u2014 the "
                                        "window closes once the operation has "
                                        "stopped."),
                                     QStringLiteral("warning"));
        }
        event->ignore();
        return;
    }
    // The layout is saved only on a close that actually happens.
    save_layout();
    event->accept();
}

}  // namespace tollbeck::gui
