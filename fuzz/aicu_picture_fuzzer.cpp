// Reads arbitrary bytes as a screenshot from the screen agent: the thumbnail, the marked
// crop (at a point taken from the first two bytes) and the shrinking never fail loudly,
// and every picture they give decodes again within its limits.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/picture.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const double fx = (data[0] - 32) / 128.0, fy = (data[1] - 32) / 128.0;
  const aicu::JPEG jpeg(data + 2, data + size);

  const aicu::JPEG thumb = aicu::MakeThumb(jpeg);
  if (!thumb.empty()) {
    auto t = aicu::decodeJPEG(thumb);
    check(t.has_value() && t->W <= aicu::kThumbSide && t->H <= aicu::kThumbSide);
  }
  const aicu::JPEG crop = aicu::MarkCrop(jpeg, fx, fy);
  check(crop.size() <= static_cast<std::size_t>(aicu::kCropBudget));
  if (!crop.empty()) check(aicu::decodeJPEG(crop).has_value());
  const aicu::JPEG small = aicu::ShrinkJPEG(jpeg, static_cast<std::int64_t>(jpeg.size() / 2));
  check(small.size() <= jpeg.size() / 2);
  return 0;
}
