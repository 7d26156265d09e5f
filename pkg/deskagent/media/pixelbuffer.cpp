#include "pkg/deskagent/media/pixelbuffer.h"

#include <algorithm>

namespace mossgate::deskagent {

namespace {
// Rows start on 64-byte boundaries, as the converters' vector code prefers.
int aligned(int bytes) { return (bytes + 63) / 64 * 64; }
}  // namespace

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height)
    : format_(format), width_(std::max(width, 1)), height_(std::max(height, 1)) {
  if (format_ == PixelFormat::BGRA) {
    stride_[0] = aligned(width_ * 4);
    data_.assign(static_cast<std::size_t>(stride_[0]) * static_cast<std::size_t>(height_), 0);
    return;
  }
  stride_[0] = aligned(width_);
  stride_[1] = aligned((width_ + 1) / 2 * 2);
  offset_[1] = static_cast<std::size_t>(stride_[0]) * static_cast<std::size_t>(height_);
  data_.assign(offset_[1] + static_cast<std::size_t>(stride_[1]) * static_cast<std::size_t>(planeHeight(1)), 0);
}

int PixelBuffer::planeHeight(int plane) const {
  return format_ == PixelFormat::NV12 && plane == 1 ? (height_ + 1) / 2 : height_;
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, int depth)
    : format_(format), width_(width), height_(height), depth_(std::max(depth, 1)), shared_(std::make_shared<Shared>()) {}

PixelBufferPool::~PixelBufferPool() {
  std::lock_guard lk(shared_->mu);
  shared_->closed = true;
  shared_->free.clear();
}

PixelBufferRef PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buf;
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->inUse >= depth_) return nullptr;
    ++shared_->inUse;
    if (!shared_->free.empty()) {
      buf = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  if (!buf) buf = std::make_unique<PixelBuffer>(format_, width_, height_);
  // The deleter holds the pool's shared part, so a release after the pool is gone is safe.
  return PixelBufferRef(buf.release(), [s = shared_](PixelBuffer* b) {
    std::unique_ptr<PixelBuffer> owned(b);
    std::lock_guard lk(s->mu);
    --s->inUse;
    if (!s->closed) s->free.push_back(std::move(owned));
  });
}

int PixelBufferPool::inUse() const {
  std::lock_guard lk(shared_->mu);
  return shared_->inUse;
}

}  // namespace mossgate::deskagent
