// Pixel buffers: the frames that travel from a frame source to the encoder. A buffer
// holds one image in BGRA (one plane, 4 bytes a pixel in the order blue, green, red,
// alpha) or NV12 (a luma plane and an interleaved half-size chroma plane, video range),
// each plane with its own stride. Buffers are shared by reference (PixelBufferRef); one
// taken from a PixelBufferPool goes back to the pool when its last reference is dropped,
// so the pool's depth bounds the buffers in flight. MediaTime is a presentation time as
// a value over a timescale; frameInterval is the pacing of a frame rate.
//
// Thread-safety: a pool may be used from any thread; a buffer's pixels belong to whoever
// holds it (the source writes it before handing it on and never after).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mossgate::deskagent {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  bool operator==(const MediaTime&) const = default;
  double seconds() const { return timescale > 0 ? static_cast<double>(value) / timescale : 0.0; }
};

// The frame interval of a rate: 1/max(fps, 1) seconds.
inline std::chrono::nanoseconds frameInterval(int fps) {
  return std::chrono::nanoseconds(1'000'000'000LL / (fps > 1 ? fps : 1));
}

enum class PixelFormat { BGRA, NV12 };

class PixelBuffer {
 public:
  // A buffer of w x h pixels (each at least 1; odd NV12 sizes round the chroma plane up).
  PixelBuffer(PixelFormat format, int width, int height);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::NV12 ? 2 : 1; }
  // Rows of the plane (the chroma plane of NV12 has (height + 1) / 2).
  int planeHeight(int plane) const;
  // Bytes per row of the plane.
  int stride(int plane) const { return stride_[plane]; }
  std::uint8_t* plane(int plane) { return data_.data() + offset_[plane]; }
  const std::uint8_t* plane(int plane) const { return data_.data() + offset_[plane]; }

 private:
  PixelFormat format_;
  int width_, height_;
  int stride_[2] = {0, 0};
  std::size_t offset_[2] = {0, 0};
  std::vector<std::uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A fixed number of buffers of one format and size, made as needed up to depth. take()
// gives a free buffer, or nothing when depth buffers are in use. A buffer outliving its
// pool is simply freed when released.
class PixelBufferPool {
 public:
  PixelBufferPool(PixelFormat format, int width, int height, int depth);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  PixelBufferRef take();
  int depth() const { return depth_; }
  // Buffers handed out and not yet released.
  int inUse() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::unique_ptr<PixelBuffer>> free;
    int inUse = 0;
    bool closed = false;
  };
  PixelFormat format_;
  int width_, height_, depth_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mossgate::deskagent
