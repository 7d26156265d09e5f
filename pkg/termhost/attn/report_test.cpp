#include "pkg/termhost/attn/report.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct Sent {
  std::string sealed;
  bool alert = false;
  bool live = false;
  std::optional<AttnLiveCounts> counts;
};

class FakeSink final : public attnSink {
 public:
  bool AttnAllowed() override { return allowed; }
  std::expected<void, std::string> ReportAttn(const base::ContextPtr&, std::string_view s, bool alert) override {
    if (fail) return std::unexpected(std::string("down"));
    sent.push_back({std::string(s), alert, false, std::nullopt});
    return {};
  }
  bool HasLive() override { return true; }
  bool CountsWanted() override { return wanted; }
  std::expected<void, std::string> ReportAttnLive(const base::ContextPtr&, std::string_view s, bool alert,
                                                  std::optional<AttnLiveCounts> c) override {
    if (fail) return std::unexpected(std::string("down"));
    sent.push_back({std::string(s), alert, true, c});
    return {};
  }
  bool allowed = true, fail = false, wanted = false;
  std::vector<Sent> sent;
};

// Seals as readable text, so the test sees what went out.
class FakeSealer final : public attnSealer {
 public:
  std::expected<AttnSealed, std::string> Seal(const std::string& dev, const std::vector<AttnReportItem>& items,
                                              std::int64_t ms) override {
    ++calls;
    if (fail) return std::unexpected(std::string("no key"));
    return AttnSealed{dev + ":" + std::to_string(ms) + ":" + base::marshalJSON(Json(items)), ++seq};
  }
  std::expected<AttnSealed, std::string> SealLocalOff(const std::string& dev, std::int64_t ms) override {
    ++calls;
    if (fail) return std::unexpected(std::string("no key"));
    return AttnSealed{dev + ":" + std::to_string(ms) + ":off", ++seq};
  }
  int calls = 0;
  bool fail = false;
  std::uint64_t seq = 0;
};

Json item(std::string attn, std::string state, std::string src = "hook", bool watched = false) {
  Json o = Json::object();
  o["attn"] = attn;
  o["state"] = state;
  o["src"] = src;
  if (watched) o["watched"] = true;
  return o;
}

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    local_->apply(AttnSettings{.Mode = "on"});
    AttnReporterConfig c;
    c.Sink = sink_;
    c.Seal = sealer_;
    c.Device = "dev";
    c.Snapshot = [this] { return items_; };
    c.Local = local_;
    c.ShareCounts = [this] { return share_; };
    rep_ = std::make_unique<attnReporter>(std::move(c));
  }
  std::chrono::nanoseconds pass() { return rep_->once(base::Context::background(), now_); }

  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
  std::shared_ptr<FakeSealer> sealer_ = std::make_shared<FakeSealer>();
  std::shared_ptr<attnState> local_ = std::make_shared<attnState>();
  std::vector<AttnReportItem> items_;
  bool share_ = false;
  base::SysTime now_ = base::SysTime{} + 1700000000s;
  std::unique_ptr<attnReporter> rep_;
};

TEST_F(Reporter, UnchangedListsWaitForTheHeartbeatAndEmptyOnesAreSentOnce) {
  EXPECT_EQ(pass(), 0ns);
  ASSERT_EQ(sink_->sent.size(), 1u);
  EXPECT_EQ(sink_->sent[0].sealed, "dev:1700000000000:[]");
  now_ += 400s;
  EXPECT_EQ(pass(), 0ns);
  EXPECT_EQ(sink_->sent.size(), 1u) << "an unchanged empty list is not sent again";

  items_ = {item("", "working")};
  EXPECT_EQ(pass(), 0ns);
  ASSERT_EQ(sink_->sent.size(), 2u);
  now_ += 299s;
  pass();
  EXPECT_EQ(sink_->sent.size(), 2u);
  now_ += 1s;
  pass();
  EXPECT_EQ(sink_->sent.size(), 3u) << "a non-empty list again after one heartbeat";
  EXPECT_EQ(sealer_->calls, 3);
}

TEST_F(Reporter, MinGapBetweenPasses) {
  pass();
  items_ = {item("a", "working")};
  now_ += 1s;
  EXPECT_EQ(pass(), 1500ms);
  EXPECT_EQ(sink_->sent.size(), 1u);
  now_ += 1500ms;
  EXPECT_EQ(pass(), 0ns);
  EXPECT_EQ(sink_->sent.size(), 2u);
}

