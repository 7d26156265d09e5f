#include "test/support/controller.h"

namespace mossgate::testsupport {

using namespace std::chrono_literals;
using termhost::Frame;

namespace {
constexpr std::size_t kTailKeep = 65536;
}

Controller::Controller() : acker_([this](std::stop_token st) { ackLoop(st); }) {}

Controller::~Controller() {
  acker_.request_stop();
  {
    std::lock_guard lk(mu_);
    blocked_ = false;
  }
  cv_.notify_all();
}

Controller::Send Controller::sendFn() {
  return [this](base::ByteView rec) { return onRecord(rec); };
}

void Controller::bind(Intake intake) {
  std::lock_guard lk(sendMu_);
  intake_ = std::move(intake);
}

void Controller::setAutoAck(bool on) {
  std::lock_guard lk(mu_);
  autoAck_ = on;
}

void Controller::setKeepOutput(bool all) {
  std::lock_guard lk(mu_);
  keepAll_ = all;
}

void Controller::setBlocked(bool blocked) {
  {
    std::lock_guard lk(mu_);
    blocked_ = blocked;
    blockedUntil_.reset();
  }
  cv_.notify_all();
}

void Controller::blockFor(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  blocked_ = true;
  blockedUntil_ = std::chrono::steady_clock::now() + d;
}

void Controller::setFailSends(bool fail) {
  std::lock_guard lk(mu_);
  failSends_ = fail;
}

std::expected<void, std::string> Controller::onRecord(base::ByteView rec) {
  auto f = termhost::SingleFrame(rec);
  std::unique_lock lk(mu_);
  if (blocked_) {
    auto until = std::chrono::steady_clock::now() + 30s;
    if (blockedUntil_ && *blockedUntil_ < until) until = *blockedUntil_;
    cv_.wait_until(lk, until, [&] { return !blocked_ || acker_.get_stop_token().stop_requested(); });
    if (blockedUntil_ && std::chrono::steady_clock::now() >= *blockedUntil_) {
      blocked_ = false;  // the time given to blockFor is over, for every waiting send
      blockedUntil_.reset();
      cv_.notify_all();
    }
  }
  if (failSends_) return std::unexpected(std::string("controller: send refused"));
  if (!f) {
    ++badRecords_;
    return {};
  }
  if (f->Seq != expectSeq_) ++badSeqs_;
  expectSeq_ = f->Seq + 1;
  ++received_;
  if (f->Type == termhost::kFrameData) {
    std::string& o = out_[f->Session];
    o.append(reinterpret_cast<const char*>(f->Payload.data()), f->Payload.size());
    if (!keepAll_ && o.size() > 2 * kTailKeep) o.erase(0, o.size() - kTailKeep);
    outBytes_[f->Session] += f->Payload.size();
    std::uint64_t& att = attBytes_[f->Session];
    att += f->Payload.size();
    if (autoAck_) acks_[f->Session] = att;
    if (!keepAll_) {  // data is counted, not kept as frames
      cv_.notify_all();
      return {};
    }
  }
  if (f->Type == termhost::kFrameAck && f->Flags == 0) {
    // The reply to an open or attach begins an attachment, which counts from zero; the
    // replies to resizes and detaches change nothing.
    auto reply = termhost::DecodeAckReply(f->Payload);
    if (reply && attachReqs_.erase(reply->ReqSeq)) {
      attBytes_[f->Session] = 0;
      acks_.erase(f->Session);
    }
  }
  inbox_.push_back(std::move(*f));
  cv_.notify_all();
  return {};
}

void Controller::ackLoop(std::stop_token st) {
  std::stop_callback wake(st, [this] { cv_.notify_all(); });
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 100ms, [&] { return st.stop_requested() || !acks_.empty(); });
      if (st.stop_requested()) return;
      if (acks_.empty()) continue;
    }
    // Taken and sent under the send lock, so an ack counted for one attachment never
    // reaches the host after the frame that ends it (see send).
    std::lock_guard sl(sendMu_);
    std::map<std::uint32_t, std::uint64_t> todo;
    {
      std::lock_guard lk(mu_);
      todo.swap(acks_);  // the newest total acknowledges everything before it
    }
    for (const auto& [sid, total] : todo) {
      if (!intake_) break;
      Frame f{termhost::kFrameAck, termhost::kFlagValue, sid, seq_++,
              termhost::EncodeFlowAck(total)};
      (void)intake_(f);
    }
  }
}

