#include "pkg/deskagent/agent/syntheticsource.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

struct RGB {
  int r, g, b;
  bool operator==(const RGB&) const = default;
};
constexpr RGB grey{128, 128, 128}, magenta{234, 0, 212}, white{255, 255, 255}, black{0, 0, 0}, green{0, 216, 0},
    red{255, 0, 0};

RGB at(const PixelBuffer& b, int x, int y) {
  const std::uint8_t* p = b.plane(0) + y * b.stride(0) + x * 4;
  EXPECT_EQ(p[3], 255) << x << "," << y;
  return {p[2], p[1], p[0]};
}

// The colour the pattern gives pixel (x, y) of a W x H frame n, written from the table of
// layers independently of the painter's row fills.
RGB expected(int W, int H, long n, int x, int y, double mx, double my, bool down) {
  RGB c = grey;
  const long C = (8 * n) % (W + W / 8);
  if (x >= C - W / 8 && x < C && y >= H / 3 && y < 2 * H / 3) c = magenta;
  for (int j = 0; j < 16; ++j)
    if (x >= j * W / 16 && x < (j + 1) * W / 16 - 2 && y < 16) c = ((n >> j) & 1) ? white : black;
  const int X = static_cast<int>(W * mx), Y = static_cast<int>(H * my);
  if (x >= X - 16 && x < X + 16 && y >= Y - 16 && y < Y + 16) c = green;
  if (down && x < 48 && y >= 20 && y < 68) c = red;
  return c;
}

void expectPattern(int W, int H, long n, double mx, double my, bool down) {
  PixelBuffer b(PixelFormat::BGRA, W, H);
  SyntheticSource::draw(b, n, {mx, my}, down);
  int wrong = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (!(at(b, x, y) == expected(W, H, n, x, y, mx, my, down)) && ++wrong < 5)
        ADD_FAILURE() << "frame " << n << " " << W << "x" << H << " pixel " << x << "," << y;
  EXPECT_EQ(wrong, 0);
}

TEST(SyntheticSource, PatternMatchesTheLayersPixelForPixel) {
  struct Case {
    int W, H;
    long n;
    double mx, my;
    bool down;
  } cases[] = {
      {1280, 720, 0, 0.5, 0.5, false},   // all cells black, the band just left of the frame
      {1280, 720, 1, 0.5, 0.5, false},   // leftmost cell white, the band's first 8 columns
      {1280, 720, 5, 0.0, 1.0, true},    // marker clipped at a corner, the button square
      {1280, 720, 0xffff + 3, 0.2, 0.3, false},
      {40, 20, 2, 0.5, 0.5, true},  // the button square cut at row 20 and column 40
      {40, 20, 7, 0.9, 0.1, false},
      {33, 17, 9, 0.5, 0.5, true},  // shorter than 21 rows: no square at all
  };
  for (const Case& c : cases) expectPattern(c.W, c.H, c.n, c.mx, c.my, c.down);
}

TEST(SyntheticSource, FramesZeroAndOneAsDescribed) {
  PixelBuffer f0(PixelFormat::BGRA, 1280, 720), f1(PixelFormat::BGRA, 1280, 720);
  SyntheticSource::draw(f0, 0, {0.5, 0.5}, false);
  SyntheticSource::draw(f1, 1, {0.5, 0.5}, false);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(at(f0, j * 80, 0), black) << j;
  EXPECT_EQ(at(f0, 0, 360), grey);  // no band
  EXPECT_EQ(at(f1, 0, 0), white);
  EXPECT_EQ(at(f1, 78, 0), grey);  // the 2-pixel gap
  EXPECT_EQ(at(f1, 80, 0), black);
  EXPECT_EQ(at(f1, 7, 240), magenta);
  EXPECT_EQ(at(f1, 8, 240), grey);
  EXPECT_EQ(at(f1, 7, 239), grey);
  EXPECT_EQ(at(f1, 640, 360), green);
  PixelBuffer down(PixelFormat::BGRA, 1280, 720);
  SyntheticSource::draw(down, 1, {0.5, 0.5}, true);
  EXPECT_EQ(at(down, 0, 20), red);
  EXPECT_EQ(at(down, 47, 67), red);
  EXPECT_EQ(at(down, 48, 67), grey);
  EXPECT_EQ(at(down, 47, 68), grey);
  EXPECT_EQ(at(down, 0, 19), grey);
}

TEST(SyntheticSource, NotANumberPointerStaysInsideTheRules) {
  PixelBuffer b(PixelFormat::BGRA, 64, 64);
  SyntheticSource::draw(b, 0, {std::nan(""), 1e300}, false);  // no crash; marker at column 0's edge
  EXPECT_EQ(at(b, 15, 40), grey);
}

struct Frames {
  std::mutex mu;
  std::vector<MediaTime> times;
  std::vector<std::pair<int, int>> sizes;
  FrameCallback callback() {
    return [this](PixelBufferRef b, MediaTime t) {
      std::lock_guard lk(mu);
      times.push_back(t);
      sizes.emplace_back(b->width(), b->height());
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return times.size();
  }
};

TEST(SyntheticSource, SlowRatesGiveOneFrameASecondAndTickKeepsCounting) {
  FakeClock clock;
  SyntheticSource src(clock);
  EXPECT_EQ(src.displayInfo(), (DisplayInfo{1280, 720, Rect{0, 0, 1280, 720}}));
  for (int fps : {0, 1}) {
    Frames f;
    const std::int64_t before = src.tick();
    src.start(320, 180, fps, f.callback(), [](const std::string& e) { ADD_FAILURE() << e; });
    clock.advance(0ms);
    EXPECT_EQ(f.count(), 1u) << fps;
    clock.advance(999ms);
    EXPECT_EQ(f.count(), 1u) << fps;
    clock.advance(1ms);
    clock.advance(1s);
    ASSERT_EQ(f.count(), 3u) << fps;
    EXPECT_EQ(f.times[0], (MediaTime{0, 90'000}));
    EXPECT_EQ(f.times[2], (MediaTime{180'000, 90'000}));
    EXPECT_EQ(f.sizes[0], std::make_pair(320, 180));
    src.stop();
    clock.advance(5s);
    EXPECT_EQ(f.count(), 3u);
    EXPECT_EQ(src.tick(), before + 3);  // never reset across starts
  }
  EXPECT_EQ(src.displayInfo().pixelWidth, 1280);  // whatever size it was started with
}

TEST(SyntheticSource, ThirtyFramesASecondAndNoFrameWithoutAFreeBuffer) {
  FakeClock clock;
  SyntheticSource src(clock);
  std::vector<PixelBufferRef> held;  // the consumer keeps every buffer
  std::mutex mu;
  src.start(64, 36, 30, [&](PixelBufferRef b, MediaTime) {
    std::lock_guard lk(mu);
    held.push_back(std::move(b));
  }, nullptr);
  for (int i = 0; i < 30; ++i) clock.advance(std::chrono::nanoseconds(1'000'000'000 / 30 + 1));
  src.stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(held.size(), static_cast<std::size_t>(SyntheticSource::poolDepth));
}

}  // namespace
}  // namespace mossgate::deskagent
