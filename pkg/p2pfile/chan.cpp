#include "pkg/p2pfile/chan.h"

#include <filesystem>

#include "pkg/base/json.h"
#include "pkg/p2pfile/transfer.h"

namespace mossgate::p2pfile {

namespace {

// The WebRTC stack's data channel as the requests' link.
class RtcLink final : public Link {
 public:
  explicit RtcLink(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}
  bool sendText(std::string_view text) override { return bool(dc_->sendText(text)); }
  bool sendBinary(base::ByteView data) override { return bool(dc_->sendBinary(data)); }
  std::uint64_t bufferedAmount() const override { return dc_->bufferedAmount(); }
  void close() override { dc_->close(); }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

}  // namespace

std::string defaultDir(const std::string& home) {
  if (home.empty()) return {};
  std::error_code ec;
  const std::filesystem::path dl = std::filesystem::path(home) / "Downloads";
  if (std::filesystem::is_directory(dl, ec)) return dl.string();
  if (std::filesystem::is_directory(home, ec)) return home;
  return {};
}

p2pChan::p2pChan(std::uint32_t id, Hooks h, std::shared_ptr<Env> env)
    : h_(std::move(h)), id_(id), env_(std::move(env)), last_(env_->now()) {}

std::shared_ptr<p2pChan> p2pChan::New(std::uint32_t id, std::function<void(base::Bytes)> post,
                                      std::function<void(std::string)> audit, std::function<void(bool)> gone,
                                      std::string label, std::shared_ptr<Env> env) {
  Hooks h{std::move(post), std::move(audit), std::move(gone), std::move(label)};
  return std::shared_ptr<p2pChan>(new p2pChan(id, std::move(h), std::move(env)));
}

void p2pChan::Start(std::string offerSDP) {
  auto self = shared_from_this();
  try {
    env_->Tasks.Go([self, offer = std::move(offerSDP)]() mutable { self->answer(std::move(offer)); });
  } catch (const std::exception&) {
    fail(kEndPCFailed);
  }
}

bool p2pChan::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool p2pChan::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void p2pChan::touch() {
  std::lock_guard lk(mu_);
  last_ = env_->now();
}

void p2pChan::answer(std::string offer) {
  if (!env_->Engine) return fail(kEndPCFailed);
  rtc::PeerConfig cfg;
  if (!env_->StunServers.empty()) cfg.IceServers = {env_->StunServers.front()};
  cfg.LocalAddresses = env_->LocalAddresses ? env_->LocalAddresses() : p2pLocalAddresses();
  auto made = rtc::PeerConnection::New(env_->Engine, std::move(cfg));
  if (!made) return fail(kEndPCFailed);
  std::shared_ptr<rtc::PeerConnection> pc = *made;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      pc->close();
      return;
    }
    pc_ = pc;
  }
  std::weak_ptr<p2pChan> w = weak_from_this();
  pc->onDataChannel([w](std::shared_ptr<rtc::DataChannel> dc) {
    if (auto self = w.lock()) self->accept(std::move(dc));
  });
  pc->onStateChange([w](rtc::PeerState s) {
    if (s != rtc::PeerState::kFailed && s != rtc::PeerState::kClosed) return;
    if (auto self = w.lock()) self->closeSoon(std::string("ice_") + rtc::PeerStateName(s), false);
  });
  if (!pc->setRemoteDescription("offer", p2pFilterCandidates(offer))) return fail(kEndBadOffer);
  auto ans = pc->createAnswer();
  if (!ans) return fail(kEndBadOffer);
  if (!pc->setLocalDescription("answer", *ans)) return fail(kEndPCFailed);
  pc->waitGatheringComplete(kGatherWait);
  auto local = pc->localDescription();
  if (!local || local->empty()) return fail(kEndPCFailed);
  if (closed()) return;
  base::Json a = base::Json::object();
  a["dir"] = defaultDir(env_->Home);
  a["flavor"] = "sh";
  a["sdp"] = *local;
  a["v"] = 1;
  const std::string body = base::marshalJSON(a, base::MarshalOptions{.escapeHTML = true, .sortKeys = true});
  base::Bytes out{kSubAnswer};
  out.insert(out.end(), body.begin(), body.end());
  h_.post(std::move(out));
  watch();
}

void p2pChan::accept(std::shared_ptr<rtc::DataChannel> dc) {
  bool refuse = false;
  {
    std::lock_guard lk(mu_);
    refuse = closed_ || dc_ || dc->label() != kLabel;
    if (!refuse) {
      dc_ = std::make_shared<RtcLink>(dc);
      opened_ = true;
      last_ = env_->now();
    }
  }
  if (refuse) {
    // Another label, a second channel, or one after the end: closed, and the file
    // channel goes on waiting.
    dc->close();
    return;
  }
  dc->setBufferedAmountLowThreshold(kLowThreshold);
  std::weak_ptr<p2pChan> w = weak_from_this();
  dc->onMessage([w](base::Bytes data, bool binary) {
    auto self = w.lock();
    if (!self) return;
    self->touch();
    if (self->env_->Requests) self->env_->Requests(*self, std::move(data), binary);
  });
  dc->onBufferedAmountLow([w] {
    if (auto self = w.lock()) self->lowSignal();
  });
  dc->onClose([w] {
    if (auto self = w.lock()) self->closeSoon(std::string(kEndDCClosed), false);
  });
  h_.audit("event=p2pfile_open client=" + h_.label);
}

