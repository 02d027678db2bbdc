/*
 * Shows one media row at a time, in a scroll area beside a column of labels and buttons.
 * show_current fills the side column and calls load_picture. load_picture hands the decode to a
 * one-thread pool, and the result is posted back to the window's thread. There on_decoded drops it
 * unless its generation number still equals generation_. fitted_ decides whether a new picture or
 * a resized viewport is refitted or keeps the current scale: zoom_to_fit sets it, and zoom_by and
 * zoom_to_actual clear it. Buttons, keys and the wheel on the viewport all lead into these same
 * methods.
 */
#include "gui/preview_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "core/file_kind.h"
#include "core/fs_util.h"
#include "gui/plain_text.h"
#include "gui/qt_convert.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {

namespace {

constexpr double ZOOM_STEP = 1.25;
// MIN_SCALE and MAX_SCALE are the bounds set_scale clamps to. At 0.02 a 2560-pixel side is drawn
// about 51 pixels long; at 16 one picture pixel covers 16 by 16.
constexpr double MIN_SCALE = 0.02;
constexpr double MAX_SCALE = 16.0;
constexpr int SIDE_WIDTH = 260;
// Decode box used when no screen is found or the screen yields no positive size.
constexpr int FALLBACK_BOX = 2560;

// Every label of the side column is made here, so each one wraps, can be selected with the mouse
// and shows its text as plain text.
QLabel* side_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // names and notes come from disk
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

PreviewCanvas::PreviewCanvas(QWidget* parent) : QWidget(parent) {}

// Resizing to sizeHint keeps the widget the size of the picture at the current scale. The scroll
// area, which is not resizable, takes its scroll range from that size.
void PreviewCanvas::set_picture(QImage picture) {
    picture_ = std::move(picture);
    resize(sizeHint());
    update();
}

void PreviewCanvas::set_scale(double scale) {
    // Repeated zooms stop at the bounds: 12.8 × 1.25 gives 16, and a further step stays at 16.
    scale_ = std::clamp(scale, MIN_SCALE, MAX_SCALE);
    resize(sizeHint());
    update();
}

// Rounds the scaled size and never goes below 1 by 1. A 4000x3000 picture at 0.25 gives 1000x750;
// with no picture the hint is 1x1.
QSize PreviewCanvas::sizeHint() const {
    if (picture_.isNull()) return {1, 1};
    return {std::max(1, qRound(picture_.width() * scale_)),
            std::max(1, qRound(picture_.height() * scale_))};
}

void PreviewCanvas::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    if (picture_.isNull()) return;
    // drawImage stretches the picture to rect(), which set_picture and set_scale keep at the
    // scaled size. Smoothing is turned on only when the picture is shrunk.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scale_ < 1.0);
    painter.drawImage(rect(), picture_);
}

