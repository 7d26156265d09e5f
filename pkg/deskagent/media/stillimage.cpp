#include "pkg/deskagent/media/stillimage.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace mossgate::deskagent {

StillImage::StillImage(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4) {}

std::optional<StillView> StillImage::cut(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const {
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x > width_ - w || y > height_ - h || pixels_.empty())
    return std::nullopt;
  const std::uint8_t* p = pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()) +
                          static_cast<std::size_t>(x) * 4;
  return StillView{p, stride(), static_cast<int>(w), static_cast<int>(h)};
}

std::optional<StillView> scaleStill(StillView src, int width, int height, StillImage& storage) {
  if (!src.data || src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return std::nullopt;
  if (width == src.width && height == src.height) return src;
  storage = StillImage(width, height);
  if (libyuv::ARGBScale(src.data, src.stride, src.width, src.height, storage.data(), storage.stride(), width, height,
                        libyuv::kFilterBox) != 0)
    return std::nullopt;
  return storage.view();
}

std::optional<base::Bytes> jpegData(StillView src, double quality) {
  if (!src.data || src.width <= 0 || src.height <= 0 || std::isnan(quality)) return std::nullopt;
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  struct Closer {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, Closer> h(tjInitCompress());
  if (!h) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(h.get(), src.data, src.width, src.stride, src.height, TJPF_BGRX, &out, &size, TJSAMP_420,
                             q, 0);
  std::optional<base::Bytes> result;
  if (rc == 0 && out && size > 0) result.emplace(out, out + size);
  tjFree(out);
  return result;
}

}  // namespace mossgate::deskagent
