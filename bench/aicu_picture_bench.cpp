// The pictures a computer-use step makes for the owner's phone: the thumbnail plus a
// marked crop of a 1280 x 800 screenshot, next to ImageMagick's
// `convert -sample 320x320 -quality 60` of the same file (a process per picture, as a
// shell-script host would do it), timed in the same run; and FitSnapshot in its worst
// case: 60 log entries, a thumbnail and a crop that must be re-encoded to fit.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "pkg/aicu/picture.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "test/support/tempdir.h"

namespace {

namespace aicu = mossgate::aicu;
namespace bs = mossgate::benchsupport;

// A desktop-like screenshot: flat panels, a gradient and rows of "text" specks.
const aicu::JPEG& screenshot() {
  static const aicu::JPEG j = [] {
    aicu::Image img{1280, 800, std::vector<std::uint8_t>(1280 * 800 * 4)};
    std::mt19937 rng(7);
    for (int y = 0; y < img.H; ++y)
      for (int x = 0; x < img.W; ++x) {
        std::uint8_t v = static_cast<std::uint8_t>(200 + (x * 40) / img.W);
        if (x > 200 && (y / 14) % 2 == 0 && (rng() & 3) == 0) v = 30;  // text rows
        if (y < 28) v = 90;                                           // a title bar
        aicu::setPx(img, x, y, v, v, static_cast<std::uint8_t>(v + 10 > 255 ? 255 : v + 10), 255);
      }
    return aicu::encodeJPEG(img, 80);
  }();
  return j;
}

void BM_ThumbAndMarkedCrop(benchmark::State& state) {
  const aicu::JPEG& shot = screenshot();
  for (auto _ : state) {
    aicu::JPEG thumb = aicu::MakeThumb(shot);
    aicu::JPEG crop = aicu::MarkCrop(shot, 0.5, 0.5);
    if (thumb.empty() || crop.empty()) {
      state.SkipWithError("no picture");
      return;
    }
    benchmark::DoNotOptimize(thumb);
    benchmark::DoNotOptimize(crop);
  }
}
BENCHMARK(BM_ThumbAndMarkedCrop)->Unit(benchmark::kMillisecond);

void BM_ImageMagickSample(benchmark::State& state) {
  const char* convert = "/usr/bin/convert";
  if (::access(convert, X_OK) != 0) {
    state.SkipWithError("ImageMagick's convert not found");
    return;
  }
  mossgate::testsupport::TempDir dir;
  const std::string in = dir.str() + "/shot.jpg", out = dir.str() + "/thumb.jpg";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(screenshot().data()), static_cast<std::streamsize>(screenshot().size()));
  for (auto _ : state) {
    if (bs::run({convert, in, "-sample", "320x320", "-quality", "60", out}) != 0) {
      state.SkipWithError("convert failed");
      return;
    }
  }
}
BENCHMARK(BM_ImageMagickSample)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitSnapshotWorstCase(benchmark::State& state) {
  std::mt19937 rng(3);
  aicu::Image noisy{1280, 800, std::vector<std::uint8_t>(1280 * 800 * 4)};
  for (auto& b : noisy.Pix) b = static_cast<std::uint8_t>(rng());
  aicu::Snapshot snap;
  snap.ID = "t1";
  snap.State = "running";
  for (int i = 1; i <= 60; ++i) snap.Log.push_back(aicu::LogStep{i, 1700000000000 + i, std::string(500, 'x'), {}});
  snap.Thumb = aicu::MakeThumb(screenshot());
  snap.Pending = aicu::Pending{};
  snap.Pending->Kind = "confirm";
  snap.Pending->CID = "c1";
  snap.Pending->Crop = mossgate::base::encodeBase64(aicu::MarkCrop(aicu::encodeJPEG(noisy, 95), 0.5, 0.5),
                                                    mossgate::base::Base64::Std);
  // Measured as the reply would be: the whole snapshot encoded.
  aicu::SnapshotSize size = [](const aicu::Snapshot& s) {
    return static_cast<std::int64_t>(mossgate::base::marshalJSON(s.toJson()).size());
  };
  const std::int64_t budget = static_cast<std::int64_t>(snap.Pending->Crop.size()) * 3 / 4;
  for (auto _ : state) {
    aicu::Snapshot out = aicu::FitSnapshot(budget, size, snap);
    if (size(out) > budget || out.Pending->Crop.empty()) {
      state.SkipWithError("the crop did not fit");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FitSnapshotWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_ThumbAndMarkedCrop"), peer = reporter.ns("BM_ImageMagickSample");
  if (ours > 0 && peer > 0)
    std::printf("thumbnail + marked crop %.2f ms; convert -sample 320x320 %.2f ms; ours takes %.1f%% of the peer\n",
                ours / 1e6, peer / 1e6, 100 * ours / peer);
  return 0;
}