// index may lie past the end of rows; show_current then shows "No file" with the file buttons off.
// canvas_ gets its parent when the scroll area takes it as its widget.
PreviewWindow::PreviewWindow(std::vector<MediaWithDoc> rows, std::size_t index,
                             std::filesystem::path batch_root, QWidget* parent,
                             ThumbnailDecoders decoders)
    : QDialog(parent),
      rows_(std::move(rows)),
      index_(index),
      batch_root_(std::move(batch_root)),
      decoders_(std::move(decoders)),
      scroll_(new QScrollArea(this)),
      canvas_(new PreviewCanvas),
      name_(side_label(this)),
      status_(side_label(this)),
      notes_(side_label(this)),
      position_(side_label(this)),
      reject_(new QPushButton(tr("Re&ject\u2026"), this)),
      rotate_cw_(new QPushButton(tr("Rotate &CW"), this)),
      rotate_ccw_(new QPushButton(tr("Rotate CC&W"), this)) {
    setWindowTitle(tr("Preview"));
    setSizeGripEnabled(true);
    // One picture the size of the screen, however large the file: its pixels are all a screen
    // can show when the picture is fitted, and they bound the memory a preview takes.
    const QScreen* screen = parent != nullptr && parent->screen() != nullptr
                                ? parent->screen()
                                : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        // The screen's size is in logical pixels, and the ratio turns it into device pixels. For
        // example, 1440x900 at ratio 2 gives 2880x1800, so box_ is 2880.
        const QSize size = screen->size() * screen->devicePixelRatio();
        box_ = std::max(size.width(), size.height());
    }
    if (box_ <= 0) box_ = FALLBACK_BOX;
    // With one thread at most one decode runs at a time, and clear() in load_picture can drop the
    // ones still waiting.
    pool_.setMaxThreadCount(1);

    scroll_->setWidget(canvas_);
    scroll_->setAlignment(Qt::AlignCenter);
    // Not resizable: the canvas keeps the size its scale gives it, and scroll bars appear when it
    // is larger than the viewport.
    scroll_->setWidgetResizable(false);
    scroll_->setBackgroundRole(QPalette::Dark);
    // The filter lets the window refit on viewport resizes and turn wheel events into zoom instead
    // of scrolling.
    scroll_->viewport()->installEventFilter(this);

    auto* previous = new QPushButton(tr("\u25c0 &Previous"), this);
    auto* next = new QPushButton(tr("&Next \u25b6"), this);
    auto* fit = new QPushButton(tr("&Fit"), this);
    auto* actual = new QPushButton(tr("&1:1"), this);
    for (QPushButton* button : {previous, next, fit, actual, reject_, rotate_cw_, rotate_ccw_}) {
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);  // the keys belong to the picture
    }
    connect(previous, &QPushButton::clicked, this, &PreviewWindow::show_previous);
    connect(next, &QPushButton::clicked, this, &PreviewWindow::show_next);
    connect(fit, &QPushButton::clicked, this, &PreviewWindow::zoom_to_fit);
    connect(actual, &QPushButton::clicked, this, &PreviewWindow::zoom_to_actual);
    // The signals carry media_id(), which is -1 when the row has no id.
    connect(reject_, &QPushButton::clicked, this, [this] { emit reject_requested(media_id()); });
    connect(rotate_cw_, &QPushButton::clicked, this,
            [this] { emit rotate_requested(media_id(), QStringLiteral("cw")); });
    connect(rotate_ccw_, &QPushButton::clicked, this,
            [this] { emit rotate_requested(media_id(), QStringLiteral("ccw")); });

    auto* side = new QWidget(this);
    side->setFixedWidth(SIDE_WIDTH);
    auto* side_layout = new QVBoxLayout(side);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    name_->setObjectName(QStringLiteral("previewName"));
    status_->setObjectName(QStringLiteral("previewStatus"));
    notes_->setObjectName(QStringLiteral("previewNotes"));
    side_layout->addWidget(name_);
    side_layout->addWidget(status_);
    side_layout->addWidget(notes_);
    side_layout->addStretch(1);
    side_layout->addWidget(position_);
    auto* moves = new QHBoxLayout;
    moves->addWidget(previous);
    moves->addWidget(next);
    side_layout->addLayout(moves);
    auto* zooms = new QHBoxLayout;
    zooms->addWidget(fit);
    zooms->addWidget(actual);
    side_layout->addLayout(zooms);
    side_layout->addWidget(rotate_ccw_);
    side_layout->addWidget(rotate_cw_);
    side_layout->addWidget(reject_);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(scroll_, 1);
    layout->addWidget(side);
    resize(1200, 850);
    setFocusPolicy(Qt::StrongFocus);
    // Fills the side column and starts the first decode; box_ and the pool are already set up by
    // this point.
    show_current();
}

// Bumping generation_ makes on_decoded ignore a result from before destruction. clear drops
// decodes not yet started, and waitForDone blocks until the running task, which uses this,
// returns.
PreviewWindow::~PreviewWindow() {
    ++generation_;
    pool_.clear();
    pool_.waitForDone();
}

std::int64_t PreviewWindow::media_id() const {
    // -1 both when no row is shown and when the row's media_id is empty.
    if (index_ >= rows_.size()) return -1;
    return rows_[index_].media_id.value_or(-1);
}

