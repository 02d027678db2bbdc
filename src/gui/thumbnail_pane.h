// The thumbnail grid between the media table and the console: one framed, captioned picture per
// media file of the shown folder, four to a row, with the operator's selection mirrored to and
// from the media table.
//
// A folder may hold ten thousand files, so the grid is virtual: the pane keeps one small record
// per file and builds cell widgets only for the rows in sight and a screenful either side; cells
// scrolled far away are destroyed and hold no pixels. Only cells that exist ask for pictures.
//
// Threads: the pane and its cells live on the window's thread. Pictures are decoded on the
// pane's own small thread pool, the rows in sight first, and set on their cells as they arrive,
// so the grid shows at once and the window keeps repainting while it scrolls. Decoded pictures
// are cached by path, size and modification times in a cache of bounded size, so reloading a
// folder after an operation, or scrolling back, decodes only what changed or was evicted.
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
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/models.h"
#include "gui/qt_convert.h"
#include "gui/thumbnail_decoder.h"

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
    // relative to batch_root. Forgets the selection and the anchor and scrolls to the top. Cells
    // in sight appear at once; their pictures follow.
    void load_media(const std::vector<MediaWithDoc>& rows, const std::filesystem::path& batch_root);
    // Makes exactly these ids the selection without emitting selection_changed; the anchor and
    // the scroll position stay.
    void highlight_media_ids(const MediaIds& ids);

    // While suspended no new decode starts (one already running finishes), so the pane reads no
    // file while an operation renames or rewrites them.
    void suspend_decoding();
    void resume_decoding();

    [[nodiscard]] MediaIds selected_media_ids() const;
    // Files of the current load, with or without a cell.
    [[nodiscard]] std::size_t count() const { return entries_.size(); }
    // The cells that exist, in grid order: the rows in sight and about a screenful either side.
    // For a folder that fits the pane, one per file.
    [[nodiscard]] const std::vector<ThumbCell*>& cells() const { return cells_; }
    // The cell of the index-th file, or null when it is too far from sight to exist.
    [[nodiscard]] ThumbCell* cell_at(std::size_t index) const;
    // Existing cells still waiting for their picture.
    [[nodiscard]] int pending_pictures() const { return static_cast<int>(awaiting_.size()); }
    // Pictures held by the cache, and their cost in kilobytes; bounded whatever the folder's size.
    [[nodiscard]] int cached_pictures() const { return static_cast<int>(cache_.count()); }
    [[nodiscard]] int cached_kilobytes() const { return static_cast<int>(cache_.totalCost()); }
    // Cells per grid row: COLS, or as many as fit the pane's width beside its scroll bar.
    [[nodiscard]] int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

signals:
    // The selected ids, in no particular order, after every click on a cell.
    void selection_changed(const tollbeck::gui::MediaIds& ids);
    // Every existing cell has its picture: once per load (within load_media when no picture
    // needed decoding), and again after scrolling brought cells whose pictures had to be decoded.
    void pictures_loaded();
    // A cell was double-clicked: the operator wants to see the file at full size.
    void activated(qint64 media_id);

private:
    // What the pane keeps of a file whether or not it has a cell.
    struct Entry {
        std::int64_t media_id;
        std::optional<bool> ready;
        QString filename;  // as shown
        PageBadge badge;
        std::filesystem::path file;
        bool has_path;
        bool is_pdf;
        bool stamped = false;              // cache_key has been read from the file
        std::optional<QString> cache_key;  // none: the file cannot be read
    };
    struct Job {
        std::size_t index;
        std::filesystem::path file;
        QString cache_key;
        bool is_pdf;
    };

    void on_cell_clicked(std::int64_t media_id, Qt::KeyboardModifiers modifiers);
    void restyle_cells();
    [[nodiscard]] int columns_for_width() const;
    [[nodiscard]] QPoint cell_position(std::size_t index) const;
    void size_content();
    // Builds the cells of the rows near sight, destroys the others, and queues their pictures.
    void update_cells();
    ThumbCell* make_cell(std::size_t index);
    void give_picture(std::size_t index, ThumbCell* cell);
    void dispatch_decodes();
    [[nodiscard]] std::size_t next_job_position() const;
    void on_decoded(std::uint64_t generation, std::size_t index, const QString& cache_key,
                    QImage picture);
    void settle(std::size_t index);

    ThumbnailDecoders decoders_;
    QWidget* content_ = nullptr;
    int columns_ = COLS;
    std::vector<Entry> entries_;
    std::map<std::size_t, ThumbCell*> live_;  // by file index
    std::vector<ThumbCell*> cells_;           // live_'s cells in order
    std::unordered_map<std::int64_t, std::size_t> index_by_id_;
    std::set<std::int64_t> selected_;  // may hold ids that have no entry
    std::optional<std::int64_t> anchor_;
    bool suppress_clicks_ = false;
    bool updating_ = false;

    std::uint64_t generation_ = 0;  // bumped by every load; late results of older loads are dropped
    std::deque<Job> pending_;
    std::set<std::size_t> in_flight_;  // indices of the current load being decoded
    std::set<std::size_t> awaiting_;   // indices whose cell waits for its picture
    int running_ = 0;                  // decodes on the pool, of any load
    bool suspended_ = false;
    QPixmap placeholder_;  // one picture shared by every cell that shows it
    // Pixmaps share their pixels with the cells that show them; the cache bounds what is kept
    // for cells that no longer exist.
    QCache<QString, QPixmap> cache_;
    QThreadPool pool_;  // last: destroyed first, waiting for its threads before the rest goes
};

}  // namespace tollbeck::gui
