#include "pkg/deskagent/agent/syntheticsource.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "pkg/deskagent/loop/log.h"

namespace mossgate::deskagent {

namespace {

constexpr std::uint32_t bgra(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // One little-endian word whose bytes are blue, green, red, alpha.
  return 0xff000000u | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | b;
}

constexpr std::uint32_t grey = bgra(128, 128, 128);
constexpr std::uint32_t magenta = bgra(234, 0, 212);
constexpr std::uint32_t white = bgra(255, 255, 255);
constexpr std::uint32_t black = bgra(0, 0, 0);
constexpr std::uint32_t green = bgra(0, 216, 0);
constexpr std::uint32_t red = bgra(255, 0, 0);

// Fills columns x0..x1 and rows y0..y1 (end exclusive) clipped to the frame, a row span at
// a time.
void fill(std::uint32_t* base, long wordsPerRow, long W, long H, long x0, long x1, long y0, long y1,
          std::uint32_t colour) {
  x0 = std::max(x0, 0L);
  y0 = std::max(y0, 0L);
  x1 = std::min(x1, W);
  y1 = std::min(y1, H);
  if (x0 >= x1 || y0 >= y1) return;
  for (long y = y0; y < y1; ++y) std::fill(base + y * wordsPerRow + x0, base + y * wordsPerRow + x1, colour);
}

// W times the fraction f, truncated towards zero; a fraction that is not a number counts as
// 0 and one far outside the frame is held where it still lies outside it.
long scaled(long W, double f) {
  if (!std::isfinite(f)) return 0;
  return static_cast<long>(std::clamp(static_cast<double>(W) * f, -1e9, 1e9));
}

}  // namespace

SyntheticSource::SyntheticSource(Clock& clock) : clock_(clock), queue_("mossgate.agent.synthetic", clock) {}

SyntheticSource::~SyntheticSource() {
  if (timer_) timer_->cancel();
}

DisplayInfo SyntheticSource::displayInfo() { return {w, h, Rect{0, 0, w, h}}; }

std::optional<std::uint32_t> SyntheticSource::windowID() const {
  std::lock_guard lk(mu_);
  return windowID_;
}

void SyntheticSource::setWindowID(std::optional<std::uint32_t> id) {
  std::lock_guard lk(mu_);
  windowID_ = id;
}

void SyntheticSource::setMouse(Point p) {
  std::lock_guard lk(mu_);
  mouse_ = p;
}

Point SyntheticSource::mouse() const {
  std::lock_guard lk(mu_);
  return mouse_;
}

void SyntheticSource::start(int width, int height, int fps, FrameCallback onFrame, ErrorCallback) {
  // The old timer is cancelled (and its run in progress waited for) before the pool is
  // replaced, so no run sees the pool change under it.
  if (timer_) timer_->cancel();
  timer_.reset();
  pool_ = std::make_shared<PixelBufferPool>(PixelFormat::BGRA, width, height, poolDepth);
  const Clock::time_point started = clock_.now();
  timer_ = std::make_unique<RepeatingTimer>(queue_, Clock::duration::zero(), frameInterval(fps),
                                            [this, started, onFrame = std::move(onFrame)] { fire(started, onFrame); });
  agentLog("capture: synthetic " + std::to_string(width) + "x" + std::to_string(height) + " @" + std::to_string(fps),
           clock_);
}

void SyntheticSource::stop() {
  // The pool stays until the next start.
  if (timer_) timer_->cancel();
}

void SyntheticSource::fire(Clock::time_point started, const FrameCallback& onFrame) {
  if (!pool_) return;
  PixelBufferRef buf = pool_->take();
  if (!buf) return;
  draw(*buf, tick_.load(), mouse(), anyDown_.load());
  tick_.fetch_add(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - started).count();
  if (onFrame) onFrame(std::move(buf), MediaTime{ns * 9 / 100'000, 90'000});
}

void SyntheticSource::draw(PixelBuffer& buf, std::int64_t n, Point mouse, bool anyDown) {
  if (buf.format() != PixelFormat::BGRA) return;
  auto* base = reinterpret_cast<std::uint32_t*>(buf.plane(0));
  const long rowWords = buf.stride(0) / 4;
  const long W = buf.width(), H = buf.height();
  fill(base, rowWords, W, H, 0, W, 0, H, grey);
  const long C = (8 * n) % (W + W / 8);
  fill(base, rowWords, W, H, C - W / 8, C, H / 3, 2 * H / 3, magenta);
  for (long j = 0; j < 16; ++j)
    fill(base, rowWords, W, H, j * W / 16, (j + 1) * W / 16 - 2, 0, 16, ((n >> j) & 1) != 0 ? white : black);
  const long X = scaled(W, mouse.x);
  const long Y = scaled(H, mouse.y);
  fill(base, rowWords, W, H, X - 16, X + 16, Y - 16, Y + 16, green);
  if (anyDown) fill(base, rowWords, W, H, 0, 48, 20, 68, red);
}

}  // namespace mossgate::deskagent