// First clamps the old index into the new list: index 7 into 5 rows gives 4. Then it moves to the
// row whose id equals the one shown, if there is one. An empty media_id never equals shown; with
// an empty list index_ becomes 0 and "No file" is shown.
void PreviewWindow::set_rows(std::vector<MediaWithDoc> rows) {
    const std::int64_t shown = media_id();
    const std::size_t place = index_;
    rows_ = std::move(rows);
    index_ = std::min(place, rows_.empty() ? std::size_t{0} : rows_.size() - 1);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].media_id == shown) index_ = i;
    }
    show_current();
}

// The buttons are on only when the window is not busy and a row is shown. show_current reads busy_
// again for each row, so the state survives moving between files.
void PreviewWindow::set_busy(bool busy) {
    busy_ = busy;
    const bool on_file = index_ < rows_.size();
    for (QPushButton* button : {reject_, rotate_cw_, rotate_ccw_}) {
        button->setEnabled(!busy && on_file);
    }
}

void PreviewWindow::show_next() {
    // Stops at the last row without wrapping; show_previous likewise stops at the first.
    if (index_ + 1 >= rows_.size()) return;
    ++index_;
    show_current();
}

void PreviewWindow::show_previous() {
    if (index_ == 0) return;
    --index_;
    show_current();
}

void PreviewWindow::show_current() {
    if (index_ >= rows_.size()) {
        name_->setText(tr("No file"));
        status_->clear();
        notes_->clear();
        position_->clear();
        canvas_->set_picture({});
        for (QPushButton* button : {reject_, rotate_cw_, rotate_ccw_}) button->setEnabled(false);
        return;
    }
    const MediaWithDoc& media = rows_[index_];
    for (QPushButton* button : {reject_, rotate_cw_, rotate_ccw_}) button->setEnabled(!busy_);
    name_->setText(shown_text(to_qstring(media.filename)));
    setWindowTitle(tr("Preview \u2014 %1").arg(shown_text(to_qstring(media.filename))));
    status_->setText(status_text(media.ready));
    status_->setStyleSheet(status_style(media.ready));
    QStringList notes;
    // Absent or empty fields add no paragraph. Each present one is escaped so it cannot break
    // lines of its own, and the paragraphs are joined by blank lines.
    const auto add = [&notes](const QString& what, const std::optional<std::string>& text) {
        if (text && !text->empty()) notes.append(what + shown_text(to_qstring(*text)));
    };
    add(tr("Format: "), media.format);
    add(tr("Repair issues: "), media.repair_issues);
    add(tr("Name issues: "), media.filename_issues);
    add(tr("Format notes: "), media.format_issues);
    notes_->setText(notes.join(QStringLiteral("\n\n")));
    // One-based: index 0 of 12 rows shows "1 of 12".
    position_->setText(tr("%1 of %2").arg(index_ + 1).arg(rows_.size()));
    load_picture();
}

// Called only from show_current after its range check, so rows_[index_] is valid here.
void PreviewWindow::load_picture() {
    // Each load takes a new generation number, and only the result carrying the latest one is
    // drawn.
    const std::uint64_t generation = ++generation_;
    pool_.clear();  // a file passed over need not be decoded
    loading_ = true;
    const MediaWithDoc& media = rows_[index_];
    // A record with no filepath, or one for which path_inside gives no path, is shown at once as
    // the "cannot be drawn" picture, with no decode.
    const auto inside = media.filepath ? path_inside(batch_root_, *media.filepath) : std::nullopt;
    if (!inside) {
        on_decoded(generation, {});
        return;
    }
    const std::filesystem::path file = *inside;
    // Chosen by file name: a PDF goes to the pdf decoder, and any other kind goes to the image
    // decoder.
    const ThumbnailDecoder decoder =
        file_kind_by_name(file) == FileKind::Pdf ? decoders_.pdf : decoders_.image;
    const int box = box_;
    // The task copies decoder, file and box, so the pool thread reads none of the window's
    // members; it uses this only to post the result.
    pool_.start([this, decoder, file, box, generation] {
        QImage picture;
        try {
            picture = decoder(file, box);
        } catch (...) {
            picture = QImage();  // shown as "cannot be drawn"
        }
        // Queued to this window, so on_decoded runs on the window's thread.
        QMetaObject::invokeMethod(
            this,
            [this, generation, picture = std::move(picture)]() mutable {
                on_decoded(generation, std::move(picture));
            },
            Qt::QueuedConnection);
    });
}

