#include "pkg/deskagent/media/pixelbuffer.h"

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

TEST(PixelBuffer, PlanesAndStrides) {
  PixelBuffer bgra(PixelFormat::BGRA, 33, 5);
  EXPECT_EQ(bgra.planeCount(), 1);
  EXPECT_GE(bgra.stride(0), 33 * 4);
  EXPECT_EQ(bgra.stride(0) % 64, 0);
  PixelBuffer nv12(PixelFormat::NV12, 33, 5);
  ASSERT_EQ(nv12.planeCount(), 2);
  EXPECT_GE(nv12.stride(0), 33);
  EXPECT_GE(nv12.stride(1), 34);  // 17 chroma pairs
  EXPECT_EQ(nv12.planeHeight(1), 3);
  // The chroma plane lies after the whole luma plane, and its last byte is addressable.
  EXPECT_GE(nv12.plane(1), nv12.plane(0) + nv12.stride(0) * 5);
  nv12.plane(1)[nv12.stride(1) * 2 + 33] = 1;
}

TEST(PixelBufferPool, DepthBoundsBuffersInFlightAndReusesThem) {
  PixelBufferPool pool(PixelFormat::NV12, 64, 32, 3);
  PixelBufferRef a = pool.take(), b = pool.take(), c = pool.take();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_EQ(pool.inUse(), 3);
  PixelBuffer* raw = b.get();
  b.reset();
  EXPECT_EQ(pool.inUse(), 2);
  PixelBufferRef again = pool.take();
  EXPECT_EQ(again.get(), raw);  // the released buffer comes back
  EXPECT_EQ(again->width(), 64);
}

TEST(PixelBufferPool, BufferMayOutliveItsPool) {
  PixelBufferRef kept;
  {
    PixelBufferPool pool(PixelFormat::BGRA, 8, 8, 1);
    kept = pool.take();
  }
  ASSERT_TRUE(kept);
  kept->plane(0)[0] = 7;
  kept.reset();  // freed, not returned to the gone pool (ASan checks)
}

}  // namespace
}  // namespace mossgate::deskagent
