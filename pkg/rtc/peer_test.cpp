// The WebRTC layer against werift (npm), the controller side's stack: a page's offer is
// answered, "mg-file" opens, messages pass both ways, the low-water callback and a remote
// close reach the host. The peer tests run inside a private network namespace
// (test/netns_run.sh), since the host never gathers on loopback addresses.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/rtc/engine.h"
#include "pkg/rtc/peer.h"
#include "test/support/netns.h"
#include "test/support/node_peer.h"
#include "test/support/wait.h"

namespace mossgate::rtc {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

std::shared_ptr<Engine> engine() {
  static std::shared_ptr<Engine> e = [] {
    auto r = Engine::Start();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : nullptr;
  }();
  return e;
}

int countDir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// A data-channel offer as a browser writes it, without candidates.
const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qm9v\r\n"
    "a=ice-pwd:c2VjcmV0c2VjcmV0c2VjcmV0\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:7C:00\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(RtcEngine, PostsRunInOrderAndCallbacksComeFromTheDispatcher) {
  auto e = engine();
  ASSERT_TRUE(e);
  std::mutex mu;
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    e->post([&, i] {
      EXPECT_TRUE(e->onRtcThread());
      std::lock_guard lk(mu);
      seen.push_back(i);
    });
  }
  ASSERT_TRUE(e->call([] {}, 5s));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  }
  std::atomic<bool> onDisp{false};
  e->dispatch([&] { onDisp = e->onDispatcher() && !e->onRtcThread(); });
  EXPECT_TRUE(eventually([&] { return onDisp.load(); }, 5s));
  e->Warm();
  EXPECT_TRUE(e->WaitWarm(20s));
}

TEST(RtcEngine, StopsRightAfterStartAndLeavesNoThreads) {
  ASSERT_TRUE(engine());  // the shared engine's threads are counted as the baseline
  const int threads = countDir("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    auto e = Engine::Start();
    ASSERT_TRUE(e) << e.error();
    if (i % 2) (*e)->post([] {});
  }
  EXPECT_TRUE(eventually([&] { return countDir("/proc/self/task") <= threads; }, 10s))
      << countDir("/proc/self/task") << " threads, " << threads << " before";
}

TEST(RtcPeer, AnswerCarriesTheMessageSizeAndNoCandidatesWithoutAddresses) {
  auto e = engine();
  ASSERT_TRUE(e);
  PeerConfig cfg;
  cfg.LocalAddresses = std::vector<std::string>{};
  auto pc = PeerConnection::New(e, cfg);
  ASSERT_TRUE(pc) << pc.error();
  ASSERT_TRUE((*pc)->setRemoteDescription("offer", kOffer));
  auto ans = (*pc)->createAnswer();
  ASSERT_TRUE(ans) << ans.error();
  EXPECT_NE(ans->find("a=max-message-size:262144"), std::string::npos) << *ans;
  ASSERT_TRUE((*pc)->setLocalDescription("answer", *ans));
  EXPECT_TRUE((*pc)->waitGatheringComplete(5s));
  auto local = (*pc)->localDescription();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->find("a=candidate:"), std::string::npos) << *local;
  EXPECT_NE(local->find("a=max-message-size:262144"), std::string::npos);
  // A refused description is an error, not a crash.
  EXPECT_FALSE((*pc)->setRemoteDescription("offer", "not sdp"));
  EXPECT_FALSE((*pc)->setRemoteDescription("pranswer", kOffer));
}

TEST(RtcPeer, CloseIsIdempotentAndReportsClosedOnce) {
  auto e = engine();
  ASSERT_TRUE(e);
  PeerConfig cfg;
  cfg.LocalAddresses = std::vector<std::string>{};
  auto pc = PeerConnection::New(e, cfg);
  ASSERT_TRUE(pc);
  std::atomic<int> closed{0};
  (*pc)->onStateChange([&](PeerState s) {
    if (s == PeerState::kClosed) ++closed;
  });
  auto dc = (*pc)->createDataChannel("mine");
  ASSERT_TRUE(dc) << dc.error();
  std::atomic<int> dcClosed{0};
  (*dc)->onClose([&] { ++dcClosed; });
  (*pc)->close();
  (*pc)->close();
  ASSERT_TRUE((*pc)->waitClosed(10s));
  (*pc)->close();
  EXPECT_TRUE(eventually([&] { return closed.load() == 1 && dcClosed.load() == 1; }, 5s));
  EXPECT_FALSE((*dc)->sendText("late"));
  std::atomic<bool> done{false};
  e->dispatch([&] { done = true; });
  ASSERT_TRUE(eventually([&] { return done.load(); }, 5s));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(dcClosed.load(), 1);
}

