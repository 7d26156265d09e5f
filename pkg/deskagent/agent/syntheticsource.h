// The synthetic source: a moving test pattern in place of the screen, for the agent's
// synthetic mode and the encoder's self-test. It pretends a 1280 x 720 display at the
// origin whatever size it is started with, paints BGRA frames of the started size from a
// pool on its own queue "mossgate.agent.synthetic" at 1/max(fps, 1) s, and never reports
// an error (a missing buffer just yields no frame). The frame counter `tick` keeps
// counting across starts.
//
// The pattern (draw): grey ground; a magenta band across the middle third that moves 8
// pixels a frame and enters from the left; 16 counter cells along the top showing the
// frame number's low 16 bits (bit 0 leftmost, white for 1); a green 32 x 32 pointer marker
// at `mouse` (fractions of the frame); a red square at columns 0..47, rows 20..67 while
// `anyDown`. Everything is clipped to the frame.
//
// Thread-safety: start, stop and displayInfo come from the controller's queue; mouse and
// anyDown may be set from any thread. The timer's runs and onFrame run on the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/deskagent/agent/framesource.h"
#include "pkg/deskagent/loop/clock.h"
#include "pkg/deskagent/loop/queue.h"

namespace mossgate::deskagent {

class SyntheticSource final : public FrameSource {
 public:
  static constexpr int w = 1280;
  static constexpr int h = 720;
  // Buffers of one start that may be in flight at once.
  static constexpr int poolDepth = 6;

  explicit SyntheticSource(Clock& clock = Clock::system());
  ~SyntheticSource() override;

  DisplayInfo displayInfo() override;
  void start(int width, int height, int fps, FrameCallback onFrame, ErrorCallback onError) override;
  void stop() override;
  std::optional<std::uint32_t> windowID() const override;
  void setWindowID(std::optional<std::uint32_t> id) override;

  void setMouse(Point p);
  Point mouse() const;
  void setAnyDown(bool down) { anyDown_.store(down); }
  bool anyDown() const { return anyDown_.load(); }
  std::int64_t tick() const { return tick_.load(); }

  // Paints the pattern of frame n on buf (BGRA; any other format is left as it is).
  static void draw(PixelBuffer& buf, std::int64_t n, Point mouse, bool anyDown);

 private:
  void fire(Clock::time_point started, const FrameCallback& onFrame);

  Clock& clock_;
  mutable std::mutex mu_;  // guards windowID_ and mouse_
  std::optional<std::uint32_t> windowID_;
  Point mouse_{0.5, 0.5};
  std::atomic<bool> anyDown_{false};
  std::atomic<std::int64_t> tick_{0};
  std::shared_ptr<PixelBufferPool> pool_;  // touched by start (timer stopped) and the timer's runs
  SerialQueue queue_;
  std::unique_ptr<RepeatingTimer> timer_;  // last: cancelled first
};

}  // namespace mossgate::deskagent
