// Ownership of handles from C libraries (libcurl, MuPDF, libtiff): the handle is released by the
// library's own function on every way out, and a null handle is never passed to it.
#pragma once

#include <memory>

namespace tollbeck {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace tollbeck
