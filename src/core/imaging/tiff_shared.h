// What the TIFF reader and writer share: libtiff handles that close themselves, and the one error
// handler every handle reports to. Private to core/imaging.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

#include "core/imaging/formats.h"

namespace tollbeck {

struct TiffCloser {
    void operator()(TIFF* tif) const noexcept {
        if (tif) TIFFClose(tif);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, image_readers::CFree<TIFFOpenOptionsFree>>;

// The first error libtiff reports for one handle. Fixed storage: the handler runs inside
// libtiff's C frames, where nothing may allocate or throw. Warnings (unknown tags, odd but
// readable values) say nothing about whether the file is usable and are dropped; nothing
// reaches the standard streams, and messages never mix between threads.
struct TiffMessages {
    const char* name = nullptr;  // what libtiff calls the file; left out of the messages
    bool has_error = false;
    char first_error[512] = {};

    void clear() {
        has_error = false;
        first_error[0] = '\0';
    }
    // The first error, or `fallback` when libtiff reported none.
    [[nodiscard]] std::string error_or(const char* fallback) const {
        return has_error ? std::string(first_error) : std::string(fallback);
    }
};

// Open options that send this handle's messages to `messages` and bound libtiff's allocations;
// null when libtiff cannot allocate them. `name` must outlive the handle.
TiffOptionsPtr reporting_to(TiffMessages& messages, const char* name);

}  // namespace tollbeck
