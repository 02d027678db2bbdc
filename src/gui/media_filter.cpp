/*
 * Narrows and sorts the media table's rows. MediaFilterModel sits between the MediaModel and the
 * view: it drops rows whose READY_ROLE does not match the chosen readiness or whose file name,
 * issue and note columns lack the text. It orders the remaining rows by SORT_ROLE, using
 * natural_less for texts and the file name to break ties. MediaFilterBar feeds the model from a
 * combo box, applied at once, and a text box, applied after a short pause that each keystroke
 * restarts unless apply_text_now flushes it.
 */
#include "gui/media_filter.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "gui/media_table.h"

namespace tollbeck::gui {

namespace {
// The timer restarts on every key, so typing "p12" quickly refilters once, 200 ms after the last
// key, rather than three times.
constexpr int TEXT_PAUSE_MS = 200;
}

MediaFilterModel::MediaFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // The proxy sorts by SORT_ROLE rather than the display text, so the readiness and page columns
    // compare as numbers.
    setSortRole(MediaModel::SORT_ROLE);
}

void MediaFilterModel::set_readiness(ReadinessFilter readiness) {
    // Returning early when nothing changed spares a refilter, since invalidateRowsFilter
    // re-evaluates every row.
    if (readiness == readiness_) return;
    readiness_ = readiness;
    invalidateRowsFilter();
}

void MediaFilterModel::set_text(const QString& text) {
    // Trimming before the comparison means that typing a trailing space after "p2" keeps the same
    // filter and causes no refilter.
    const QString trimmed = text.trimmed();
    if (trimmed == text_) return;
    text_ = trimmed;
    invalidateRowsFilter();
}

bool MediaFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    const QAbstractItemModel* source = sourceModel();
    if (source == nullptr) return false;
    // A row whose readiness is still pending has an invalid READY_ROLE, so it fails both READY and
    // NOT_READY and shows only under ALL.
    if (readiness_ != ReadinessFilter::ALL) {
        const QVariant ready =
            source->index(source_row, 0, source_parent).data(MediaModel::READY_ROLE);
        const bool wanted = readiness_ == ReadinessFilter::READY;
        if (!ready.isValid() || ready.toBool() != wanted) return false;
    }
    if (text_.isEmpty()) return true;
    // Only these four columns are searched; a text that appears only in the type, page or format
    // column matches nothing.
    for (const int column : {MediaModel::FILENAME, MediaModel::REPAIR_ISSUES,
                             MediaModel::NAME_ISSUES, MediaModel::FORMAT_NOTES}) {
        const QString cell = source->index(source_row, column, source_parent).data().toString();
        if (cell.contains(text_, Qt::CaseInsensitive)) return true;
    }
    return false;
}

// Example: for "p2" against "p10", the 'p' characters match, then the digit run "2" (length 1) is
// shorter than "10" (length 2), so the result is true. For "007" against "7", both runs reduce to
// "7" and the loop goes on.
bool natural_less(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            const qsizetype start_a = i;
            const qsizetype start_b = j;
            while (i < a.size() && a[i].isDigit()) ++i;
            while (j < b.size() && b[j].isDigit()) ++j;
            // Compared as numbers of any length: leading zeros off, then the longer is larger.
            QStringView run_a = QStringView(a).mid(start_a, i - start_a);
            QStringView run_b = QStringView(b).mid(start_b, j - start_b);
            while (run_a.size() > 1 && run_a.front() == u'0') run_a = run_a.mid(1);
            while (run_b.size() > 1 && run_b.front() == u'0') run_b = run_b.mid(1);
            // Once leading zeros are off and the lengths are equal, comparing the digits as
            // characters gives the numeric order.
            if (run_a.size() != run_b.size()) return run_a.size() < run_b.size();
            if (const int order = run_a.compare(run_b); order != 0) return order < 0;
            continue;
        }
        // After case folding, 'A' and 'a' compare equal here; strings that differ only in case
        // reach the final comparison.
        const QChar x = a[i].toCaseFolded();
        const QChar y = b[j].toCaseFolded();
        if (x != y) return x < y;
        ++i;
        ++j;
    }
    // The loop stopped because one string ran out, so the one with nothing left is less: "p1"
    // sorts before "p1a".
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;  // equal but for case or leading zeros: any fixed order
}

bool MediaFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QVariant a = left.data(sortRole());
    const QVariant b = right.data(sortRole());
    // Empty cells come after filled ones in ascending order.
    if (!a.isValid() || !b.isValid()) {
        if (a.isValid() != b.isValid()) return a.isValid();
    } else if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString) {
        const QString x = a.toString();
        const QString y = b.toString();
        // Both directions are tested so that texts equal in natural order fall through to the
        // file-name tie-break.
        if (natural_less(x, y)) return true;
        if (natural_less(y, x)) return false;
    } else if (a.toLongLong() != b.toLongLong()) {
        return a.toLongLong() < b.toLongLong();
    }
    // Rows alike in the column keep the order of their file names.
    const QString name_a = left.siblingAtColumn(MediaModel::FILENAME).data().toString();
    const QString name_b = right.siblingAtColumn(MediaModel::FILENAME).data().toString();
    return natural_less(name_a, name_b);
}

// Each combo item carries its ReadinessFilter as an int, which the index handler reads back; index
// 0 is "All", matching the model's default.
MediaFilterBar::MediaFilterBar(MediaFilterModel& filter, QWidget* parent)
    : QWidget(parent),
      filter_(filter),
      readiness_(new QComboBox(this)),
      text_(new QLineEdit(this)),
      pause_(new QTimer(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* show = new QLabel(tr("Sho&w:"), this);
    show->setBuddy(readiness_);
    row->addWidget(show);
    readiness_->addItem(tr("All"), static_cast<int>(ReadinessFilter::ALL));
    readiness_->addItem(tr("Not ready"), static_cast<int>(ReadinessFilter::NOT_READY));
    readiness_->addItem(tr("Ready"), static_cast<int>(ReadinessFilter::READY));
    readiness_->setObjectName(QStringLiteral("readinessFilter"));
    row->addWidget(readiness_);
    text_->setPlaceholderText(tr("Filter names and notes"));
    text_->setClearButtonEnabled(true);
    text_->setObjectName(QStringLiteral("textFilter"));
    row->addWidget(text_, 1);

    connect(readiness_, &QComboBox::currentIndexChanged, this, [this] {
        filter_.set_readiness(static_cast<ReadinessFilter>(readiness_->currentData().toInt()));
    });
    pause_->setSingleShot(true);
    pause_->setInterval(TEXT_PAUSE_MS);
    // Every text change restarts pause_, so only its timeout applies the text.
    connect(text_, &QLineEdit::textChanged, pause_, qOverload<>(&QTimer::start));
    connect(pause_, &QTimer::timeout, this, [this] { filter_.set_text(text_->text()); });
}

void MediaFilterBar::apply_text_now() {
    // Stopping the pending timer keeps the same text from being applied a second time when the
    // pause would have ended.
    pause_->stop();
    filter_.set_text(text_->text());
}

}  // namespace tollbeck::gui
