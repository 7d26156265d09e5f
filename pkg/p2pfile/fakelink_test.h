// Tests of the file channel's requests: an in-memory data channel (settable send buffer,
// failing sends) under a real p2pChan, and a fixture that sends requests and reads
// replies. Header only; used by this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/json.h"
#include "pkg/p2pfile/chan.h"
#include "pkg/p2pfile/ops.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::p2pfile {

// A data channel in memory. Binary sends add to the buffer fill when grow is set; a
// drain step takes bytes off it and raises the channel's low signal as the stack would.
class FakeLink final : public Link {
 public:
  struct Msg {
    std::string data;
    bool binary;
  };
  bool sendText(std::string_view text) override { return push(std::string(text), false); }
  bool sendBinary(base::ByteView data) override {
    return push(std::string(reinterpret_cast<const char*>(data.data()), data.size()), true);
  }
  std::uint64_t bufferedAmount() const override { return buffered.load(); }
  void close() override { closed.store(true); }

  // The next message within limit (nullopt: none came).
  std::optional<Msg> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !msgs_.empty(); })) return std::nullopt;
    Msg m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }
  // The next text message as JSON, skipping binary ones (whose bytes add to skipped).
  base::Json nextText(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (auto m = next(limit)) {
      if (!m->binary) return base::Json::parse(m->data);
      skipped += m->data;
    }
    return base::Json();
  }
  std::size_t pending() {
    std::lock_guard lk(mu_);
    return msgs_.size();
  }

  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> grow{false};
  std::atomic<bool> fail{false};
  std::atomic<bool> closed{false};
  std::string skipped;

 private:
  bool push(std::string d, bool binary) {
    if (fail.load()) return false;
    if (binary && grow.load()) buffered += d.size();
    {
      std::lock_guard lk(mu_);
      msgs_.push_back(Msg{std::move(d), binary});
    }
    cv_.notify_all();
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> msgs_;
};

class ChanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<Env>();
    env_->Home = home_.str();
    ch_ = p2pChan::New(
        9, [](base::Bytes) {}, [this](std::string l) { audit(l); },
        [this](bool notify) {
          std::lock_guard lk(mu_);
          gone_ = notify ? 2 : 1;
        },
        "phone", env_);
    ch_->adoptForTesting(link_);
  }
  void TearDown() override {
    ch_->Close("test_end", false);
    env_->Tasks.Wait();
  }

  void audit(const std::string& l) {
    std::lock_guard lk(mu_);
    audit_ += l + "\n";
  }
  std::string audited() {
    std::lock_guard lk(mu_);
    return audit_;
  }
  // 0: still open; 1: ended without notice; 2: ended with notice.
  int gone() {
    std::lock_guard lk(mu_);
    return gone_;
  }

  void text(const std::string& t) { onMessage(*ch_, base::Bytes(t.begin(), t.end()), false); }
  void send(const base::Json& j) { text(base::marshalJSON(j)); }
  void data(const std::string& d) { onMessage(*ch_, base::Bytes(d.begin(), d.end()), true); }
  base::Json ask(const base::Json& j) {
    send(j);
    return link_->nextText();
  }

  testsupport::TempDir home_;
  std::shared_ptr<Env> env_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<p2pChan> ch_;
  std::mutex mu_;
  std::string audit_;
  int gone_ = 0;
};

}  // namespace mossgate::p2pfile
