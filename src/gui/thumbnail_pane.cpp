#include "gui/thumbnail_pane.h"

#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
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
// Enough for the pictures of a folder of a thousand scans, at about 120 KB apiece; a reload in
// the same order would otherwise evict each picture just before asking for it.
constexpr int CACHE_KILOBYTES = 128 * 1024;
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
      placeholder_(QPixmap::fromImage(placeholder_picture())),
      cache_(CACHE_KILOBYTES) {
    setWidgetResizable(true);
    pool_.setMaxThreadCount(DECODE_THREADS);
    reset_grid();
    show_grid();
}

ThumbnailPane::~ThumbnailPane() {
    pool_.clear();
    pool_.waitForDone();
}

void ThumbnailPane::reset_grid() {
    // A fresh layout each time, so no row or column keeps the stretch of an earlier folder. It is
    // filled before it is shown: one layout pass instead of one per cell.
    content_ = new QWidget;
    grid_ = new QGridLayout(content_);
    grid_->setSpacing(GRID_SPACING);
    grid_->setContentsMargins(GRID_SPACING, GRID_SPACING, GRID_SPACING, GRID_SPACING);
}

int ThumbnailPane::columns_for_width() const {
    // The scroll bar is counted as present: a grid that fits only without it would lose a column
    // the moment a long folder needs it.
    const int usable = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width() -
                       2 * GRID_SPACING + GRID_SPACING;
    return std::clamp(usable / (CELL_SIDE + GRID_SPACING), 1, COLS);
}

void ThumbnailPane::place_cell(QWidget* cell, std::size_t index) {
    const int position = static_cast<int>(index);
    grid_->addWidget(cell, position / columns_, position % columns_);
}

void ThumbnailPane::stretch_spare_space() {
    const int used_rows = (static_cast<int>(cells_.size()) + columns_ - 1) / columns_;
    grid_->setRowStretch(used_rows, 1);
    grid_->setColumnStretch(columns_, 1);
}

void ThumbnailPane::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const int columns = columns_for_width();
    if (columns == columns_) return;
    columns_ = columns;
    // A new layout on the same content: the cells stay, with their pictures and selection, and
    // no row or column keeps the stretch of the old arrangement.
    delete grid_;
    grid_ = new QGridLayout(content_);
    grid_->setSpacing(GRID_SPACING);
    grid_->setContentsMargins(GRID_SPACING, GRID_SPACING, GRID_SPACING, GRID_SPACING);
    for (std::size_t i = 0; i < cells_.size(); ++i) place_cell(cells_[i], i);
    stretch_spare_space();
}

void ThumbnailPane::show_grid() {
    if (QWidget* old = takeWidget()) old->deleteLater();
    setWidget(content_);
}

void ThumbnailPane::load_media(const std::vector<MediaWithDoc>& rows,
                               const std::filesystem::path& batch_root) {
    ++generation_;
    pending_.clear();
    remaining_ = 0;
    cells_.clear();
    filenames_.clear();
    cell_by_id_.clear();
    selected_.clear();
    anchor_.reset();
    reset_grid();
    columns_ = columns_for_width();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MediaWithDoc& media = rows[i];
        const QString filename = shown_text(to_qstring(media.filename));
        try {
            const std::filesystem::path file = batch_root / media.filepath.value_or(std::string());
            const std::optional<QString> key = media.filepath ? cache_key_of(file) : std::nullopt;
            const PageBadge badge = page_badge(media);

            auto* cell =
                new ThumbCell(media.media_id.value_or(-1), media.ready, filename, badge, content_);
            connect(cell, &ThumbCell::clicked, this,
                    [this](qint64 id, Qt::KeyboardModifiers modifiers) {
                        on_cell_clicked(id, modifiers);
                    });
            connect(cell, &ThumbCell::double_clicked, this, &ThumbnailPane::activated);
            const std::size_t index = cells_.size();
            place_cell(cell, index);

            cells_.push_back(cell);
            filenames_.push_back(filename);
            cell_by_id_.emplace(cell->media_id(), index);

            if (!key) {
                cell->set_picture(placeholder_);
            } else if (const QPixmap* cached = cache_.object(*key)) {
                cell->set_picture(*cached);
            } else {
                pending_.push_back(Job{index, file, *key, is_pdf_filename(*media.filepath)});
                ++remaining_;
            }
        } catch (const std::exception& failure) {
            report_thumbnail_error(filename, failure.what());
        }
    }

    stretch_spare_space();
    show_grid();

    if (remaining_ == 0) {
        emit pictures_loaded();
        return;
    }
    dispatch_decodes();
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
    const auto anchor_cell = anchor_ ? cell_by_id_.find(*anchor_) : cell_by_id_.end();
    const auto clicked_cell = cell_by_id_.find(media_id);

    if (shift && anchor_cell != cell_by_id_.end() && clicked_cell != cell_by_id_.end()) {
        const auto [first, last] = std::minmax(anchor_cell->second, clicked_cell->second);
        if (!ctrl) selected_.clear();
        for (std::size_t i = first; i <= last; ++i) selected_.insert(cells_[i]->media_id());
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
    for (ThumbCell* cell : cells_) cell->set_selected(selected_.contains(cell->media_id()));
}

std::size_t ThumbnailPane::next_job_position() const {
    // Cells have a fixed size, so the rows in sight follow from the scroll position alone, also
    // before the layout has placed anything.
    constexpr int row_pitch = CELL_HEIGHT + GRID_SPACING;
    const int top = std::max(0, verticalScrollBar()->value() - GRID_SPACING);
    const std::size_t first_row = static_cast<std::size_t>(top / row_pitch);
    const std::size_t last_row = static_cast<std::size_t>((top + viewport()->height()) / row_pitch);
    const auto columns = static_cast<std::size_t>(columns_);
    const std::size_t first = first_row * columns;
    const std::size_t last = (last_row + 1) * columns;
    for (std::size_t p = 0; p < pending_.size(); ++p) {
        const std::size_t index = pending_[p].cell_index;
        if (index >= first && index < last) return p;
    }
    return 0;
}

void ThumbnailPane::dispatch_decodes() {
    while (!suspended_ && !pending_.empty() && in_flight_ < pool_.maxThreadCount()) {
        const std::size_t position = next_job_position();
        Job job = std::move(pending_[position]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(position));
        ++in_flight_;

        const ThumbnailDecoder decoder = job.is_pdf ? decoders_.pdf : decoders_.image;
        const QString filename = filenames_[job.cell_index];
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
                [this, generation, index = job.cell_index, key = job.cache_key, picture] {
                    on_decoded(generation, index, key, picture);
                },
                Qt::QueuedConnection);
        });
    }
}

void ThumbnailPane::on_decoded(std::uint64_t generation, std::size_t cell_index,
                               const QString& cache_key, QImage picture) {
    --in_flight_;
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
        cells_[cell_index]->set_picture(pixmap);
        picture_done();
    }
    dispatch_decodes();
}

void ThumbnailPane::picture_done() {
    if (--remaining_ == 0) emit pictures_loaded();
}

}  // namespace tollbeck::gui