TEST_F(Reporter, AlertOnceForANewItemThatNeedsTheOwner) {
  items_ = {item("a1", "waiting")};
  pass();
  ASSERT_EQ(sink_->sent.size(), 1u);
  EXPECT_TRUE(sink_->sent[0].alert);
  items_.push_back(item("", "working"));
  now_ += 3s;
  pass();
  ASSERT_EQ(sink_->sent.size(), 2u);
  EXPECT_FALSE(sink_->sent[1].alert) << "the same attention id alerts once";

  // Watched items, other sources and other states never alert.
  for (const Json& it : {item("w", "waiting", "hook", true), item("o", "waiting", "screen"),
                         item("s", "working", "host")}) {
    SCOPED_TRACE(it.dump());
    items_ = {it};
    now_ += 3s;
    pass();
    EXPECT_FALSE(sink_->sent.back().alert);
  }
  items_ = {item("h", "done", "host")};
  now_ += 3s;
  pass();
  EXPECT_TRUE(sink_->sent.back().alert);
}

TEST_F(Reporter, FailuresRetryAndKeepTheAlert) {
  items_ = {item("a1", "error")};
  sealer_->fail = true;
  EXPECT_EQ(pass(), 30s);
  sealer_->fail = false;
  sink_->fail = true;
  EXPECT_EQ(pass(), 30s);
  sink_->fail = false;
  now_ += 30s;
  EXPECT_EQ(pass(), 0ns);
  ASSERT_EQ(sink_->sent.size(), 1u);
  EXPECT_TRUE(sink_->sent[0].alert) << "the failed passes did not use up the alert";
}

TEST_F(Reporter, LocalOffIsSentAndRepeatedPerHeartbeat) {
  items_ = {item("a", "working")};
  pass();
  local_->apply(AttnSettings{.Mode = "off"});
  now_ += 3s;
  pass();
  ASSERT_EQ(sink_->sent.size(), 2u);
  EXPECT_EQ(sink_->sent[1].sealed, "dev:1700000003000:off");
  EXPECT_FALSE(sink_->sent[1].alert);
  now_ += 299s;
  pass();
  EXPECT_EQ(sink_->sent.size(), 2u);
  now_ += 1s;
  pass();
  EXPECT_EQ(sink_->sent.size(), 3u);
  // Back on: the list at once, even though it did not change.
  local_->apply(AttnSettings{.Mode = "on"});
  now_ += 3s;
  pass();
  ASSERT_EQ(sink_->sent.size(), 4u);
  EXPECT_NE(sink_->sent[3].sealed.find("working"), std::string::npos);
}

TEST_F(Reporter, NothingIsSealedWhileTheServiceRefusesReports) {
  items_ = {item("a", "working")};
  pass();
  sink_->allowed = false;
  now_ += 10s;
  EXPECT_EQ(pass(), 0ns);
  EXPECT_EQ(sealer_->calls, 1);
  sink_->allowed = true;
  now_ += 10s;
  pass();
  EXPECT_EQ(sink_->sent.size(), 2u) << "the unchanged list is sent once reports are accepted again";
}

TEST_F(Reporter, LiveCountsOnlyWhenSharedAndWanted) {
  items_ = {item("a", "waiting"), item("", "working"), item("", "done")};
  pass();
  EXPECT_FALSE(sink_->sent.back().live);
  share_ = true;
  items_.push_back(item("", "working"));
  now_ += 3s;
  pass();
  EXPECT_TRUE(sink_->sent.back().live);
  EXPECT_FALSE(sink_->sent.back().counts);
  sink_->wanted = true;
  items_.push_back(item("", "error"));
  now_ += 3s;
  pass();
  ASSERT_TRUE(sink_->sent.back().counts);
  EXPECT_EQ(*sink_->sent.back().counts, (AttnLiveCounts{2, 2, 1}));
  // Local-off reports never carry counts.
  local_->apply(AttnSettings{.Mode = "off"});
  now_ += 3s;
  pass();
  EXPECT_FALSE(sink_->sent.back().live);
}

TEST_F(Reporter, RunPassesOnWakeAndEndsWithTheContext) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread t([&] { rep_->run(ctx); });
  rep_->wake();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rep_->sent() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rep_->sent(), 1u);
  ctx->cancel();
  t.join();
}

}  // namespace
}  // namespace mossgate::termhost
