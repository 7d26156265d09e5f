// Tests only: a test fixture that holds a session manager and one client whose frames go
// to a test controller. A test sets m_ (its own features and settings) and then calls
// connect; TearDown closes the client and stops the manager. Helpers build the usual
// actors, send start records and take the exec frames of one id.
#pragma once

#include <chrono>
#include <thread>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/termhost/exec/channel.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/controller.h"

namespace mossgate::termhost {

class ExecClientTest : public ::testing::Test {
 protected:
  // An exit record as sent.
  struct ExitRec {
    std::uint8_t reason = 0;
    std::int32_t code = 0;
    std::uint8_t signal = 0, cut = 0;
    std::uint64_t out = 0, err = 0;
    std::uint32_t ms = 0;
  };
  // What the controller saw of one exec id.
  struct Seen {
    bool started = false;
    std::uint32_t pid = 0;  // from the started record
    std::string out, err;
    std::optional<ExitRec> exit;
    std::optional<std::pair<std::uint16_t, std::string>> abort;
    std::vector<std::uint64_t> stdinAcks;
  };

  // Opens client "c1" as a and lets the controller's frames reach it; a frame the client
  // refuses ends it with a protocol error, as a connection would.
  void connect(const Actor& a) {
    auto c = Client::NewClientAs(m_, "c1", ctl_.sendFn(), a);
    ASSERT_TRUE(c);
    c_ = *c;
    ClientPtr cl = c_;
    ctl_.bind([cl](const Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      if (r) return {};
      cl->ProtocolError(r.error());
      return r.error();
    });
  }
  static Actor owner() {
    Actor a;
    a.Kind = std::string(kActorWallet);
    a.Wallet = "0x1111111111111111111111111111111111111111";
    return a;
  }
  // A command-line key with perms.
  static Actor cli(std::vector<std::string> perms = {"exec"}) {
    Actor a;
    a.Kind = std::string(kActorCli);
    a.DelegID = "d1";
    a.Name = "laptop";
    a.Perms = std::move(perms);
    a.Expires = base::SysTime::max();
    return a;
  }
  // Sends the start record s for exec id; the controller's error, if any.
  std::string run(std::uint32_t id, const ExecStart& s) {
    base::Bytes p{kExecOpStart};
    auto rec = EncodeExecStart(s);
    p.insert(p.end(), rec.begin(), rec.end());
    return ctl_.send(kFrameExec, 0, id, p);
  }
  // The next exec frame of id (waiting up to 200 ms for one); frames of other ids are
  // kept for their own turn.
  std::optional<Frame> nextOf(std::uint32_t id) {
    auto& q = stash_[id];
    if (!q.empty()) {
      Frame f = std::move(q.front());
      q.pop_front();
      return f;
    }
    for (;;) {
      auto f = ctl_.next(std::chrono::milliseconds(200));
      if (!f) return std::nullopt;
      if (f->Type != kFrameExec) continue;
      if (f->Session == id) return f;
      stash_[f->Session].push_back(std::move(*f));
    }
  }

  // Takes frames of id until its exit or abort (or the timeout); ack: acknowledge output.
  Seen collect(std::uint32_t id, bool ack = true,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Seen s;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = nextOf(id);
      if (!f) continue;
      const auto& b = f->Payload;
      auto le = [&](std::size_t at, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
        return v;
      };
      switch (b[0]) {
        case kExecOpStarted:
          s.started = true;
          s.pid = static_cast<std::uint32_t>(le(1, 4));
          break;
        case kExecOpOutput: {
          (b[1] == 1 ? s.out : s.err) += std::string(b.begin() + 2, b.end());
          if (ack)
            ctl_.send(kFrameExec, 0, id,
                      EncodeExecWindow(b[1], b[1] == 1 ? s.out.size() : s.err.size()));
          break;
        }
        case kExecOpWindow: s.stdinAcks.push_back(le(2, 8)); break;
        case kExecOpExit:
          s.exit = ExitRec{b[1], static_cast<std::int32_t>(le(2, 4)), b[6], b[7],
                           le(8, 8), le(16, 8), static_cast<std::uint32_t>(le(24, 4))};
          return s;
        case kExecOpKill:
          s.abort = {static_cast<std::uint16_t>(le(1, 2)), std::string(b.begin() + 3, b.end())};
          return s;
      }
    }
    return s;
  }

  void TearDown() override {
    if (c_) {
      c_->Close();
      // The client's end completes on its own thread; the stop drops it only once it has.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lk(m_->mu());
          if (c_->doneLocked()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    }
  }

  std::shared_ptr<Manager> m_;
  testsupport::Controller ctl_;
  ClientPtr c_;
  std::map<std::uint32_t, std::deque<Frame>> stash_;
};

}  // namespace mossgate::termhost
