// MuPDF reports failures with fz_try/fz_catch, which are setjmp and longjmp: each function that
// uses them holds only plain pointers and numbers, and hands results out through pointers.
#include "core/pdf/probe.h"

#include <fmt/format.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/pdf/util.h"

namespace tollbeck {
namespace {

// Example: an A4 page, whose longest side is 842 points, gives a preview about 126 pixels long.
constexpr float PREVIEW_SCALE = 0.15f;
// The first page is rendered only to prove that it renders. PDF itself limits a page to 200
// inches (3000 pixels at this scale); a larger page, which a few bytes can declare, gets a
// smaller preview instead of a bitmap of gigabytes.
constexpr float MAX_PREVIEW_PIXELS = 4096.0f;

// Leaves the packet in *xmp (the caller drops it) or none when the catalog has no Metadata.
bool load_xmp(fz_context* ctx, const char* path, fz_buffer** xmp) {
    // fz_var keeps the value assigned inside fz_try visible to fz_always after a longjmp; doc
    // stays null if opening throws.
    pdf_document* doc = nullptr;
    bool ok = true;
    fz_var(doc);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        pdf_obj* metadata = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Metadata");
        // *xmp is written only when Metadata is a stream; otherwise it keeps the null the caller
        // gave it.
        if (pdf_is_stream(ctx, metadata)) *xmp = pdf_load_stream(ctx, metadata);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    // The error message stays in ctx for the caller to read with fz_caught_message.
    fz_catch(ctx) { ok = false; }
    return ok;
}

// This struct holds only plain fields, which can be written across a longjmp without destructors.
// budget is an input; the -1 sentinels are set by examine_pdf.
struct RawExamination {
    char creation_date[128];
    bool has_date;
    int pages;  // -1 until counted
    std::chrono::milliseconds budget;
    bool too_many_pages;
    int pages_loaded_in_budget;  // -1 unless the budget ran out
};

bool run_examination(fz_context* ctx, const char* path, RawExamination* out) {
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* preview = nullptr;
    bool ok = true;
    fz_var(doc);
    fz_var(page);
    fz_var(preview);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        fz_document* document = &doc->super;
        if (fz_lookup_metadata(ctx, document, FZ_META_INFO_CREATIONDATE, out->creation_date,
                               sizeof out->creation_date) < 0) {
            // A negative result means the key is absent, and the text is emptied. has_date then
            // marks that the lookup was reached, so an absent date reads as "".
            out->creation_date[0] = '\0';
        }
        out->has_date = true;
        out->pages = fz_count_pages(ctx, document);
        // The count is the page tree's own claim: a few bytes can make it a billion.
        out->too_many_pages = out->pages > MAX_PDF_PAGES;
        const auto deadline = std::chrono::steady_clock::now() + out->budget;
        for (int i = 0; i < out->pages && !out->too_many_pages; ++i) {
            // The deadline is checked before each load, so i is the number of pages already loaded
            // when time runs out.
            if (std::chrono::steady_clock::now() >= deadline) {
                out->pages_loaded_in_budget = i;
                break;
            }
            page = fz_load_page(ctx, document, i);
            // Each page is dropped at once, so only one page is held at a time.
            fz_drop_page(ctx, page);
            page = nullptr;
        }
        // Rendering happens only for a non-empty document within the page limit whose loading
        // finished inside the budget.
        if (out->pages > 0 && !out->too_many_pages && out->pages_loaded_in_budget < 0) {
            page = fz_load_page(ctx, document, 0);
            const fz_rect bounds = fz_bound_page(ctx, page);
            const float longest = fz_max(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
            // Example: a page whose longest side is 100000 points would be 15000 pixels at 0.15,
            // so its scale becomes 4096 / 100000, giving 4096 pixels.
            const float scale = longest * PREVIEW_SCALE > MAX_PREVIEW_PIXELS
                                    ? MAX_PREVIEW_PIXELS / longest
                                    : PREVIEW_SCALE;
            // The bitmap is made only to show that the page renders; fz_always drops it.
            preview =
                fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        }
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, preview);
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { ok = false; }
    return ok;
}

// Pairs the key MuPDF understands with the name shown in PdfDetails.metadata.
struct MetadataKey {
    const char* mupdf;
    const char* shown;
};
constexpr std::array<MetadataKey, 10> METADATA_KEYS{{
    {"format", "format"},
    {"encryption", "encryption"},
    {"info:Title", "title"},
    {"info:Author", "author"},
    {"info:Subject", "subject"},
    {"info:Keywords", "keywords"},
    {"info:Creator", "creator"},
    {"info:Producer", "producer"},
    {"info:CreationDate", "creationDate"},
    {"info:ModDate", "modDate"},
}};

struct RawPdfDetails {
    int pages;
    fz_buffer* xmp;
    int lengths[METADATA_KEYS.size()];  // MuPDF's answer: -1 for a key the document lacks
    char values[METADATA_KEYS.size()][METADATA_VALUE_BYTES];
};

bool run_details(fz_context* ctx, const char* path, RawPdfDetails* out) {
    pdf_document* doc = nullptr;
    bool ok = true;
    fz_var(doc);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        fz_document* document = &doc->super;
        out->pages = fz_count_pages(ctx, document);
        for (std::size_t i = 0; i < METADATA_KEYS.size(); ++i) {
            // MuPDF fills each fixed buffer, cutting the value at METADATA_VALUE_BYTES.
            out->lengths[i] = fz_lookup_metadata(ctx, document, METADATA_KEYS[i].mupdf,
                                                 out->values[i], sizeof out->values[i]);
        }
        pdf_obj* metadata = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Metadata");
        if (pdf_is_stream(ctx, metadata)) out->xmp = pdf_load_stream(ctx, metadata);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    fz_catch(ctx) { ok = false; }
    return ok;
}

// Drops a buffer that needs its context to be freed.
class BufferOwner {
public:
    BufferOwner(fz_context* ctx, fz_buffer* buffer) : ctx_(ctx), buffer_(buffer) {}
    ~BufferOwner() { fz_drop_buffer(ctx_, buffer_); }
    BufferOwner(const BufferOwner&) = delete;
    BufferOwner& operator=(const BufferOwner&) = delete;

private:
    fz_context* ctx_;
    fz_buffer* buffer_;
};

}  // namespace

PdfDetails read_pdf_details(const std::filesystem::path& path) {
    fz_context* ctx = pdf_context();
    // make_unique value-initialises the struct, so xmp starts null; run_details sets it only when
    // a Metadata stream is found.
    const auto raw = std::make_unique<RawPdfDetails>();
    PdfDetails details;
    details.opened = run_details(ctx, path.c_str(), raw.get());
    // The owner is created before the early return, so the buffer is dropped on both paths.
    const BufferOwner owner(ctx, raw->xmp);
    if (!details.opened) {
        // The message is read straight after the failed pass, before ctx is used for anything
        // else.
        details.error = fz_caught_message(ctx);
        return details;
    }
    details.pages = raw->pages;
    for (std::size_t i = 0; i < METADATA_KEYS.size(); ++i) {
        // Negative lengths mark keys the document lacks; these are left out, keeping METADATA_KEYS
        // order.
        if (raw->lengths[i] < 0) continue;
        details.metadata.emplace_back(METADATA_KEYS[i].shown, std::string(raw->values[i]));
    }
    if (raw->xmp != nullptr) {
        unsigned char* data = nullptr;
        // The bytes are copied into the string before owner drops the buffer at the end of the
        // scope.
        const std::size_t size = fz_buffer_storage(ctx, raw->xmp, &data);
        details.xmp.assign(reinterpret_cast<const char*>(data), size);
    }
    return details;
}

PdfXmp read_pdf_xmp(const std::filesystem::path& path) {
    fz_context* ctx = pdf_context();
    fz_buffer* buffer = nullptr;
    PdfXmp result;
    result.opened = load_xmp(ctx, path.c_str(), &buffer);
    const BufferOwner owner(ctx, buffer);
    if (!result.opened) {
        result.error = fz_caught_message(ctx);
        return result;
    }
    if (buffer != nullptr) {
        unsigned char* data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
        result.xmp.assign(reinterpret_cast<const char*>(data), size);
    }
    return result;
}

PdfExamination examine_pdf(const std::filesystem::path& path, std::chrono::milliseconds budget) {
    // raw{} zeroes the struct, so has_date and too_many_pages start false; pages and
    // pages_loaded_in_budget are then set to their -1 sentinels.
    RawExamination raw{};
    raw.pages = -1;
    raw.budget = budget;
    raw.pages_loaded_in_budget = -1;
    PdfExamination result;
    result.completed = run_examination(pdf_context(), path.c_str(), &raw);
    // has_date is false when the pass failed before the date lookup; then creation_date has no
    // value.
    if (raw.has_date) result.creation_date = std::string(raw.creation_date);
    if (raw.pages >= 0) result.pages = raw.pages;
    // An excessive page count takes precedence, and completed becomes false even though the pass
    // itself succeeded. Example: a file claiming 25000 pages gives "page tree claims 25000 pages,
    // more than the limit of 20000".
    if (raw.too_many_pages) {
        result.completed = false;
        result.refusal = fmt::format("page tree claims {} pages, more than the limit of {}",
                                     raw.pages, MAX_PDF_PAGES);
    } else if (raw.pages_loaded_in_budget >= 0) {
        result.completed = false;
        // Example: with the default budget and 150 of 900 pages loaded, this gives "loading the
        // pages took more than 20 s (150 of 900 loaded)".
        result.refusal = fmt::format("loading the pages took more than {} s ({} of {} loaded)",
                                     std::chrono::duration<double>(budget).count(),
                                     raw.pages_loaded_in_budget, raw.pages);
    }
    return result;
}

}  // namespace tollbeck