TEST(RtcPeer, ManyPeersLeaveNoThreadsOrDescriptors) {
  auto e = engine();
  ASSERT_TRUE(e);
  e->Warm();
  ASSERT_TRUE(e->WaitWarm(20s));
  // Peers are made in batches and closed together, so the close delay (about 300 ms)
  // is paid once per batch.
  auto cycle = [&](int n) {
    constexpr int kBatch = 8;
    for (int made = 0; made < n; made += kBatch) {
      std::vector<std::shared_ptr<PeerConnection>> pcs;
      for (int i = 0; i < kBatch && made + i < n; ++i) {
        PeerConfig cfg;
        cfg.LocalAddresses = std::vector<std::string>{};
        auto pc = PeerConnection::New(e, cfg);
        ASSERT_TRUE(pc) << pc.error();
        ASSERT_TRUE((*pc)->setRemoteDescription("offer", kOffer));
        auto ans = (*pc)->createAnswer();
        ASSERT_TRUE(ans);
        ASSERT_TRUE((*pc)->setLocalDescription("answer", *ans));
        pcs.push_back(*pc);
      }
      for (auto& pc : pcs) pc->close();
      for (auto& pc : pcs) ASSERT_TRUE(pc->waitClosed(10s));
    }
  };
  cycle(8);
  const int threads = countDir("/proc/self/task");
  const int fds = countDir("/proc/self/fd");
  // Forty cycles show growth as well as more would: each peer that left a thread or a
  // descriptor behind would add at least one per cycle.
  cycle(40);
  EXPECT_TRUE(eventually([&] { return countDir("/proc/self/task") <= threads; }, 30s))
      << countDir("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return countDir("/proc/self/fd") <= fds; }, 10s))
      << countDir("/proc/self/fd") << " descriptors, " << fds << " before";
}

// ---- Against werift, in the namespace ----

TEST(RtcPeer, BrowserPeersAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(testsupport::runInNetns("*RtcPeerNs.*"), 0);
}

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> dc;
  std::string label;  // as the handler saw it on arrival
  std::vector<std::pair<std::string, bool>> msgs;
  int opens = 0, closes = 0, lows = 0;
  template <class P>
  bool wait(P p, std::chrono::milliseconds t = 15s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, p);
  }
};

