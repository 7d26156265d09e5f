#include "pkg/p2pfile/chan.h"

#include <filesystem>

#include "pkg/base/json.h"

namespace mossgate::p2pfile {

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
      dc_ = dc;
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
    auto self = w.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      self->lowWake_ = true;
    }
    self->cv_.notify_all();
  });
  dc->onClose([w] {
    if (auto self = w.lock()) self->closeSoon(std::string(kEndDCClosed), false);
  });
  h_.audit("event=p2pfile_open client=" + h_.label);
}

bool p2pChan::send(base::ByteView data, bool binary) {
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !dc_) return false;
    dc = dc_;
  }
  auto r = binary ? dc->sendBinary(data)
                  : dc->sendText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (r) touch();
  return bool(r);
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
    // No transfer runs on this channel yet, so an open one only waits for requests.
    if (opened_ && now - last_ >= kIdle) {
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
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    pc = std::move(pc_);
    dc_.reset();
  }
  cv_.notify_all();
  if (pc) pc->close();
  if (h_.gone) h_.gone(notify);
  if (h_.audit) h_.audit("event=p2pfile_close why=" + std::string(reason) + " client=" + h_.label);
}

}  // namespace mossgate::p2pfile
