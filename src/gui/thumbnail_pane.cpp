#include "gui/thumbnail_pane.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "core/naming.h"
#include "gui/plain_text.h"
#include "gui/status_colors.h"

namespace tollbeck::gui {

namespace {

constexpr int CELL_SIDE = THUMB + 2 * SEL_BORDER;  // 212: the box and the widest border
constexpr int CELL_HEIGHT = CELL_SIDE + LABEL_H;   // 260
constexpr int BADGE_INSET = 4;
constexpr int CAPTION_POINT_SIZE = 8;
constexpr int BADGE_POINT_SIZE = 14;
const QColor PICTURE_BACKGROUND(0xf0, 0xf0, 0xf0);
constexpr int ROW_PITCH = CELL_HEIGHT + GRID_SPACING;
constexpr int COLUMN_PITCH = CELL_SIDE + GRID_SPACING;
// About five hundred pictures at 100 to 160 KB apiece: several screenfuls to scroll back to
// without decoding again, and a bound whatever the size of the folder.
constexpr int CACHE_KILOBYTES = 64 * 1024;
// Decoding threads; a big TIFF holds its whole raster while it decodes.
constexpr int DECODE_THREADS = 2;

QImage fit_into_box(const QImage& picture) {
    if (picture.isNull()) return picture;
    if (picture.width() == THUMB && picture.height() <= THUMB) return picture;
    if (picture.height() == THUMB && picture.width() <= THUMB) return picture;
    return picture.scaled(THUMB, THUMB, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The file's path and the stamps that change whenever it is rewritten or replaced, such as by a
// rotation or a repair; none when the file cannot be read. Plain stat rather than QFileInfo: its
// times come back as local QDateTime values, whose conversion costs more than the stat itself.
std::optional<QString> cache_key_of(const std::filesystem::path& file) {
    std::array<long long, 4> stamps{};
#ifdef _WIN32
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    stamps = {static_cast<long long>(size), modified.time_since_epoch().count(), 0, 0};
#else
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    stamps = {
        static_cast<long long>(status.st_size),
        static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
        static_cast<long long>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec,
        static_cast<long long>(status.st_ino)};
#endif
    QString key = path_to_qstring(file);
    for (const long long stamp : stamps) {
        key += QLatin1Char('\n');
        key += QString::number(stamp);
    }
    return key;
}

// A caption keeps its fixed size, so the grid need not lay out its wrapped text to size it.
class CaptionLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override { return QSize(CELL_SIDE, LABEL_H); }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

void report_thumbnail_error(const QString& filename, const std::string& error) {
    std::printf("Thumbnail error for %s: %s\n", filename.toUtf8().constData(), error.c_str());
    std::fflush(stdout);
}

}  // namespace

QImage placeholder_picture() {
    QImage picture(THUMB, THUMB, QImage::Format_RGB32);
    picture.fill(QColor(0xdd, 0xdd, 0xdd));
    return picture;
}

QString caption_text(const QString& filename) {
    QString text = filename;
    text.replace(QLatin1Char('_'), QStringLiteral("_\u200b"));
    return text;
}

PageBadge page_badge(const MediaWithDoc& media) {
    if (is_pdf_filename(media.filepath ? *media.filepath : media.filename.value_or(""))) {
        if (media.num_pages && *media.num_pages != 0) {
            return PageBadge{QString::number(*media.num_pages), QStringLiteral("red")};
        }
        return {};
    }
    if (media.num_pages && *media.num_pages > 1 && media.page_num && *media.page_num != 0) {
        return PageBadge{QString::number(*media.page_num), QStringLiteral("yellow")};
    }
    return {};
}

ThumbCell::ThumbCell(std::int64_t media_id, std::optional<bool> ready, const QString& filename,
                     const PageBadge& badge, QWidget* parent)
    : QFrame(parent),
      media_id_(media_id),
      ready_(ready),
      picture_label_(new QLabel(this)),
      caption_label_(new CaptionLabel(this)) {
    setFixedSize(CELL_SIDE, CELL_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Frames, fonts and colours are set through the palette rather than per-widget style sheets:
    // the look is the same, and a folder of a thousand cells builds several times faster.
    picture_label_->setFixedSize(CELL_SIDE, CELL_SIDE);
    picture_label_->setAlignment(Qt::AlignCenter);
    picture_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    picture_label_->setFrameStyle(QFrame::Box | QFrame::Plain);
    picture_label_->setAutoFillBackground(true);
    layout->addWidget(picture_label_);

    caption_label_->setFixedSize(CELL_SIDE, LABEL_H);
    caption_label_->setText(caption_text(filename));
    caption_label_->setTextFormat(Qt::PlainText);
    caption_label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    caption_label_->setWordWrap(true);
    caption_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont caption_font = caption_label_->font();
    caption_font.setPointSize(CAPTION_POINT_SIZE);
    caption_label_->setFont(caption_font);
    QPalette caption_palette = caption_label_->palette();
    caption_palette.setColor(QPalette::WindowText, QColor(0x33, 0x33, 0x33));
    caption_label_->setPalette(caption_palette);
    layout->addWidget(caption_label_);

    if (!badge.text.isEmpty()) {
        badge_label_ = new QLabel(badge.text, picture_label_);
        badge_label_->setObjectName(QStringLiteral("pageBadge"));
        QFont badge_font = badge_label_->font();
        badge_font.setPointSize(BADGE_POINT_SIZE);
        badge_font.setBold(true);
        badge_label_->setFont(badge_font);
        QPalette badge_palette = badge_label_->palette();
        badge_palette.setColor(QPalette::WindowText, QColor(badge.color));
        badge_label_->setPalette(badge_palette);
        badge_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A dark halo keeps the number legible on light and dark pictures alike.
        auto* halo = new QGraphicsDropShadowEffect(badge_label_);
        halo->setBlurRadius(4);
        halo->setOffset(0, 0);
        halo->setColor(Qt::black);
        badge_label_->setGraphicsEffect(halo);
        badge_label_->adjustSize();
        place_badge(QSize(THUMB, THUMB));
    }
    apply_border_style();
}

void ThumbCell::set_picture(const QPixmap& picture) {
    const bool fits = (picture.width() == THUMB && picture.height() <= THUMB) ||
                      (picture.height() == THUMB && picture.width() <= THUMB);
    const QPixmap shown =
        fits ? picture
             : picture.scaled(THUMB, THUMB, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    picture_label_->setPixmap(shown);
    has_picture_ = true;
    place_badge(shown.size());
}

void ThumbCell::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    apply_border_style();
}

void ThumbCell::mousePressEvent(QMouseEvent* event) {
    emit clicked(media_id_, event->modifiers());
    QFrame::mousePressEvent(event);
}

void ThumbCell::mouseDoubleClickEvent(QMouseEvent* event) {
    emit double_clicked(media_id_);
    QFrame::mouseDoubleClickEvent(event);
}

void ThumbCell::apply_border_style() {
    picture_label_->setLineWidth(selected_ ? SEL_BORDER : BORDER);
    QPalette palette = picture_label_->palette();
    palette.setColor(QPalette::WindowText, status_color(ready_));  // a plain frame's line
    palette.setColor(QPalette::Window, PICTURE_BACKGROUND);
    picture_label_->setPalette(palette);
}

void ThumbCell::place_badge(QSize picture_size) {
    if (!badge_label_) return;
    const QSize label = picture_label_->size();
    badge_label_->move((label.width() - picture_size.width()) / 2 + BADGE_INSET,
                       (label.height() - picture_size.height()) / 2 + BADGE_INSET);
}

ThumbnailPane::ThumbnailPane(QWidget* parent, ThumbnailDecoders decoders)
    : QScrollArea(parent),
      decoders_(std::move(decoders)),
      content_(new QWidget),
      placeholder_(QPixmap::fromImage(placeholder_picture())),
      cache_(CACHE_KILOBYTES) {
    // The content is sized here, to the whole grid, while only the cells near sight exist.
    setWidgetResizable(false);
    setWidget(content_);
    pool_.setMaxThreadCount(DECODE_THREADS);
    columns_ = columns_for_width();
    size_content();
}

ThumbnailPane::~ThumbnailPane() {
    pool_.clear();
    pool_.waitForDone();
}

int ThumbnailPane::columns_for_width() const {
    // The scroll bar is counted as present: a grid that fits only without it would lose a column
    // the moment a long folder needs it.
    const int usable = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width() -
                       2 * GRID_SPACING + GRID_SPACING;
    return std::clamp(usable / COLUMN_PITCH, 1, COLS);
}

QPoint ThumbnailPane::cell_position(std::size_t index) const {
    const auto columns = static_cast<std::size_t>(columns_);
    return {GRID_SPACING + static_cast<int>(index % columns) * COLUMN_PITCH,
            GRID_SPACING + static_cast<int>(index / columns) * ROW_PITCH};
}

void ThumbnailPane::size_content() {
    const auto columns = static_cast<std::size_t>(columns_);
    const int rows = static_cast<int>((entries_.size() + columns - 1) / columns);
    const int width = std::max(viewport()->width(), columns_ * COLUMN_PITCH + GRID_SPACING);
    const int height = std::max(viewport()->height(), rows * ROW_PITCH + GRID_SPACING);
    content_->resize(width, height);
}

ThumbCell* ThumbnailPane::cell_at(std::size_t index) const {
    const auto found = live_.find(index);
    return found == live_.end() ? nullptr : found->second;
}

void ThumbnailPane::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const int columns = columns_for_width();
    const bool rearranged = columns != columns_;
    columns_ = columns;
    size_content();
    if (rearranged) {
        for (const auto& [index, cell] : live_) cell->move(cell_position(index));
    }
    update_cells();
}

void ThumbnailPane::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    if (dy != 0) update_cells();
}

void ThumbnailPane::load_media(const std::vector<MediaWithDoc>& rows,
                               const std::filesystem::path& batch_root) {
    ++generation_;
    pending_.clear();
    awaiting_.clear();
    in_flight_.clear();
    for (const auto& live : live_) {
        live.second->hide();
        live.second->deleteLater();
    }
    live_.clear();
    cells_.clear();
    entries_.clear();
    index_by_id_.clear();
    selected_.clear();
    anchor_.reset();

    // Only a record per file here: its stamps are read and its cell built when it nears sight.
    entries_.reserve(rows.size());
    for (const MediaWithDoc& media : rows) {
        const QString filename = shown_text(to_qstring(media.filename));
        try {
            const std::string relative = media.filepath.value_or(std::string());
            Entry entry{media.media_id.value_or(-1),
                        media.ready,
                        filename,
                        page_badge(media),
                        batch_root / relative,
                        media.filepath.has_value(),
                        media.filepath && is_pdf_filename(relative),
                        false,
                        std::nullopt};
            index_by_id_.emplace(entry.media_id, entries_.size());
            entries_.push_back(std::move(entry));
        } catch (const std::exception& failure) {
            report_thumbnail_error(filename, failure.what());
        }
    }

    columns_ = columns_for_width();
    size_content();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    update_cells();
    if (awaiting_.empty()) emit pictures_loaded();
}

ThumbCell* ThumbnailPane::make_cell(std::size_t index) {
    const Entry& entry = entries_[index];
    auto* cell = new ThumbCell(entry.media_id, entry.ready, entry.filename, entry.badge, content_);
    connect(cell, &ThumbCell::clicked, this,
            [this](qint64 id, Qt::KeyboardModifiers modifiers) { on_cell_clicked(id, modifiers); });
    connect(cell, &ThumbCell::double_clicked, this, &ThumbnailPane::activated);
    cell->set_selected(selected_.contains(entry.media_id));
    cell->move(cell_position(index));
    cell->show();
    return cell;
}

void ThumbnailPane::give_picture(std::size_t index, ThumbCell* cell) {
    Entry& entry = entries_[index];
    if (entry.has_path && !entry.stamped) {
        entry.cache_key = cache_key_of(entry.file);
        entry.stamped = true;
    }
    if (!entry.has_path || !entry.cache_key) {
        cell->set_picture(placeholder_);
    } else if (const QPixmap* cached = cache_.object(*entry.cache_key)) {
        cell->set_picture(*cached);
    } else {
        awaiting_.insert(index);
        // A decode still running for this file from before it left sight will serve it.
        if (!in_flight_.contains(index)) {
            pending_.push_back(Job{index, entry.file, *entry.cache_key, entry.is_pdf});
        }
    }
}

void ThumbnailPane::update_cells() {
    if (updating_) return;
    updating_ = true;
    const bool was_waiting = !awaiting_.empty();

    // The rows in sight and a screenful (at least two rows) either side, so that a turn of the
    // wheel finds its cells built and mostly drawn.
    std::size_t first = 0;
    std::size_t end = 0;
    if (!entries_.empty()) {
        const int top = verticalScrollBar()->value();
        const int height = viewport()->height();
        const int margin = std::max(height, 2 * ROW_PITCH);
        const auto columns = static_cast<std::size_t>(columns_);
        const auto first_row = static_cast<std::size_t>(std::max(0, top - margin) / ROW_PITCH);
        const auto last_row = static_cast<std::size_t>((top + height + margin) / ROW_PITCH);
        first = std::min(entries_.size(), first_row * columns);
        end = std::min(entries_.size(), (last_row + 1) * columns);
    }

    for (auto it = live_.begin(); it != live_.end();) {
        if (it->first >= first && it->first < end) {
            ++it;
            continue;
        }
        // Later, not now: the cell may be the one whose click brought us here.
        it->second->hide();
        it->second->deleteLater();
        awaiting_.erase(it->first);
        it = live_.erase(it);
    }
    std::erase_if(pending_, [&](const Job& job) { return job.index < first || job.index >= end; });

    bool added = false;
    for (std::size_t index = first; index < end; ++index) {
        if (live_.contains(index)) continue;
        ThumbCell* cell = make_cell(index);
        live_.emplace(index, cell);
        give_picture(index, cell);
        added = true;
    }
    if (added || cells_.size() != live_.size()) {
        cells_.clear();
        cells_.reserve(live_.size());
        for (const auto& live : live_) cells_.push_back(live.second);
    }
    updating_ = false;

    dispatch_decodes();
    if (was_waiting && awaiting_.empty()) emit pictures_loaded();
}

void ThumbnailPane::highlight_media_ids(const MediaIds& ids) {
    suppress_clicks_ = true;
    selected_ = std::set<std::int64_t>(ids.begin(), ids.end());
    restyle_cells();
    suppress_clicks_ = false;
}

MediaIds ThumbnailPane::selected_media_ids() const {
    return MediaIds(selected_.begin(), selected_.end());
}

void ThumbnailPane::suspend_decoding() { suspended_ = true; }

void ThumbnailPane::resume_decoding() {
    suspended_ = false;
    dispatch_decodes();
}

void ThumbnailPane::on_cell_clicked(std::int64_t media_id, Qt::KeyboardModifiers modifiers) {
    if (suppress_clicks_) return;
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const auto anchor_entry = anchor_ ? index_by_id_.find(*anchor_) : index_by_id_.end();
    const auto clicked_entry = index_by_id_.find(media_id);

    if (shift && anchor_entry != index_by_id_.end() && clicked_entry != index_by_id_.end()) {
        const auto [first, last] = std::minmax(anchor_entry->second, clicked_entry->second);
        if (!ctrl) selected_.clear();
        for (std::size_t i = first; i <= last; ++i) selected_.insert(entries_[i].media_id);
    } else if (ctrl) {
        if (!selected_.erase(media_id)) selected_.insert(media_id);
        anchor_ = media_id;
    } else {
        selected_ = {media_id};
        anchor_ = media_id;
    }
    restyle_cells();
    emit selection_changed(selected_media_ids());
}

void ThumbnailPane::restyle_cells() {
    for (const auto& live : live_) {
        live.second->set_selected(selected_.contains(live.second->media_id()));
    }
}

std::size_t ThumbnailPane::next_job_position() const {
    // Cells have a fixed size, so the rows in sight follow from the scroll position alone.
    const int top = std::max(0, verticalScrollBar()->value() - GRID_SPACING);
    const std::size_t first_row = static_cast<std::size_t>(top / ROW_PITCH);
    const std::size_t last_row = static_cast<std::size_t>((top + viewport()->height()) / ROW_PITCH);
    const auto columns = static_cast<std::size_t>(columns_);
    const std::size_t first = first_row * columns;
    const std::size_t last = (last_row + 1) * columns;
    for (std::size_t p = 0; p < pending_.size(); ++p) {
        const std::size_t index = pending_[p].index;
        if (index >= first && index < last) return p;
    }
    return 0;
}

void ThumbnailPane::dispatch_decodes() {
    while (!suspended_ && !pending_.empty() && running_ < pool_.maxThreadCount()) {
        const std::size_t position = next_job_position();
        Job job = std::move(pending_[position]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(position));
        in_flight_.insert(job.index);
        ++running_;

        const ThumbnailDecoder decoder = job.is_pdf ? decoders_.pdf : decoders_.image;
        const QString filename = entries_[job.index].filename;
        pool_.start([this, decoder, job = std::move(job), filename, generation = generation_] {
            QImage picture;
            try {
                if (decoder) picture = fit_into_box(decoder(job.file, THUMB));
            } catch (const std::exception& failure) {
                report_thumbnail_error(filename, failure.what());
                picture = QImage();
            } catch (...) {
                // Nothing may escape into the pool's thread; the cell shows the placeholder.
                report_thumbnail_error(filename, "unknown exception");
                picture = QImage();
            }
            QMetaObject::invokeMethod(
                this,
                [this, generation, index = job.index, key = job.cache_key, picture] {
                    on_decoded(generation, index, key, picture);
                },
                Qt::QueuedConnection);
        });
    }
}

void ThumbnailPane::on_decoded(std::uint64_t generation, std::size_t index,
                               const QString& cache_key, QImage picture) {
    --running_;
    QPixmap pixmap = picture.isNull() ? QPixmap() : QPixmap::fromImage(std::move(picture));
    int cost_kilobytes = 1;  // the shared placeholder costs nothing of its own
    if (pixmap.isNull()) {
        pixmap = placeholder_;
    } else {
        cost_kilobytes +=
            static_cast<int>(qint64(pixmap.width()) * pixmap.height() * pixmap.depth() / 8 / 1024);
    }
    // A file that cannot be drawn is remembered too, so it is not decoded again until it changes.
    cache_.insert(cache_key, new QPixmap(pixmap), cost_kilobytes);
    if (generation == generation_) {
        in_flight_.erase(index);
        if (ThumbCell* cell = cell_at(index); cell != nullptr && awaiting_.contains(index)) {
            cell->set_picture(pixmap);
            settle(index);
        }
    }
    dispatch_decodes();
}

void ThumbnailPane::settle(std::size_t index) {
    awaiting_.erase(index);
    if (awaiting_.empty()) emit pictures_loaded();
}

}  // namespace tollbeck::gui