// The page's stack: werift (file_page.js) or headless Chromium (chromium_peer.js).
class RtcPeerNs : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    MG_SKIP_UNLESS_NETNS();
    if (GetParam() == "chromium_peer.js" && !std::filesystem::exists("/usr/bin/chromium")) {
      if (std::getenv("CI")) FAIL() << "Chromium is not installed";
      GTEST_SKIP() << "Chromium is not installed";
    }
    auto p = testsupport::NodePeer::start(GetParam(), {"--serve"});
    ASSERT_TRUE(p) << p.error();
    page_ = std::move(*p);
  }
  base::Json call(base::Json req) {
    auto j = testsupport::controllerCall(*page_, req, 30s);
    if (!j) ADD_FAILURE() << j.error();
    return j ? *j : base::Json::object();
  }
  // The page offers, the host answers; the host's channel once open.
  std::shared_ptr<PeerConnection> connect(Seen& s) {
    const std::string offer = call({{"op", "offer"}}).value("sdp", "");
    PeerConfig cfg;
    cfg.LocalAddresses = std::vector<std::string>{"198.18.0.1"};
    auto pc = PeerConnection::New(engine(), cfg);
    if (!pc) {
      ADD_FAILURE() << pc.error();
      return nullptr;
    }
    (*pc)->onDataChannel([&s](std::shared_ptr<DataChannel> dc) {
      // Callers decide on the label at once, as the file channel does.
      const std::string label = dc->label();
      dc->onOpen([&s] {
        std::lock_guard lk(s.mu);
        ++s.opens;
        s.cv.notify_all();
      });
      dc->onMessage([&s](base::Bytes b, bool bin) {
        std::lock_guard lk(s.mu);
        s.msgs.emplace_back(std::string(b.begin(), b.end()), bin);
        s.cv.notify_all();
      });
      dc->onBufferedAmountLow([&s] {
        std::lock_guard lk(s.mu);
        ++s.lows;
        s.cv.notify_all();
      });
      dc->onClose([&s] {
        std::lock_guard lk(s.mu);
        ++s.closes;
        s.cv.notify_all();
      });
      std::lock_guard lk(s.mu);
      s.dc = dc;
      s.label = label;
      s.cv.notify_all();
    });
    EXPECT_TRUE((*pc)->setRemoteDescription("offer", offer));
    auto ans = (*pc)->createAnswer();
    EXPECT_TRUE(ans);
    if (!ans) return nullptr;
    EXPECT_TRUE((*pc)->setLocalDescription("answer", *ans));
    EXPECT_TRUE((*pc)->waitGatheringComplete(5s));
    auto local = (*pc)->localDescription();
    EXPECT_TRUE(local);
    EXPECT_NE(local->find("198.18.0.1"), std::string::npos) << *local;
    EXPECT_EQ(local->find("127.0.0.1 "), std::string::npos) << *local;
    call({{"op", "answer"}, {"sdp", *local}});
    call({{"op", "waitOpen"}});
    EXPECT_TRUE(s.wait([&] { return s.dc && s.opens == 1; }));
    return *pc;
  }
  std::unique_ptr<testsupport::NodePeer> page_;
};

TEST_P(RtcPeerNs, MessagesPassBothWaysAndTheLowCallbackFires) {
  Seen s;
  auto pc = connect(s);
  ASSERT_TRUE(pc);
  EXPECT_EQ(s.label, "mg-file");
  EXPECT_EQ(s.dc->label(), "mg-file");
  call({{"op", "send"}, {"text", "hello host"}});
  call({{"op", "send"}, {"b64", base::encodeBase64(std::string("\x00\x01\xff", 3), base::Base64::Std)}});
  ASSERT_TRUE(s.wait([&] { return s.msgs.size() == 2; }));
  EXPECT_EQ(s.msgs[0], std::make_pair(std::string("hello host"), false));
  EXPECT_EQ(s.msgs[1], std::make_pair(std::string("\x00\x01\xff", 3), true));

  ASSERT_TRUE(s.dc->sendText("hello page"));
  EXPECT_EQ(call({{"op", "recv"}}).value("text", ""), "hello page");
  ASSERT_TRUE(s.dc->sendBinary(base::Bytes{9, 8, 7}));
  EXPECT_EQ(call({{"op", "recv"}}).value("b64", ""), base::encodeBase64(std::string("\x09\x08\x07"), base::Base64::Std));

  // 1 MiB queued at once: the buffer fills past 256 KiB and drains back below it.
  s.dc->setBufferedAmountLowThreshold(262144);
  base::Bytes chunk(65536, 0x5a);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.dc->sendBinary(chunk));
  call({{"op", "recvBytes"}, {"count", 16 * 65536 + 3}, {"timeoutMs", 60000}});
  EXPECT_TRUE(s.wait([&] { return s.lows >= 1; }, 20s));
  pc->close();
  EXPECT_TRUE(pc->waitClosed(10s));
}

TEST_P(RtcPeerNs, RemoteCloseIsSeenWithinFiveSeconds) {
  Seen s;
  auto pc = connect(s);
  ASSERT_TRUE(pc);
  const auto t0 = std::chrono::steady_clock::now();
  call({{"op", "close"}});
  EXPECT_TRUE(s.wait([&] { return s.closes == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pc->close();
  EXPECT_TRUE(pc->waitClosed(10s));
  EXPECT_EQ(s.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, RtcPeerNs, ::testing::Values("file_page.js", "chromium_peer.js"),
                         [](const auto& info) { return info.param == "file_page.js" ? "Werift" : "Chromium"; });

}  // namespace
}  // namespace mossgate::rtc
