/*
 * Backs the media table. MediaModel exposes a vector of MediaWithDoc records as nine read-only
 * columns and answers display text, tooltips, readiness colours, and the READY_ROLE, SORT_ROLE and
 * Qt::UserRole values. MediaTablePane shows the model through a MediaFilterModel, so every index
 * the view hands out is a proxy index and must be mapped to the source before a record is looked
 * up. The pane keeps selection_changed silent while it loads or highlights rows itself. It folds
 * the proxy's layout and row signals into one deferred shown_rows_changed.
 */
#include "gui/media_table.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelection>
#include <QMenu>

#include "gui/media_filter.h"
#include "gui/plain_text.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {

namespace {

// Issue lists can be long; no column may push the ones after it out of sight. The whole text is
// in the cell's tooltip.
constexpr int MAX_COLUMN_WIDTH = 220;

// A missing value gives an empty text, which the tooltip role turns into no tooltip at all.
QString int_text(const std::optional<std::int64_t>& value) {
    return value ? QString::number(*value) : QString();
}

}  // namespace

MediaModel::MediaModel(QObject* parent) : QAbstractTableModel(parent) {}

void MediaModel::set_rows(std::vector<MediaWithDoc> rows) {
    // The reset invalidates every index the view holds, and with them its selection, so load_media
    // can start from a clean state.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

std::int64_t MediaModel::media_id_at(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return -1;
    // A record without a media_id also yields -1, so selected_media_ids can report -1 for such a
    // row.
    return rows_[static_cast<std::size_t>(row)].media_id.value_or(-1);
}

int MediaModel::row_for_media_id(std::int64_t media_id) const {
    // This is a linear scan, so highlighting k ids over n rows costs k·n comparisons; with
    // duplicate ids the first row wins.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].media_id == media_id) return static_cast<int>(i);
    }
    return -1;
}

int MediaModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent never has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MediaModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant MediaModel::data(const QModelIndex& index, int role) const {
    // checkIndex rejects child indices and rows or columns out of range, which keeps the rows_
    // access below in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const MediaWithDoc& media = rows_[static_cast<std::size_t>(index.row())];
    const int column = index.column();

    // The id answers in every column, so the column-0 index that selectedRows returns is enough to
    // reach it.
    if (role == Qt::UserRole) {
        return media.media_id ? QVariant(static_cast<qlonglong>(*media.media_id)) : QVariant();
    }
    if (role == READY_ROLE) return media.ready ? QVariant(*media.ready) : QVariant();
    if (role == SORT_ROLE) {
        // Readiness sorts as 0 before 1, so an ascending sort lists files that are not ready
        // first; a pending readiness is invalid and lessThan puts it last.
        if (column == STATUS) return media.ready ? QVariant(*media.ready ? 1 : 0) : QVariant();
        if (column == NAME) {
            return media.name_ready ? QVariant(*media.name_ready ? 1 : 0) : QVariant();
        }
        if (column == PAGE) {
            return media.page_num ? QVariant(static_cast<qlonglong>(*media.page_num)) : QVariant();
        }
        // Text columns sort by their escaped display text; an empty cell becomes invalid so that
        // it sorts after filled cells.
        const QString text = data(index, Qt::DisplayRole).toString();
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    if (role == Qt::ForegroundRole) {
        if (column == STATUS) return status_color(media.ready);
        if (column == NAME) return status_color(media.name_ready);
        return {};
    }
    if (role == Qt::ToolTipRole) {
        // The tooltip shows the cell's whole text, which a column capped at 220 pixels may cut
        // off.
        const QString text = data(index, Qt::DisplayRole).toString();
        return text.isEmpty() ? QVariant() : QVariant(plain_tooltip(text));
    }
    // Any other role, such as the edit or font role, gets an invalid variant.
    if (role != Qt::DisplayRole) return {};

    switch (column) {
        case FILENAME:
            return shown_text(to_qstring(media.filename));
        case STATUS:
            return status_text(media.ready);
        case NAME:
            return status_text(media.name_ready);
        case REPAIR_ISSUES:
            return shown_text(to_qstring(media.repair_issues));
        case NAME_ISSUES:
            return shown_text(to_qstring(media.filename_issues));
        case TYPE:
            return shown_text(to_qstring(media.doc_type_code));
        case PAGE:
            return int_text(media.page_num);
        case FORMAT:
            return shown_text(to_qstring(media.format));
        case FORMAT_NOTES:
            return shown_text(to_qstring(media.format_issues));
        default:
            return {};
    }
}

QVariant MediaModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and roles other than display get no value from the model.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    switch (section) {
        case FILENAME:
            return tr("Filename");
        case STATUS:
            return tr("Status");
        case NAME:
            return tr("Name");
        case REPAIR_ISSUES:
            return tr("Repair Issues");
        case NAME_ISSUES:
            return tr("Name Issues");
        case TYPE:
            return tr("Type");
        case PAGE:
            return tr("Page");
        case FORMAT:
            return tr("Format");
        case FORMAT_NOTES:
            return tr("Format Notes");
        default:
            return {};
    }
}

