#include "pkg/deskagent/media/h264encoder.h"

// x264.h uses the fixed-width integer types without including their header.
#include <cstdint>
#include <cstdarg>
#include <cstdio>

#include <x264.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

#include "pkg/deskagent/core/annexb.h"
#include "pkg/deskagent/loop/log.h"

namespace mossgate::deskagent {

namespace {

// x264's own warnings and errors go to the agent's log.
void logX264(void*, int level, const char* fmt, va_list args) {
  if (level > X264_LOG_WARNING) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  agentLog("encoder: x264: " + text);
}

int kbit(std::int64_t bitsPerSecond) { return static_cast<int>(std::max<std::int64_t>(1, bitsPerSecond / 1000)); }

}  // namespace

struct H264Encoder::Session {
  x264_t* enc = nullptr;
  // The parameter sets of key frames, without start codes.
  base::Bytes sps, pps;
  // Frames are handed to x264 as NV12; a frame of another format or size is made here.
  std::vector<std::uint8_t> scratchY, scratchUV, scratchBGRA;
  std::int64_t frameNumber = 0;
  std::optional<double> lastKeySeconds;

  ~Session() {
    if (enc) x264_encoder_close(enc);
  }
};

int H264Encoder::defaultBitrate(int width, int height, int fps) {
  const std::int64_t v = static_cast<std::int64_t>(width) * height * fps / 10;
  return static_cast<int>(std::clamp<std::int64_t>(v, minDefaultBitrate, maxDefaultBitrate));
}

H264Encoder::H264Encoder(int width, int height, int fps, int bitrate, OutputFn onOutput, Options opts)
    : width_(width),
      height_(height),
      fps_(fps),
      bitrate_(bitrate < 1 ? defaultBitrate(width, height, fps) : bitrate),
      onOutput_(std::move(onOutput)),
      opts_(std::move(opts)) {}

std::expected<std::unique_ptr<H264Encoder>, std::string> H264Encoder::make(int width, int height, int fps, int bitrate,
                                                                         OutputFn onOutput, Options opts) {
  std::unique_ptr<H264Encoder> e(new H264Encoder(width, height, fps, bitrate, std::move(onOutput), std::move(opts)));
  if (auto r = e->create(true); !r) return std::unexpected(r.error());
  e->thread_ = std::jthread([p = e.get()](std::stop_token st) { p->run(st); });
  return e;
}

H264Encoder::~H264Encoder() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      std::lock_guard lk(lock_);
      slot_.reset();
    }
    cv_.notify_all();
    thread_.join();
  }
}

std::expected<void, std::string> H264Encoder::create(bool lowLatencyRC) {
  const int code = open(lowLatencyRC);
  if (code != 0) {
    if (lowLatencyRC) return create(false);
    return std::unexpected("encoder: x264 session not created (code " + std::to_string(code) + ")");
  }
  lowLatency_ = lowLatencyRC;
  agentLog("encoder: " + std::to_string(width_) + "x" + std::to_string(height_) + " @" + std::to_string(fps_.load()) +
           " " + std::to_string(bitrate_.load()) + " bps hw_reported=false lowLatencyRC=" +
           (lowLatencyRC ? "true" : "false"));
  return {};
}