p2pChan::Sent p2pChan::send(base::ByteView data, bool binary) {
  std::shared_ptr<Link> dc;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !dc_) return Sent::kNoChannel;
    dc = dc_;
  }
  const bool ok = binary ? dc->sendBinary(data)
                         : dc->sendText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!ok) return Sent::kFailed;
  touch();
  return Sent::kOk;
}

std::uint64_t p2pChan::buffered() const {
  std::shared_ptr<Link> dc;
  {
    std::lock_guard lk(mu_);
    dc = dc_;
  }
  return dc ? dc->bufferedAmount() : 0;
}

void p2pChan::lowSignal() {
  {
    std::lock_guard lk(mu_);
    lowWake_ = true;
  }
  cv_.notify_all();
}

bool p2pChan::transferring() const {
  std::lock_guard lk(mu_);
  return put_ || get_;
}

p2pChan::Claim p2pChan::claimPut(std::shared_ptr<p2pPut> p) {
  std::lock_guard lk(mu_);
  if (closed_) return Claim::kClosed;
  if (put_ || get_) return Claim::kBusy;
  put_ = std::move(p);
  return Claim::kOk;
}

p2pChan::Claim p2pChan::claimGet(std::shared_ptr<p2pGet> g) {
  std::lock_guard lk(mu_);
  if (closed_) return Claim::kClosed;
  if (put_ || get_) return Claim::kBusy;
  get_ = std::move(g);
  return Claim::kOk;
}

std::shared_ptr<p2pPut> p2pChan::currentPut() const {
  std::lock_guard lk(mu_);
  return put_;
}

std::shared_ptr<p2pGet> p2pChan::currentGet() const {
  std::lock_guard lk(mu_);
  return get_;
}

bool p2pChan::clearPut(const p2pPut* p) {
  std::lock_guard lk(mu_);
  if (!put_ || put_.get() != p) return false;
  put_.reset();
  return true;
}

bool p2pChan::clearGet(const p2pGet* g) {
  std::lock_guard lk(mu_);
  if (!get_ || get_.get() != g) return false;
  get_.reset();
  return true;
}

void p2pChan::adoptForTesting(std::shared_ptr<Link> link) {
  std::lock_guard lk(mu_);
  dc_ = std::move(link);
  opened_ = true;
  last_ = env_->now();
}

bool p2pChan::waitLow(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return lowWake_ || closed_; })) return false;
  const bool got = lowWake_;
  lowWake_ = false;
  return got;
}

void p2pChan::watch() {
  const auto started = env_->now();
  std::unique_lock lk(mu_);
  while (!closed_) {
    cv_.wait_for(lk, env_->Tick, [&] { return closed_; });
    if (closed_) break;
    const auto now = env_->now();
    if (!opened_ && now - started >= kOpenWait) {
      lk.unlock();
      Close(kEndNoDirect, true);
      return;
    }
    // A transfer in progress keeps the channel, however long it waits.
    if (opened_ && !put_ && !get_ && now - last_ >= kIdle) {
      lk.unlock();
      Close(kEndIdle, true);
      return;
    }
  }
}

void p2pChan::fail(std::string_view word) {
  h_.post(encodeFileAbort(kErrOffer, word));
  Close(word, false);
}

void p2pChan::closeSoon(std::string reason, bool notify) {
  auto self = shared_from_this();
  try {
    env_->Tasks.Go([self, reason = std::move(reason), notify] { self->Close(reason, notify); });
  } catch (const std::exception&) {
    Close(reason, notify);
  }
}

void p2pChan::Close(std::string_view reason, bool notify) {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<Link> dc;
  std::shared_ptr<p2pPut> put;
  std::shared_ptr<p2pGet> get;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    pc = std::move(pc_);
    dc = std::move(dc_);
    put = std::move(put_);
    get = std::move(get_);
  }
  cv_.notify_all();
  // A put in progress leaves no file behind; a get's task stops before its next chunk.
  if (put) put->drop();
  if (get) get->cancel.store(true);
  if (pc) pc->close();
  else if (dc) dc->close();
  if (h_.gone) h_.gone(notify);
  if (h_.audit) h_.audit("event=p2pfile_close why=" + std::string(reason) + " client=" + h_.label);
}

}  // namespace mossgate::p2pfile