MediaTablePane::MediaTablePane(QWidget* parent)
    : QTableView(parent), model_(new MediaModel(this)), filter_(new MediaFilterModel(this)) {
    filter_->setSourceModel(model_);
    setModel(filter_);
    setItemDelegate(new ReadinessDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Loaded in the folder's order; a click on a header sorts by that column.
    sortByColumn(-1, Qt::AscendingOrder);
    setSortingEnabled(true);
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    setAlternatingRowColors(false);
    horizontalHeader()->setStretchLastSection(true);
    setStyleSheet(QStringLiteral("QTableView::item { padding-left: 5px; padding-right: 4px; }"));
    setContextMenuPolicy(Qt::CustomContextMenu);

    connect(this, &QWidget::customContextMenuRequested, this, &MediaTablePane::show_cell_menu);
    // The flag silences the changes that load_media and highlight_media_ids make themselves; only
    // the operator's changes are reported.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!suppress_selection_signal_) emit selection_changed(selected_media_ids());
    });
    // A zero-interval single shot means that several proxy signals from one change, such as a
    // reset followed by a layout change, restart the timer and produce one emit after control
    // returns to the event loop.
    shown_changed_.setSingleShot(true);
    shown_changed_.setInterval(0);
    connect(&shown_changed_, &QTimer::timeout, this, [this] { emit shown_rows_changed(); });
    const auto changed = [this] {
        // The reset that set_rows causes during load_media is ignored, so a load emits no
        // shown_rows_changed.
        if (!loading_) shown_changed_.start();
    };
    connect(filter_, &QAbstractItemModel::layoutChanged, this, changed);
    connect(filter_, &QAbstractItemModel::rowsInserted, this, changed);
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(filter_, &QAbstractItemModel::modelReset, this, changed);
}

const QAbstractItemModel& MediaTablePane::media_model() const { return *filter_; }

std::vector<MediaWithDoc> MediaTablePane::shown_media() const {
    std::vector<MediaWithDoc> shown;
    shown.reserve(static_cast<std::size_t>(filter_->rowCount()));
    for (int row = 0; row < filter_->rowCount(); ++row) {
        // Each shown row is mapped to its source row before the record is copied, so sorting and
        // filtering decide the order and membership of the result.
        const int source_row = filter_->mapToSource(filter_->index(row, 0)).row();
        shown.push_back(model_->rows()[static_cast<std::size_t>(source_row)]);
    }
    return shown;
}

void MediaTablePane::load_media(std::vector<MediaWithDoc> rows) {
    // Both flags go up before the reset and stay up through clearSelection, because both steps can
    // emit the signals that the flags silence.
    suppress_selection_signal_ = true;
    loading_ = true;
    model_->set_rows(std::move(rows));
    loading_ = false;
    clearSelection();
    suppress_selection_signal_ = false;
    // Columns are first sized to their contents and then capped, so a long issue list takes at
    // most 220 pixels.
    resizeColumnsToContents();
    for (int column = 0; column < model_->columnCount(); ++column) {
        if (columnWidth(column) > MAX_COLUMN_WIDTH) setColumnWidth(column, MAX_COLUMN_WIDTH);
    }
}

MediaIds MediaTablePane::selected_media_ids() const {
    MediaIds ids;
    // With SelectRows in force, every selection covers whole rows, and selectedRows gives one
    // proxy index per row, which is mapped to the source row.
    const QModelIndexList rows = selectionModel()->selectedRows();
    ids.reserve(static_cast<std::size_t>(rows.size()));
    for (const QModelIndex& index : rows) {
        ids.push_back(model_->media_id_at(filter_->mapToSource(index).row()));
    }
    return ids;
}

void MediaTablePane::highlight_media_ids(const MediaIds& ids) {
    // Example: for ids {5, 9} where the filter hides the row of 9, only the row of 5 ends up
    // selected. If no id matches, ClearAndSelect still clears the previous selection.
    suppress_selection_signal_ = true;
    QItemSelection selection;
    const int last_column = model_->columnCount() - 1;
    for (const std::int64_t id : ids) {
        const int source_row = model_->row_for_media_id(id);
        if (source_row < 0) continue;
        // A row the filter hides stays unselected.
        const QModelIndex first = filter_->mapFromSource(model_->index(source_row, 0));
        if (!first.isValid()) continue;
        // The range from column 0 to the last column covers the whole row, as the row selection
        // behaviour expects.
        selection.select(first, filter_->index(first.row(), last_column));
    }
    selectionModel()->select(selection,
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    suppress_selection_signal_ = false;
}

void MediaTablePane::copy_cell(const QModelIndex& index) const {
    // The clipboard receives the display text, so control characters appear escaped, as they do on
    // screen.
    QApplication::clipboard()->setText(index.data(Qt::DisplayRole).toString());
}

void MediaTablePane::show_cell_menu(const QPoint& pos) {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) return;
    QMenu menu(this);
    const QAction* copy = menu.addAction(tr("Copy Cell"));
    // The menu runs its own event loop, in which a finished operation may reload the table.
    const QPersistentModelIndex cell(index);
    connect(copy, &QAction::triggered, this, [this, cell] {
        if (cell.isValid()) copy_cell(cell);
    });
    // exec blocks until the menu closes; the menu lives on the stack and is destroyed when the
    // method returns.
    menu.exec(viewport()->mapToGlobal(pos));
}

}  // namespace tollbeck::gui