int H264Encoder::open(bool lowLatencyRC) {
  // x264 reports odd sizes for 4:2:0 but opens anyway, and then crashes encoding them:
  // the size is checked here (stream sizes are even).
  if (width_ < 2 || height_ < 2 || width_ % 2 != 0 || height_ % 2 != 0 || width_ > maxSide || height_ > maxSide) {
    return -1;
  }
  x264_param_t p;
  if (const int rc = x264_param_default_preset(&p, "ultrafast", lowLatencyRC ? "zerolatency" : nullptr); rc < 0) {
    return rc;
  }
  const int fps = std::max(fps_.load(), 1);
  const std::int64_t bitrate = bitrate_.load();
  p.pf_log = logX264;
  p.i_log_level = X264_LOG_WARNING;
  p.i_width = width_;
  p.i_height = height_;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = static_cast<std::uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(fps);
  p.b_vfr_input = 0;
  // Real time, nothing held back: every frame in gives its access unit out.
  p.i_threads = 2;
  p.b_sliced_threads = 1;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_keyint_max = fps * 10;
  // Length-prefixed units; the parameter sets come once from x264_encoder_headers and
  // are put in front of every key frame here.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit(bitrate);
  // Low latency: a VBV of the bitrate over one second. Otherwise the explicit limit of
  // bitrate x 3 / 16 bytes per second (1.5 times the average), over one second too.
  const std::int64_t limitBits = lowLatencyRC ? bitrate : bitrate * 3 / 16 * 8;
  p.rc.i_vbv_max_bitrate = kbit(limitBits);
  p.rc.i_vbv_buffer_size = kbit(limitBits);
  if (const int rc = x264_param_apply_profile(&p, "baseline"); rc < 0) {
    agentLog("encoder: property profile not set (" + std::to_string(rc) + ")");
  }
  if (opts_.openHook) {
    if (const int rc = opts_.openHook(lowLatencyRC); rc != 0) return rc;
  }
  auto s = std::make_unique<Session>();
  s->enc = x264_encoder_open(&p);
  if (!s->enc) return 0;
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (const int rc = x264_encoder_headers(s->enc, &nals, &n); rc < 0) return rc;
  for (int i = 0; i < n; ++i) {
    // Each payload starts with its 4-byte length; x264's SEI (its version text) is left out.
    if (nals[i].i_payload <= 4) continue;
    base::Bytes unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) s->sps = std::move(unit);
    if (nals[i].i_type == NAL_PPS) s->pps = std::move(unit);
  }
  if (s->sps.empty() || s->pps.empty()) return -1;
  std::lock_guard lk(sessionMu_);
  session_ = std::move(s);
  return 0;
}

void H264Encoder::encode(PixelBufferRef buf, MediaTime pts) {
  if (!buf) return;
  const int fps = std::max(fps_.load(), 1);
  {
    std::lock_guard lk(lock_);
    bool force = forceKey_;
    forceKey_ = false;
    // A frame still waiting is replaced; its key-frame request passes to the newer one.
    if (slot_ && slot_->forceKey) force = true;
    slot_ = Pending{std::move(buf), pts, MediaTime{1, fps}, force};
  }
  cv_.notify_one();
}

void H264Encoder::requestKeyframe() {
  std::lock_guard lk(lock_);
  forceKey_ = true;
}

void H264Encoder::setBitrate(int v) {
  if (v < 1) return;
  bitrate_.store(v);
  reconfigure_.store(true);
}

void H264Encoder::setFPS(int v) {
  if (v < 1) return;
  fps_.store(v);
  reconfigure_.store(true);
}

int H264Encoder::keyIntervalMax() const {
  std::lock_guard lk(sessionMu_);
  x264_param_t p;
  x264_encoder_parameters(session_->enc, &p);
  return p.i_keyint_max;
}

std::int64_t H264Encoder::dataRateLimit() const {
  std::lock_guard lk(sessionMu_);
  x264_param_t p;
  x264_encoder_parameters(session_->enc, &p);
  return static_cast<std::int64_t>(p.rc.i_vbv_max_bitrate) * 1000 / 8;
}

void H264Encoder::run(std::stop_token st) {
  for (;;) {
    Pending p;
    {
      std::unique_lock lk(lock_);
      cv_.wait(lk, [&] { return st.stop_requested() || slot_.has_value(); });
      if (st.stop_requested()) return;
      p = std::move(*slot_);
      slot_.reset();
    }
    encodeOne(p);
  }
}

