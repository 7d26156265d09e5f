// Still pictures for computer-use snapshots: a BGRX picture (4 bytes a pixel: blue, green,
// red, one byte unused), views of a part of one, a box-filtered scale and the JPEG
// encoding (libturbojpeg, 4:2:0 sampling).
//
// A StillView borrows its pixels: it must not outlive the picture it looks at. Every
// function here is pure and thread-safe; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/base/bytes.h"

namespace mossgate::deskagent {

struct StillView {
  const std::uint8_t* data = nullptr;  // the top-left pixel
  int stride = 0;                      // bytes from one row to the next
  int width = 0, height = 0;
};

class StillImage {
 public:
  StillImage() = default;
  // A width x height picture (each at least 1), rows packed, every byte 0.
  StillImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }
  StillView view() const { return StillView{pixels_.data(), stride(), width_, height_}; }
  // The part (x, y, w, h) of the picture, or nothing when it is empty or not inside.
  std::optional<StillView> cut(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// src at width x height: src itself when the size is unchanged (nothing is redrawn), else
// a box-filtered picture written into storage and a view of it. Nothing when a size is
// not above 0.
std::optional<StillView> scaleStill(StillView src, int width, int height, StillImage& storage);

// The JPEG of the picture at quality q (0..1; 0.7 is quality 70 of libjpeg's scale), 4:2:0
// sampled. Nothing when the picture is empty or the encoder fails.
std::optional<base::Bytes> jpegData(StillView src, double quality);

}  // namespace mossgate::deskagent
