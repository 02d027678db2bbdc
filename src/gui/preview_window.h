// Judging a scan at full size: one file of the shown folder fitted to a window of its own, zoomed
// with the wheel and the keys, 1:1, the next and previous file, its readiness and notes beside it,
// and Rotate and Reject from there.
//
// Threads: the window lives on the window's thread. Each picture is decoded on the window's own
// single background thread, reduced while it is decoded to the screen's size, so a 100-megapixel
// master never costs more than a screen-sized picture; a result that arrives for a file no longer
// shown is dropped.
#pragma once

#include <QDialog>
#include <QImage>
#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/models.h"
#include "gui/thumbnail_decoder.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace tollbeck::gui {

// The picture, drawn at the preview's zoom.
class PreviewCanvas : public QWidget {
    Q_OBJECT
public:
    explicit PreviewCanvas(QWidget* parent = nullptr);
    void set_picture(QImage picture);
    void set_scale(double scale);
    [[nodiscard]] const QImage& picture() const { return picture_; }
    [[nodiscard]] double scale() const { return scale_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_;
    double scale_ = 1.0;
};

class PreviewWindow : public QDialog {
    Q_OBJECT
public:
    // Shows rows[index]; a record's filepath is relative to batch_root.
    PreviewWindow(std::vector<MediaWithDoc> rows, std::size_t index,
                  std::filesystem::path batch_root, QWidget* parent = nullptr,
                  ThumbnailDecoders decoders = default_thumbnail_decoders());
    // Waits for a decode in progress.
    ~PreviewWindow() override;

    // New records for the same folder (after an operation); the file shown stays when it is
    // still there, otherwise the one at its place.
    void set_rows(std::vector<MediaWithDoc> rows);
    void show_next();
    void show_previous();
    // Zoom: by a factor, fitted to the window, or one picture pixel to one screen pixel.
    void zoom_by(double factor);
    void zoom_to_fit();
    void zoom_to_actual();
    // While an operation runs, Rotate and Reject wait.
    void set_busy(bool busy);

    [[nodiscard]] std::int64_t media_id() const;
    [[nodiscard]] std::size_t index() const { return index_; }
    [[nodiscard]] bool is_fitted() const { return fitted_; }
    [[nodiscard]] bool is_loading() const { return loading_; }
    [[nodiscard]] const PreviewCanvas& canvas() const { return *canvas_; }
    // The longest side a picture is decoded to: the screen's, in device pixels.
    [[nodiscard]] int decode_box() const { return box_; }
    [[nodiscard]] QLabel& name_label() const { return *name_; }
    [[nodiscard]] QLabel& status_label() const { return *status_; }
    [[nodiscard]] QLabel& notes_label() const { return *notes_; }
    [[nodiscard]] QPushButton& reject_button() const { return *reject_; }

signals:
    void rotate_requested(qint64 media_id, const QString& direction);
    void reject_requested(qint64 media_id);
    // The picture of the file shown has arrived (or failed).
    void picture_loaded();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_current();
    void load_picture();
    void on_decoded(std::uint64_t generation, QImage picture);
    void apply_fit();

    std::vector<MediaWithDoc> rows_;
    std::size_t index_ = 0;
    std::filesystem::path batch_root_;
    ThumbnailDecoders decoders_;
    int box_ = 0;
    bool fitted_ = true;
    bool loading_ = false;
    bool busy_ = false;
    std::uint64_t generation_ = 0;

    QScrollArea* scroll_;
    PreviewCanvas* canvas_;
    QLabel* name_;
    QLabel* status_;
    QLabel* notes_;
    QLabel* position_;
    QPushButton* reject_;
    QPushButton* rotate_cw_;
    QPushButton* rotate_ccw_;
    QThreadPool pool_;  // last: destroyed first, waiting for its thread before the rest goes
};

}  // namespace tollbeck::gui
