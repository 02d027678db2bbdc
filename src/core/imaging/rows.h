// How the whole-picture readers of core/imaging hand over what they decode, row by row; not part
// of the program's interface.
#pragma once

#include <cstdint>

#include "core/imaging/image.h"

namespace tollbeck::image_io_detail {

// Receives a picture row by row, top to bottom, in the layout of Image::pixels.
class RowReceiver {
public:
    virtual ~RowReceiver() = default;
    // Called once, before the first row, with every field of the picture but its pixels.
    virtual void begin(const Image& layout) = 0;
    virtual void row(std::uint32_t y, const std::uint8_t* samples) = 0;
    // False when the receiver only needs the decode to succeed: the reader may then hand it
    // rows without converting their samples.
    [[nodiscard]] virtual bool wants_rows() const { return true; }
};

// For a decode that only has to succeed, as screening's verification: the rows are dropped.
class RowsDropped final : public RowReceiver {
public:
    void begin(const Image&) override {}
    void row(std::uint32_t, const std::uint8_t*) override {}
    [[nodiscard]] bool wants_rows() const override { return false; }
};

}  // namespace tollbeck::image_io_detail