void H264Encoder::encodeOne(Pending& p) {
  std::unique_lock lk(sessionMu_);
  Session& s = *session_;
  if (reconfigure_.exchange(false)) {
    // The average rate and the frame rate follow; the explicit limit and the key
    // interval stay. With low latency the VBV is the rate control itself (the bitrate
    // over one second), so it follows the bitrate: kept, it would cap every raise.
    x264_param_t cur;
    x264_encoder_parameters(s.enc, &cur);
    cur.rc.i_bitrate = kbit(bitrate_.load());
    if (lowLatency_) cur.rc.i_vbv_max_bitrate = cur.rc.i_vbv_buffer_size = cur.rc.i_bitrate;
    cur.i_fps_num = static_cast<std::uint32_t>(std::max(fps_.load(), 1));
    cur.i_fps_den = 1;
    (void)x264_encoder_reconfig(s.enc, &cur);
  }

  // The frame as NV12 of the encoder's size.
  const PixelBuffer& b = *p.buf;
  const std::size_t ySize = static_cast<std::size_t>(width_) * height_;
  const int uvStride = (width_ + 1) / 2 * 2;
  const std::size_t uvSize = static_cast<std::size_t>(uvStride) * ((height_ + 1) / 2);
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  const bool sameSize = b.width() == width_ && b.height() == height_;
  if (b.format() == PixelFormat::NV12 && sameSize) {
    pic.img.plane[0] = const_cast<std::uint8_t*>(b.plane(0));
    pic.img.i_stride[0] = b.stride(0);
    pic.img.plane[1] = const_cast<std::uint8_t*>(b.plane(1));
    pic.img.i_stride[1] = b.stride(1);
  } else {
    s.scratchY.resize(ySize);
    s.scratchUV.resize(uvSize);
    if (b.format() == PixelFormat::NV12) {
      libyuv::NV12Scale(b.plane(0), b.stride(0), b.plane(1), b.stride(1), b.width(), b.height(), s.scratchY.data(),
                        width_, s.scratchUV.data(), uvStride, width_, height_, libyuv::kFilterBilinear);
    } else {
      const std::uint8_t* src = b.plane(0);
      int srcStride = b.stride(0);
      if (!sameSize) {
        s.scratchBGRA.resize(ySize * 4);
        libyuv::ARGBScale(b.plane(0), b.stride(0), b.width(), b.height(), s.scratchBGRA.data(), width_ * 4, width_,
                          height_, libyuv::kFilterBilinear);
        src = s.scratchBGRA.data();
        srcStride = width_ * 4;
      }
      libyuv::ARGBToNV12(src, srcStride, s.scratchY.data(), width_, s.scratchUV.data(), uvStride, width_, height_);
    }
    pic.img.plane[0] = s.scratchY.data();
    pic.img.i_stride[0] = width_;
    pic.img.plane[1] = s.scratchUV.data();
    pic.img.i_stride[1] = uvStride;
  }

  // Idle re-encodes are sparse, so the key-frame interval in frames may never be reached:
  // 10 s of presentation time since the last key frame force one.
  const double seconds = p.pts.seconds();
  bool force = p.forceKey;
  if (s.lastKeySeconds && seconds - *s.lastKeySeconds >= 10.0) force = true;
  pic.i_type = force ? X264_TYPE_IDR : X264_TYPE_AUTO;
  pic.i_pts = s.frameNumber++;

  x264_nal_t* nals = nullptr;
  int n = 0;
  x264_picture_t out;
  const int hooked = opts_.encodeHook ? opts_.encodeHook() : 0;
  const int size = hooked < 0 ? hooked : x264_encoder_encode(s.enc, &nals, &n, &pic, &out);
  if (size < 0) {
    agentLog("encoder: encode failed " + std::to_string(size));
    if (p.forceKey) {
      std::lock_guard fk(lock_);
      forceKey_ = true;
    }
    return;
  }
  if (size == 0 || n == 0) return;
  const bool keyframe = out.b_keyframe != 0;
  if (keyframe) s.lastKeySeconds = seconds;
  // x264 lays the units of one frame out one behind the other, each behind its length.
  const base::ByteView sample(nals[0].p_payload, static_cast<std::size_t>(size));
  std::optional<base::Bytes> annexB;
  if (keyframe) {
    const base::Bytes sets[] = {s.sps, s.pps};
    annexB = AnnexB::fromAVCC(sample, 4, sets);
  } else {
    annexB = AnnexB::fromAVCC(sample, 4);
  }
  lk.unlock();
  p.buf.reset();
  if (annexB && onOutput_) onOutput_(Output{std::move(*annexB), keyframe, p.duration, p.pts});
}

}  // namespace mossgate::deskagent
