// The synthetic test pattern through the H.264 encoder, checked by real decoders:
// ffprobe, ffmpeg and GStreamer's h264parse with avdec_h264.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/deskagent/agent/syntheticsource.h"
#include "pkg/deskagent/core/annexb.h"
#include "pkg/deskagent/media/h264encoder.h"
#include "platform/lookpath.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

platform::RunResult run(std::vector<std::string> argv) {
  platform::RunRequest r;
  r.argv = std::move(argv);
  r.limit = 60s;
  return platform::Run(r);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && (l.back() == ',' || l.back() == '\r')) l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

class SyntheticH264Test : public ::testing::Test {
 protected:
  // 60 frames of the synthetic pattern at 1280 x 720 and 30 fps, a key frame requested
  // at frame 30, written one access unit after the other to out.h264.
  void SetUp() override {
    std::mutex mu;
    std::condition_variable cv;
    auto enc = H264Encoder::make(1280, 720, 30, 0, [&](H264Encoder::Output o) {
      std::lock_guard lk(mu);
      units_.push_back(std::move(o));
      cv.notify_all();
    });
    ASSERT_TRUE(enc) << enc.error();
    for (int n = 0; n < 60; ++n) {
      auto buf = std::make_shared<PixelBuffer>(PixelFormat::BGRA, 1280, 720);
      SyntheticSource::draw(*buf, n, Point{0.25 + n / 120.0, 0.5}, n % 20 < 5);
      if (n == 30) (*enc)->requestKeyframe();
      (*enc)->encode(buf, MediaTime{n, 30});
      // One frame at a time, so that none is replaced in the hand-over slot.
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return units_.size() == static_cast<std::size_t>(n) + 1; })) << n;
    }
    path_ = (dir_.path() / "out.h264").string();
    std::ofstream f(path_, std::ios::binary);
    for (const auto& u : units_) f.write(reinterpret_cast<const char*>(u.annexB.data()), u.annexB.size());
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::vector<H264Encoder::Output> units_;
};

TEST_F(SyntheticH264Test, FFprobeReadsConstrainedBaselineWithKeyFramesAt0And30) {
  auto stream = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,profile,width,height,nb_read_frames", "-of", "csv=p=0", path_});
  ASSERT_EQ(stream.exitCode, 0) << stream.out;
  EXPECT_EQ(lines(stream.out), std::vector<std::string>{"h264,Constrained Baseline,1280,720,60"});

  auto frames = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of",
                     "csv=p=0", path_});
  ASSERT_EQ(frames.exitCode, 0) << frames.out;
  const auto keys = lines(frames.out);
  ASSERT_EQ(keys.size(), 60u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i == 0 || i == 30 ? "1" : "0") << i;
}

TEST_F(SyntheticH264Test, FFmpegAndGStreamerDecodeWithoutAWord) {
  auto ff = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path_, "-f", "null", "-"});
  EXPECT_EQ(ff.exitCode, 0);
  EXPECT_EQ(ff.out, "");
  ASSERT_TRUE(platform::LookPath("gst-launch-1.0")) << "gst-launch-1.0 missing (scripts/setup.sh installs it)";
  auto gst = run({"gst-launch-1.0", "-q", "filesrc", "location=" + path_, "!", "h264parse", "!", "avdec_h264", "!",
                  "fakesink"});
  EXPECT_EQ(gst.exitCode, 0);
  EXPECT_EQ(gst.out, "");
}

TEST_F(SyntheticH264Test, UnitsAreSetsThenSlicesBehindFourByteStartCodes) {
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const auto& u = units_[i];
    EXPECT_EQ(u.keyframe, i == 0 || i == 30) << i;
    const std::vector<int> t = AnnexB::nalTypes(u.annexB);
    ASSERT_FALSE(t.empty()) << i;
    std::size_t slices = 0;
    if (u.keyframe) {
      ASSERT_GE(t.size(), 3u) << i;
      EXPECT_EQ(t[0], 7) << i;
      EXPECT_EQ(t[1], 8) << i;
      slices = 2;
    }
    for (std::size_t k = slices; k < t.size(); ++k) EXPECT_EQ(t[k], u.keyframe ? 5 : 1) << i << "/" << k;
    // Every 00 00 01 is the tail of a 00 00 00 01, and the unit opens with one.
    ASSERT_GE(u.annexB.size(), 5u);
    EXPECT_TRUE(u.annexB[0] == 0 && u.annexB[1] == 0 && u.annexB[2] == 0 && u.annexB[3] == 1) << i;
    for (std::size_t k = 2; k < u.annexB.size(); ++k) {
      if (u.annexB[k] == 1 && u.annexB[k - 1] == 0 && u.annexB[k - 2] == 0) {
        EXPECT_TRUE(k >= 3 && u.annexB[k - 3] == 0) << "3-byte start code in unit " << i << " at " << k;
      }
    }
  }
}

}  // namespace
}  // namespace mossgate::deskagent
