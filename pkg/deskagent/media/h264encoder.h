// H264Encoder: turns the frames of a frame source into H.264 access units for the
// remote-desktop video, through x264. The session runs in real time without frame
// reordering (no B-frames, no lookahead) in the Constrained Baseline profile, with ABR
// rate control at `bitrate`, a key frame at least every fps x 10 frames and an IDR forced
// once 10 s of presentation time passed since the last key frame. Each encoded frame
// leaves as an Output: the access unit in Annex B form (4-byte start codes; SPS and PPS in
// front of every key frame, x264's own SEI left out) and its key-frame flag.
//
// Creation (make) tries preset ultrafast with tune zerolatency and a VBV of the bitrate
// over one second ("low-latency rate control"); when that session cannot be opened it
// tries once more without the tune, with the explicit limit of bitrate x 3 / 16 bytes per
// second. Only the second failure is an error.
//
// Threads: x264 runs on the encoder's own thread (with 2 sliced threads of its own).
// encode hands the frame over into a one-deep slot and returns at once; a newer frame
// replaces one still waiting (a key-frame request it carried survives). onOutput runs on
// the encoder's thread, at most once per encoded frame, and never after the destructor
// returned; it must not destroy the encoder. Every member may be called from any thread;
// in the agent they all come from the controller's queue. Not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/deskagent/media/pixelbuffer.h"

namespace mossgate::deskagent {

class H264Encoder {
 public:
  struct Output {
    base::Bytes annexB;
    bool keyframe = false;
    // The frame period the frame was submitted with: 1 / max(fps, 1) seconds.
    MediaTime duration;
    // The frame's presentation time, as given to encode.
    MediaTime pts;
  };
  using OutputFn = std::function<void(Output)>;

  struct Options {
    // Called before each x264 open with the attempt's lowLatencyRC; a non-zero result
    // fails that open with that code, as x264 would (tests).
    std::function<int(bool lowLatencyRC)> openHook;
    // Called before each frame goes to x264; a negative result fails that frame's
    // encoding with that code, as x264 would (tests).
    std::function<int()> encodeHook;
  };

  // The largest width or height.
  static constexpr int maxSide = 8192;
  static constexpr int minDefaultBitrate = 1'000'000;
  static constexpr int maxDefaultBitrate = 20'000'000;
  // width x height x fps / 10 within 1 to 20 Mbit/s.
  static int defaultBitrate(int width, int height, int fps);

  // An encoder for width x height frames (each even, 2 to maxSide) at fps; a bitrate
  // below 1 takes the default. The error is the creation error, "encoder: x264 ..." with
  // x264's code.
  static std::expected<std::unique_ptr<H264Encoder>, std::string> make(int width, int height, int fps, int bitrate,
                                                                       OutputFn onOutput, Options opts = {});
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Queues buf (BGRA or NV12, of any size: another size is scaled) with its
  // presentation time; the output arrives later through onOutput.
  void encode(PixelBufferRef buf, MediaTime pts);
  // The next frame encoded is an IDR picture with the parameter sets in front.
  void requestKeyframe();
  // Values below 1 are ignored. The new bitrate or frame rate reaches x264 before the next
  // frame; the explicit data-rate limit (without low latency) and the key-frame interval
  // keep their creation values, the low-latency VBV follows the bitrate, and the next
  // frame's duration uses the new fps.
  void setBitrate(int bitsPerSecond);
  void setFPS(int fps);

  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_.load(); }
  int bitrate() const { return bitrate_.load(); }
  // x264 runs in software.
  bool hardware() const { return false; }
  // The session was opened with low-latency rate control.
  bool lowLatency() const { return lowLatency_; }
  // What x264 runs with now, read from the session: the key-frame interval in frames,
  // and the data-rate limit (the VBV's maximum rate) in bytes per second.
  int keyIntervalMax() const;
  std::int64_t dataRateLimit() const;

 private:
  struct Session;
  struct Pending {
    PixelBufferRef buf;
    MediaTime pts;
    MediaTime duration;
    bool forceKey = false;
  };

  H264Encoder(int width, int height, int fps, int bitrate, OutputFn onOutput, Options opts);
  std::expected<void, std::string> create(bool lowLatencyRC);
  // 0 with session_ set, or the failing code.
  int open(bool lowLatencyRC);
  void run(std::stop_token st);
  void encodeOne(Pending& p);

  const int width_, height_;
  std::atomic<int> fps_;
  std::atomic<int> bitrate_;
  const OutputFn onOutput_;
  const Options opts_;
  bool lowLatency_ = false;
  std::atomic<bool> reconfigure_{false};

  std::mutex lock_;  // guards forceKey_ and slot_
  std::condition_variable cv_;
  bool forceKey_ = true;
  std::optional<Pending> slot_;

  mutable std::mutex sessionMu_;  // held by the encoder's thread around every x264 call
  std::unique_ptr<Session> session_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace mossgate::deskagent