void PreviewWindow::on_decoded(std::uint64_t generation, QImage picture) {
    // A stale result is dropped and leaves loading_ set, since the newer load is still on its way.
    if (generation != generation_) return;
    loading_ = false;
    // A null picture (failed decode, exception, or no path) becomes a 400x300 grey placeholder
    // with a note.
    if (picture.isNull()) {
        QImage blank(400, 300, QImage::Format_RGB32);
        blank.fill(QColor(0xdd, 0xdd, 0xdd));
        QPainter painter(&blank);
        painter.drawText(blank.rect(), Qt::AlignCenter, tr("This file cannot be drawn."));
        picture = blank;
    }
    canvas_->set_picture(std::move(picture));
    // A fitted window refits the new picture; otherwise the previous zoom factor carries over to
    // it.
    if (fitted_) {
        apply_fit();
    } else {
        canvas_->set_scale(canvas_->scale());
    }
    emit picture_loaded();
}

// Uses the smaller of the two ratios so the whole picture fits. A 3000x2000 picture in a 900x800
// viewport gives min(0.3, 0.4) = 0.3, which set_scale then clamps.
void PreviewWindow::apply_fit() {
    const QImage& picture = canvas_->picture();
    if (picture.isNull()) return;
    const QSize room = scroll_->viewport()->size();
    const double scale = std::min(static_cast<double>(room.width()) / picture.width(),
                                  static_cast<double>(room.height()) / picture.height());
    canvas_->set_scale(scale);
}

void PreviewWindow::zoom_by(double factor) {
    fitted_ = false;
    canvas_->set_scale(canvas_->scale() * factor);
}

void PreviewWindow::zoom_to_fit() {
    fitted_ = true;
    apply_fit();
}

void PreviewWindow::zoom_to_actual() {
    fitted_ = false;
    // The canvas is measured in logical pixels, so at ratio 2 the scale is 0.5, and one picture
    // pixel lands on one device pixel.
    canvas_->set_scale(1.0 / devicePixelRatioF());
}

// The bracket keys need Ctrl. Delete and the rotations act only while their buttons are enabled,
// so a busy or empty window ignores them too. Other keys go to QDialog, which keeps Escape closing
// the dialog.
void PreviewWindow::keyPressEvent(QKeyEvent* event) {
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoom_by(ZOOM_STEP);
            return;
        case Qt::Key_Minus:
            zoom_by(1.0 / ZOOM_STEP);
            return;
        case Qt::Key_0:
        case Qt::Key_F:
            zoom_to_fit();
            return;
        case Qt::Key_1:
            zoom_to_actual();
            return;
        case Qt::Key_Right:
        case Qt::Key_PageDown:
        case Qt::Key_Space:
            show_next();
            return;
        case Qt::Key_Left:
        case Qt::Key_PageUp:
        case Qt::Key_Backspace:
            show_previous();
            return;
        case Qt::Key_Delete:
            if (reject_->isEnabled()) emit reject_requested(media_id());
            return;
        case Qt::Key_BracketRight:
            if (ctrl && rotate_cw_->isEnabled())
                emit rotate_requested(media_id(), QStringLiteral("cw"));
            return;
        case Qt::Key_BracketLeft:
            if (ctrl && rotate_ccw_->isEnabled()) {
                emit rotate_requested(media_id(), QStringLiteral("ccw"));
            }
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void PreviewWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Refits after the window's own resize; the viewport's later resize is caught again by the
    // event filter.
    if (fitted_) apply_fit();
}

bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
    // The viewport takes its size after the window's own resize; a fitted picture follows it.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize && fitted_) {
        apply_fit();
    }
    // Every wheel event on the viewport is consumed, so the wheel zooms instead of scrolling. A
    // wheel event with no vertical delta does nothing.
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        if (delta != 0) zoom_by(delta > 0 ? ZOOM_STEP : 1.0 / ZOOM_STEP);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace tollbeck::gui
