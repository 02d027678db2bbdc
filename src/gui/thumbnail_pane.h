// The thumbnail grid between the media table and the console: one framed, captioned picture per
// media file of the shown folder, four to a row, with the operator's selection mirrored to and
// from the media table.
//
// Threads: the pane and its cells live on the window's thread. Pictures are decoded on the
// pane's own small thread pool, visible cells first, and set on their cells as they arrive, so a
// folder of a thousand files shows its grid at once and the window keeps repainting. Decoded
// pictures are cached by path, size and modification times, so reloading a folder after an
// operation decodes only the files that changed.
#pragma once

#include <QCache>
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QScrollArea>
#include <QThreadPool>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/models.h"
#include "gui/qt_convert.h"
#include "gui/thumbnail_decoder.h"

class QGridLayout;
class QLabel;

namespace tollbeck::gui {

inline constexpr int THUMB = 200;       // side of the square box every picture is fitted into
inline constexpr int BORDER = 3;        // border of a cell that is not selected
inline constexpr int SEL_BORDER = 6;    // border of a selected cell
inline constexpr int LABEL_H = 48;      // height of the file-name caption
inline constexpr int COLS = 4;          // cells per grid row, fewer when the pane is narrower
inline constexpr int GRID_SPACING = 8;  // between cells and around the grid

// The grey picture of a file that cannot be drawn.
QImage placeholder_picture();

// The file name with a zero-width space after every underscore, so that word wrapping may break
// a long canonical name after an underscore.
QString caption_text(const QString& filename);

struct PageBadge {
    QString text;   // empty: no badge
    QString color;  // "red" for a PDF's page count, "yellow" for an image's page number
    bool operator==(const PageBadge&) const = default;
};

// A PDF shows its document's page count; an image shows its page number only when its document
// has more than one page.
PageBadge page_badge(const MediaWithDoc& media);

// One cell of the grid: the picture framed in the file's readiness colour, the page badge and
// the caption. Any mouse button on any part of it emits clicked.
class ThumbCell : public QFrame {
    Q_OBJECT
public:
    ThumbCell(std::int64_t media_id, std::optional<bool> ready, const QString& filename,
              const PageBadge& badge, QWidget* parent = nullptr);

    // Shows the picture fitted into the box, enlarging a smaller one, and places the badge on it.
    void set_picture(const QPixmap& picture);
    // Restyles the frame only when the state changes.
    void set_selected(bool selected);

    [[nodiscard]] std::int64_t media_id() const { return media_id_; }
    [[nodiscard]] bool is_selected() const { return selected_; }
    [[nodiscard]] bool has_picture() const { return has_picture_; }
    [[nodiscard]] QLabel* picture_label() const { return picture_label_; }
    [[nodiscard]] QLabel* caption_label() const { return caption_label_; }
    [[nodiscard]] QLabel* badge_label() const { return badge_label_; }

signals:
    void clicked(qint64 media_id, Qt::KeyboardModifiers modifiers);
    void double_clicked(qint64 media_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void apply_border_style();
    void place_badge(QSize picture_size);

    std::int64_t media_id_;
    std::optional<bool> ready_;
    bool selected_ = false;
    bool has_picture_ = false;
    QLabel* picture_label_;
    QLabel* caption_label_;
    QLabel* badge_label_ = nullptr;
};

class ThumbnailPane : public QScrollArea {
    Q_OBJECT
public:
    explicit ThumbnailPane(QWidget* parent = nullptr,
                           ThumbnailDecoders decoders = default_thumbnail_decoders());
    // Waits for a decode in progress; queued decodes are dropped.
    ~ThumbnailPane() override;

    // Replaces the grid with one cell per record, in the order given; a record's filepath is
    // relative to batch_root. Forgets the selection and the anchor. Cells appear at once; their
    // pictures follow.
    void load_media(const std::vector<MediaWithDoc>& rows, const std::filesystem::path& batch_root);
    // Makes exactly these ids the selection without emitting selection_changed; the anchor and
    // the scroll position stay.
    void highlight_media_ids(const MediaIds& ids);

    // While suspended no new decode starts (one already running finishes), so the pane reads no
    // file while an operation renames or rewrites them.
    void suspend_decoding();
    void resume_decoding();

    [[nodiscard]] MediaIds selected_media_ids() const;
    [[nodiscard]] const std::vector<ThumbCell*>& cells() const { return cells_; }
    // Cells of the current load still waiting for their picture.
    [[nodiscard]] int pending_pictures() const { return remaining_; }
    // Cells per grid row: COLS, or as many as fit the pane's width beside its scroll bar.
    [[nodiscard]] int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

signals:
    // The selected ids, in no particular order, after every click on a cell.
    void selection_changed(const tollbeck::gui::MediaIds& ids);
    // Every cell of the current load has its picture; emitted once per load (within load_media
    // when no picture needed decoding).
    void pictures_loaded();
    // A cell was double-clicked: the operator wants to see the file at full size.
    void activated(qint64 media_id);

private:
    struct Job {
        std::size_t cell_index;
        std::filesystem::path file;
        QString cache_key;
        bool is_pdf;
    };

    void on_cell_clicked(std::int64_t media_id, Qt::KeyboardModifiers modifiers);
    void restyle_cells();
    void reset_grid();
    void show_grid();
    [[nodiscard]] int columns_for_width() const;
    void place_cell(QWidget* cell, std::size_t index);
    void stretch_spare_space();
    void dispatch_decodes();
    [[nodiscard]] std::size_t next_job_position() const;
    void on_decoded(std::uint64_t generation, std::size_t cell_index, const QString& cache_key,
                    QImage picture);
    void picture_done();

    ThumbnailDecoders decoders_;
    QWidget* content_ = nullptr;
    QGridLayout* grid_ = nullptr;
    int columns_ = COLS;
    std::vector<ThumbCell*> cells_;
    std::vector<QString> filenames_;  // by cell index, for error reports
    std::unordered_map<std::int64_t, std::size_t> cell_by_id_;
    std::set<std::int64_t> selected_;  // may hold ids that have no cell
    std::optional<std::int64_t> anchor_;
    bool suppress_clicks_ = false;

    std::uint64_t generation_ = 0;  // bumped by every load; late results of older loads are dropped
    std::deque<Job> pending_;
    int in_flight_ = 0;
    int remaining_ = 0;
    bool suspended_ = false;
    QPixmap placeholder_;  // one picture shared by every cell that shows it
    // Pixmaps share their pixels with the cells that show them, so the cache costs memory only
    // for folders no longer shown.
    QCache<QString, QPixmap> cache_;
    QThreadPool pool_;  // last: destroyed first, waiting for its threads before the rest goes
};

}  // namespace tollbeck::gui
