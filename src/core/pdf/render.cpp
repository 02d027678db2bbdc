// fz_try and fz_catch are setjmp and longjmp: the function that uses them holds only plain
// pointers and numbers, and hands the pixmap out through a pointer.
#include "core/pdf/render.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/pdf/util.h"

namespace tollbeck {
namespace {

constexpr float MAX_RENDER_SIDE = 4096.0f;

// How large a page is drawn: at one pixel per point up to a side of 4096 (box 0), or fitted to a
// square of box pixels.
float page_scale(fz_rect bounds, std::uint32_t box) {
    const float longest = fz_max(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
    if (box == 0) return longest > MAX_RENDER_SIDE ? MAX_RENDER_SIDE / longest : 1.0f;
    return static_cast<float>(box) / longest;
}

// Leaves the rendered page in *pixmap (the caller drops it).
bool render_page(fz_context* ctx, const char* path, int page_index, std::uint32_t box,
                 fz_pixmap** pixmap) {
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    bool ok = true;
    fz_var(doc);
    fz_var(page);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        fz_document* document = &doc->super;
        const int pages = fz_count_pages(ctx, document);
        if (pages < 1) fz_throw(ctx, FZ_ERROR_GENERIC, "document has no pages");
        if (page_index >= pages) {
            fz_throw(ctx, FZ_ERROR_GENERIC, "document has only %d pages", pages);
        }
        page = fz_load_page(ctx, document, page_index);
        const fz_rect bounds = fz_bound_page(ctx, page);
        if (fz_is_empty_rect(bounds)) fz_throw(ctx, FZ_ERROR_GENERIC, "page has no area");
        const float scale = page_scale(bounds, box);
        *pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { ok = false; }
    return ok;
}

// Drops a pixmap that needs its context to be freed.
class PixmapOwner {
public:
    PixmapOwner(fz_context* ctx, fz_pixmap* pixmap) : ctx_(ctx), pixmap_(pixmap) {}
    ~PixmapOwner() { fz_drop_pixmap(ctx_, pixmap_); }
    PixmapOwner(const PixmapOwner&) = delete;
    PixmapOwner& operator=(const PixmapOwner&) = delete;

private:
    fz_context* ctx_;
    fz_pixmap* pixmap_;
};

RgbDecode render(const std::filesystem::path& path, int page_index, std::uint32_t box) {
    fz_context* ctx = pdf_context();
    fz_pixmap* pixmap = nullptr;
    const bool ok = render_page(ctx, path.c_str(), page_index, box, &pixmap);
    const PixmapOwner owner(ctx, pixmap);
    if (!ok) return {std::nullopt, fz_caught_message(ctx)};

    const int width = fz_pixmap_width(ctx, pixmap);
    const int height = fz_pixmap_height(ctx, pixmap);
    if (width < 1 || height < 1) return {std::nullopt, "page has no area"};
    RgbImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t row_bytes = std::size_t{image.width} * 3;
    const auto stride = static_cast<std::size_t>(fz_pixmap_stride(ctx, pixmap));
    const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
    image.pixels.resize(row_bytes * image.height);
    for (std::size_t y = 0; y < image.height; ++y) {
        std::memcpy(image.pixels.data() + y * row_bytes, samples + y * stride, row_bytes);
    }
    return {std::move(image), {}};
}

void discard_pdf_messages() noexcept {
    try {
        drain_pdf_messages();
    } catch (const std::bad_alloc&) {
        // Draining allocates the cleaned lines; if even that fails, the buffer has been
        // swapped out already and the messages are gone, which is all that is wanted here.
    }
}

RgbDecode render_and_drain(const std::filesystem::path& path, int page_index, std::uint32_t box) {
    RgbDecode result;
    try {
        result = render(path, page_index, box);
    } catch (const std::bad_alloc&) {
        result = {std::nullopt, "page too large to hold in memory"};
    }
    discard_pdf_messages();
    return result;
}

}  // namespace

RgbDecode render_pdf_first_page(const std::filesystem::path& path) {
    return render_and_drain(path, 0, 0);
}

RgbDecode render_pdf_page_to_fit(const std::filesystem::path& path, std::uint32_t box,
                                 int page_index) {
    if (box == 0 || page_index < 0) {
        discard_pdf_messages();
        return {std::nullopt,
                box == 0 ? "no size to render the page at" : "no page before the first"};
    }
    return render_and_drain(path, page_index, std::min(box, MAX_FIT_SIDE));
}

}  // namespace tollbeck