std::string Controller::sendSeq(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                                std::uint32_t seq, base::ByteView payload) {
  std::lock_guard lk(sendMu_);
  if (!intake_) return "unbound";
  Frame f{type, flags, session, seq, base::Bytes(payload.begin(), payload.end())};
  return intake_(f);
}

std::string Controller::send(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                             base::ByteView payload) {
  std::lock_guard lk(sendMu_);
  if (!intake_) return "unbound";
  if (type == termhost::kFrameAttach || type == termhost::kFrameClose) {
    // Automatic acks still pending count the attachment this frame ends or replaces;
    // sent after it they would acknowledge bytes the next attachment never sent.
    std::lock_guard ml(mu_);
    if (type == termhost::kFrameAttach) acks_.clear();
    else acks_.erase(session);
  }
  if (type == termhost::kFrameOpen || type == termhost::kFrameAttach) {
    std::lock_guard ml(mu_);
    attachReqs_.insert(seq_);
  }
  lastSeq_ = seq_;
  Frame f{type, flags, session, seq_++, base::Bytes(payload.begin(), payload.end())};
  return intake_(f);
}

std::uint32_t Controller::lastSeq() const {
  std::lock_guard lk(const_cast<std::mutex&>(sendMu_));
  return lastSeq_;
}

std::uint32_t Controller::nextSeq() const {
  std::lock_guard lk(const_cast<std::mutex&>(sendMu_));
  return seq_;
}

std::string Controller::open(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                             std::uint8_t mode) {
  termhost::OpenReq r;
  r.Name = name;
  r.Cols = cols;
  r.Rows = rows;
  r.Shell = mode;
  return send(termhost::kFrameOpen, 0, 0, termhost::EncodeOpen(r));
}

std::string Controller::attach(const std::string& name) {
  return send(termhost::kFrameAttach, 0, 0, termhost::EncodeAttach(name));
}

std::string Controller::type(std::uint32_t session, const std::string& text) {
  return send(termhost::kFrameData, 0, session, base::asBytes(text));
}

std::string Controller::ack(std::uint32_t session, std::uint64_t count) {
  return send(termhost::kFrameAck, termhost::kFlagValue, session, termhost::EncodeFlowAck(count));
}

std::optional<Frame> Controller::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  Frame f = std::move(inbox_.front());
  inbox_.pop_front();
  return f;
}

std::optional<Frame> Controller::waitFrame(const std::function<bool(const Frame&)>& pred,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!inbox_.empty()) {
      Frame f = std::move(inbox_.front());
      inbox_.pop_front();
      if (pred(f)) return f;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && inbox_.empty()) {
      return std::nullopt;
    }
  }
}

std::optional<Frame> Controller::reply(std::chrono::milliseconds timeout) {
  return waitFrame(
      [](const Frame& f) {
        return (f.Type == termhost::kFrameAck && f.Flags == 0) || f.Type == termhost::kFrameError;
      },
      timeout);
}

std::string Controller::output(std::uint32_t session) const {
  std::lock_guard lk(mu_);
  auto it = out_.find(session);
  return it == out_.end() ? std::string() : it->second;
}

std::uint64_t Controller::outputBytes(std::uint32_t session) const {
  std::lock_guard lk(mu_);
  auto it = outBytes_.find(session);
  return it == outBytes_.end() ? 0 : it->second;
}

bool Controller::waitOutput(std::uint32_t session, const std::string& text,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = out_.find(session);
    return it != out_.end() && it->second.find(text) != std::string::npos;
  });
}

bool Controller::waitBytes(std::uint32_t session, std::uint64_t count,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = outBytes_.find(session);
    return it != outBytes_.end() && it->second >= count;
  });
}

void Controller::clearOutput(std::uint32_t session) {
  std::lock_guard lk(mu_);
  out_[session].clear();
}

int Controller::badSeqs() const {
  std::lock_guard lk(mu_);
  return badSeqs_;
}

int Controller::badRecords() const {
  std::lock_guard lk(mu_);
  return badRecords_;
}

std::uint64_t Controller::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

}  // namespace mossgate::testsupport
