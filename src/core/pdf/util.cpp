#include "core/pdf/util.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include "core/ascii.h"
#include "core/c_handle.h"

namespace tollbeck {
namespace {

using FzCtxPtr = CHandle<fz_context, fz_drop_context>;

// Tried in this order; only the first that matches is cut.
constexpr std::array<std::string_view, 4> MESSAGE_PREFIXES = {
    "format error:", "error:", "warning:", "syntax error:"};
// MuPDF's own chatter about repairing, which says nothing the other messages do not.
constexpr std::array<std::string_view, 4> DROPPED_MESSAGES = {
    "trying to repair", "repairing pdf document", "repaired", "... repeated"};
constexpr std::string_view DEFECT_PREFIX = "PDF structure: ";

// What MuPDF may hold at once on one thread. The project's own decoders bound what an image may
// cost; MuPDF decodes the images a page paints itself (a JPEG in a PDF claiming 60000 x 60000
// pixels), so its allocations are counted and refused beyond this, which MuPDF reports as a
// failed page ("Insufficient memory") rather than taking the machine's memory.
constexpr std::size_t MUPDF_MEMORY_BUDGET = std::size_t{640} << 20;

// Every block carries its size in front, so that a free can give it back to the budget; the
// header keeps the block aligned as malloc's.
constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

struct MemoryBudget {
    std::size_t used = 0;
    std::size_t limit = MUPDF_MEMORY_BUDGET;
};

void* budget_malloc(void* user, std::size_t size) noexcept {
    auto* budget = static_cast<MemoryBudget*>(user);
    if (size > budget->limit - budget->used) return nullptr;
    void* block = std::malloc(size + BLOCK_HEADER);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    budget->used += size;
    return static_cast<char*>(block) + BLOCK_HEADER;
}

void budget_free(void* user, void* pointer) noexcept {
    if (pointer == nullptr) return;
    auto* budget = static_cast<MemoryBudget*>(user);
    char* block = static_cast<char*>(pointer) - BLOCK_HEADER;
    budget->used -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

void* budget_realloc(void* user, void* pointer, std::size_t size) noexcept {
    if (pointer == nullptr) return budget_malloc(user, size);
    auto* budget = static_cast<MemoryBudget*>(user);
    char* block = static_cast<char*>(pointer) - BLOCK_HEADER;
    const std::size_t old_size = *reinterpret_cast<std::size_t*>(block);
    if (size > old_size && size - old_size > budget->limit - budget->used) return nullptr;
    void* grown = std::realloc(block, size + BLOCK_HEADER);
    if (grown == nullptr) return nullptr;
    *static_cast<std::size_t*>(grown) = size;
    budget->used = budget->used - old_size + size;
    return static_cast<char*>(grown) + BLOCK_HEADER;
}

// MuPDF's state for one thread. The buffer and the budget are declared before the context so
// that they outlive it: dropping a context flushes a pending repeated warning through the
// callback and frees its blocks through the allocator.
struct ThreadPdfState {
    std::string buffer;
    MemoryBudget budget;
    fz_alloc_context allocator{&budget, budget_malloc, budget_realloc, budget_free};
    FzCtxPtr context;
};

thread_local ThreadPdfState thread_state;

void append_line(std::string& buffer, std::string_view line) {
    buffer.append(line);
    buffer.push_back('\n');
}

// Installed as MuPDF's warning and error callback; `user` is the thread's buffer.
void collect_message(void* user, const char* message) noexcept {
    try {
        append_line(*static_cast<std::string*>(user), message);
    } catch (const std::bad_alloc&) {
        // No exception may unwind through MuPDF's C frames; losing one diagnostic line when
        // memory is exhausted is the lesser harm.
    }
}

// fz_try uses setjmp, so this function keeps no locals with destructors.
bool register_document_handlers(fz_context* ctx) {
    fz_try(ctx) { fz_register_document_handlers(ctx); }
    fz_catch(ctx) { return false; }
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

std::string_view clean_line(std::string_view line) {
    auto text = trim(line);
    for (const auto prefix : MESSAGE_PREFIXES) {
        if (starts_with_ignoring_ascii_case(text, prefix)) {
            return trim(text.substr(prefix.size()));
        }
    }
    return text;
}

bool is_dropped(std::string_view text) {
    return text.empty() || std::any_of(DROPPED_MESSAGES.begin(), DROPPED_MESSAGES.end(),
                                       [text](std::string_view dropped) {
                                           return starts_with_ignoring_ascii_case(text, dropped);
                                       });
}

// Splits at every line break (LF, CR LF or a lone CR) and keeps each cleaned message once,
// where it first appears: MuPDF repeats one complaint for every affected object.
std::vector<std::string> clean_messages(std::string_view text) {
    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    while (!text.empty()) {
        const auto end = text.find_first_of("\r\n");
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto cleaned = clean_line(line);
        if (!is_dropped(cleaned) && seen.insert(cleaned).second) kept.emplace_back(cleaned);
    }
    return kept;
}

}  // namespace

fz_context* pdf_context() {
    auto& state = thread_state;
    if (!state.context) {
        FzCtxPtr ctx{fz_new_context(&state.allocator, nullptr, FZ_STORE_DEFAULT)};
        if (!ctx) throw std::bad_alloc();
        // Installed before anything else runs in this context, so that no message, error or
        // warning, ever reaches the standard streams.
        fz_set_error_callback(ctx.get(), collect_message, &state.buffer);
        fz_set_warning_callback(ctx.get(), collect_message, &state.buffer);
        if (!register_document_handlers(ctx.get())) throw std::bad_alloc();
        state.context = std::move(ctx);
    }
    return state.context.get();
}

std::vector<std::string> drain_pdf_messages() {
    auto& state = thread_state;
    // MuPDF remembers its last warning to count repeats; flushing makes it forget, so that the
    // same warning from the next file is reported again instead of counted as a repeat.
    if (state.context) fz_flush_warnings(state.context.get());
    std::string text;
    text.swap(state.buffer);
    return clean_messages(text);
}

std::vector<std::string> describe_pdf_defects() {
    auto defects = drain_pdf_messages();
    for (auto& message : defects) message.insert(0, DEFECT_PREFIX);
    return defects;
}

void push_pdf_message(const std::string& line) { append_line(thread_state.buffer, line); }

}  // namespace tollbeck
