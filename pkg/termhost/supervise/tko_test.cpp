// Browser takeover: the rules of an ask, the real "human-help" program against a served
// "attn.sock" with a fake phone and a fake desk, the phone's operations and the switch.
#include "pkg/termhost/supervise/tko.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <csignal>
#include <fstream>

#include "pkg/termhost/attn/switches.h"
#include "pkg/termhost/supervise/tko_test_support.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::TkoFixture;
using testing::runShell;
using testing::RunOut;

TEST(TkoRules, CleanRefusesRatherThanCuts) {
  struct Case {
    std::string in;
    std::size_t max;
    bool ok;
    std::string out;
  } cases[] = {
      {"  Sign in  ", 200, true, "Sign in"},
      {"", 200, true, ""},
      {std::string(200, 'a'), 200, true, std::string(200, 'a')},
      {std::string(201, 'a'), 200, false, ""},
      {" " + std::string(300, 'n') + " ", 300, true, std::string(300, 'n')},
      {"a\u200bb", 200, false, ""},       // zero-width space
      {"a\u202eb", 200, false, ""},       // bidirectional override
      {"a\xef\xbb\xbf" "b", 200, false, ""},  // byte-order mark
      {"a\x07" "b", 200, false, ""},
      {"a\xc2\x85" "b", 200, false, ""},  // U+0085
      {"bad \xff utf8", 200, false, ""},
      {"Anmeldung – Bank", 200, true, "Anmeldung – Bank"},
  };
  for (const auto& c : cases) {
    auto [out, ok] = tkoClean(c.in, c.max);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(TkoRules, URLDropsQueryAndFragmentAndRefusesTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string url, host;
  } cases[] = {
      {"https://Login.Example.com/a/b?token=1#frag", true, "https://login.example.com/a/b", "login.example.com"},
      {"http://example.com:8080/x?", true, "http://example.com:8080/x", "example.com"},
      {"  https://example.com  ", true, "https://example.com", "example.com"},
      {"", true, "", ""},
      {"https://user:pw@example.com/", false, "", ""},
      {"https://exämple.com/", false, "", ""},
      {"https://example.com/a b", false, "", ""},
      {"https://example.com/a\\b", false, "", ""},
      {"ftp://example.com/", false, "", ""},
      {"javascript:alert(1)", false, "", ""},
      {"https:///path", false, "", ""},
      {"https://example.com/" + std::string(2048, 'a'), false, "", ""},
  };
  for (const auto& c : cases) {
    TkoURL u = tkoURL(c.in);
    EXPECT_EQ(u.ok, c.ok) << c.in;
    if (u.ok) {
      EXPECT_EQ(u.url, c.url) << c.in;
      EXPECT_EQ(u.host, c.host) << c.in;
    }
  }
}

class TkoTest : public TkoFixture {};

// The owner's outcomes reach the real human-help program as its line and exit code; a
// start puts the window up on the desk and the end lifts it after the lock is released.
TEST_F(TkoTest, HumanHelpGetsThePhonesOutcome) {
  if (testsupport::hostProgram().empty()) GTEST_SKIP() << "the mossgate-host program is not built";
  start();
  struct Case {
    std::string op;
    std::string line;
    int code;
  } cases[] = {{"done", R"({"result":"done"})", 0}, {"cancel", R"({"result":"cancel"})", 2}};
  for (const auto& c : cases) {
    auto run = std::async(std::launch::async, [&] {
      return runShell(helpCmd("--reason captcha --window 'Sign in' --pid 4242 --url 'https://x.example/a?q=1' --note 'solve it'"));
    });
    auto card = cards([](const auto& v) { return v.size() == 1; });
    ASSERT_EQ(card.size(), 1u);
    const std::string id = card[0]["attn"];
    EXPECT_EQ(card[0]["sid"], 0xFFFFFF10u);
    EXPECT_EQ(card[0]["name"], "Browser");
    EXPECT_EQ(card[0]["tko"]["title"], "Sign in");
    EXPECT_EQ(card[0]["tko"]["url"], "https://x.example/a");
    EXPECT_EQ(card[0]["tko"]["host"], "x.example");
    EXPECT_EQ(card[0]["tko"]["pid"], 4242);
    EXPECT_EQ(card[0]["tko"]["desk"], true);

    Json r = op(id, "start");
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["active"], true);
    EXPECT_EQ(desk_->regionNow(), id);
    EXPECT_EQ(desk_->log().back(), "begin " + id + " 4242 Sign in");
    auto active = cardsNow([](const auto& v) { return v.size() == 1 && v[0]["tko"].value("active", false); });
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["tko"]["window"], "ok");
    EXPECT_EQ(active[0]["tko"]["front"], true);

    r = op(id, c.op);
    EXPECT_EQ(r["ok"], true) << r;
    RunOut out = run.get();
    EXPECT_EQ(out.out, c.line + "\n");
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(desk_->regionNow(), "");
    EXPECT_EQ(desk_->log().back(), "end " + id);
    cardsNow([](const auto& v) { return v.empty(); });
    EXPECT_TRUE(audited("event=attn_takeover_end id=" + id + " result=" + c.op + " client=phone"));
  }
}

TEST_F(TkoTest, HumanHelpTimesOutAndFindsNoDaemon) {
  if (testsupport::hostProgram().empty()) GTEST_SKIP() << "the mossgate-host program is not built";
  start([](AttnTkoConfig& c) { c.After = [](AttnDuration) { return AttnDuration(300ms); }; });
  RunOut out = runShell(helpCmd("--reason 2fa --timeout 30s"));
  EXPECT_EQ(out.out, "{\"result\":\"timeout\"}\n");
  EXPECT_EQ(out.code, 3);
  EXPECT_TRUE(audited("result=timeout"));

  // The token is there but no daemon serves the socket.
  stop();
  out = runShell(helpCmd("--reason captcha"));
  EXPECT_EQ(out.out, "{\"result\":\"unavailable\",\"err\":\"no_daemon\"}\n");
  EXPECT_EQ(out.code, 4);
}

// A termination signal ends the wait: the asker prints "gone" and the daemon's ask ends
// with its connection.
TEST_F(TkoTest, SignalEndsTheWait) {
  if (testsupport::hostProgram().empty()) GTEST_SKIP() << "the mossgate-host program is not built";
  start();
  const std::string pidFile = dir_ + "/help.pid";
  auto run = std::async(std::launch::async, [&] {
    return runShell(helpCmd("--reason login") + " & echo $! > '" + pidFile + "'; wait $!; echo rc=$?");
  });
  const std::string id = waitAskId();
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  RunOut out = run.get();
  EXPECT_EQ(out.out, "{\"result\":\"unavailable\",\"err\":\"gone\"}\nrc=4\n");
  cardsNow([](const auto& v) { return v.empty(); });
  EXPECT_TRUE(audited("event=attn_takeover_end id=" + id + " result=gone"));
}

// Switching the feature off through the real switch file answers a waiting asker "off"
// within the poll and the switch reader's cache age.
TEST_F(TkoTest, SwitchingOffAnswersOff) {
  if (testsupport::hostProgram().empty()) GTEST_SKIP() << "the mossgate-host program is not built";
  tmp_.str();
  ASSERT_TRUE(WriteAttnTkoSwitch(tmp_.str(), true));
  start([this](AttnTkoConfig& c) {
    c.Enabled = NewAttnTkoSwitch(tmp_.str());
    c.OffPoll = AttnDuration(0);  // the default second
  });
  auto run = std::async(std::launch::async, [&] { return runShell(helpCmd("--reason sso")); });
  waitAskId();
  auto raw = ask(TkoFixture::askLine({}));
  cards([](const auto& v) { return v.size() == 2; });
  ASSERT_TRUE(WriteAttnTkoSwitch(tmp_.str(), false));
  const auto t0 = std::chrono::steady_clock::now();
  RunOut out = run.get();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The socket's result word "off" is no outcome of the owner's: "unavailable".
  EXPECT_EQ(out.out, "{\"result\":\"unavailable\",\"err\":\"off\"}\n");
  EXPECT_EQ(out.code, 4);
  EXPECT_EQ(replyOf(raw), R"({"result":"off"})");
  EXPECT_LT(took, 5s);
}

TEST_F(TkoTest, AskLinesAreChecked) {
  start();
  struct Case {
    Json extra;
    std::string reply;
  } cases[] = {
      {{{"v", 2}}, R"({"err":"bad_request","ok":false})"},
      {{{"v", "1"}}, R"({"err":"bad_request","ok":false})"},
      {{{"pid", "12"}}, R"({"err":"bad_request","ok":false})"},
      {{{"reason", "phishing"}}, R"({"err":"bad_request","ok":false})"},
      {{{"pid", 1073741825}}, R"({"err":"bad_request","ok":false})"},
      {{{"timeout_s", 29}}, R"({"err":"bad_request","ok":false})"},
      {{{"timeout_s", 1801}}, R"({"err":"bad_request","ok":false})"},
      {{{"window", std::string(201, 'w')}}, R"({"err":"bad_request","ok":false})"},
      {{{"window", "a\u200bb"}}, R"({"err":"bad_request","ok":false})"},
      {{{"note", std::string(301, 'n')}}, R"({"err":"bad_request","ok":false})"},
      {{{"url", "https://u:p@example.com/"}}, R"({"err":"bad_request","ok":false})"},
      {{{"token", "ffffffffffffffffffffffffffffffff"}}, R"({"err":"not_permitted","ok":false})"},
      {{{"token", ""}}, R"({"err":"not_permitted","ok":false})"},
  };
  for (const auto& c : cases) {
    auto fd = ask(TkoFixture::askLine(c.extra));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(replyOf(fd), c.reply) << c.extra;
  }
  // Accepted at the bounds: 30 s and 1800 s, a 300-byte note; 0 gives 600 s.
  for (int t : {30, 1800, 0}) {
    auto fd = ask(TkoFixture::askLine({{"timeout_s", t}, {"note", std::string(300, 'n')}}));
    auto c = cards([](const auto& v) { return v.size() == 1; });
    ASSERT_EQ(c.size(), 1u);
    const std::int64_t len = c[0]["tko"]["until"].get<std::int64_t>() - c[0]["tko"]["since"].get<std::int64_t>();
    EXPECT_EQ(len, (t == 0 ? 600 : t) * 1000);
    fd.reset();  // the asker goes: the ask ends "gone"
    cards([](const auto& v) { return v.empty(); });
  }
  EXPECT_TRUE(audited("event=attn_takeover_refused reason=not_permitted"));
  EXPECT_TRUE(audited("result=gone"));

  on_ = false;
  auto fd = ask(TkoFixture::askLine({}));
  EXPECT_EQ(replyOf(fd), R"({"err":"off","ok":false})");
}

// Four open asks at most, ten accepted per 600 s, and an owner that can be reached.
TEST_F(TkoTest, SlotsRateAndReachability) {
  start();
  std::vector<base::OwnedFd> open;
  for (int i = 0; i < 4; ++i) open.push_back(ask(TkoFixture::askLine({})));
  auto c = cards([](const auto& v) { return v.size() == 4; });
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3]["sid"], 0xFFFFFF13u);
  EXPECT_EQ(replyOf(ask(TkoFixture::askLine({}))), R"({"err":"busy","ok":false})");
  open.clear();
  cards([](const auto& v) { return v.empty(); });
  // 4 accepted so far; 6 more fit the window.
  for (int i = 0; i < 6; ++i) {
    auto fd = ask(TkoFixture::askLine({}));
    cards([](const auto& v) { return v.size() == 1; });
    fd.reset();
    cards([](const auto& v) { return v.empty(); });
  }
  EXPECT_EQ(replyOf(ask(TkoFixture::askLine({}))), R"({"err":"rate","ok":false})");
  clock_.advance(601s);

  // Nobody to ask: refused, and not counted.
  ctl_.send(kFrameAttn, 0, 0, base::Bytes{0x02});
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(replyOf(ask(TkoFixture::askLine({}))), R"({"err":"unreachable","ok":false})");
  push_ = true;  // a push path reaches the owner
  auto fd = ask(TkoFixture::askLine({}));
  bool accepted = false;
  for (int i = 0; i < 500 && !accepted; ++i) {
    {
      std::lock_guard lk(m_->mu());
      accepted = tko_->slotsLocked()[0] != nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(accepted);
}

TEST_F(TkoTest, PhoneOperations) {
  start();
  auto a = ask(TkoFixture::askLine({{"window", "Bank"}}));
  const std::string first = waitAskId();
  auto b = ask(TkoFixture::askLine({}));
  std::string second;
  for (const auto& c : cards([](const auto& v) { return v.size() == 2; }))
    if (c["attn"] != first) second = c["attn"];
  ASSERT_FALSE(second.empty());

  EXPECT_EQ(op(first, "start")["ok"], true);
  // Another ask may not start while this one runs; the running one may start again.
  Json r = op(second, "start");
  EXPECT_EQ(r["err"], "busy");
  EXPECT_EQ(op(first, "start")["ok"], true);
  // Stop lifts the region but keeps the card and the asker.
  r = op(first, "stop");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["desk"], true);
  EXPECT_EQ(desk_->regionNow(), "");
  EXPECT_TRUE(audited("event=attn_takeover_stop id=" + first));
  EXPECT_EQ(op(second, "start")["ok"], true);
  EXPECT_EQ(op(second, "stop")["ok"], true);

  // Begin failures travel in the reply.
  desk_->beginErr = std::string(kErrTkoNoWindow);
  r = op(first, "start");
  EXPECT_EQ(r["err"], "no_window");
  EXPECT_EQ(r["desk"], true);
  desk_->beginErr = "no_desk";
  r = op(first, "start");
  EXPECT_EQ(r["err"], "no_desk");
  EXPECT_FALSE(r.contains("desk"));
  desk_->beginErr.clear();
  haveDesk_ = false;
  EXPECT_EQ(op(first, "start")["err"], "no_desk");
  haveDesk_ = true;

  // Bad requests and unknown ids.
  EXPECT_EQ(op("nope", "start")["err"], "gone");
  EXPECT_EQ(op(first, "fly")["err"], "bad_request");
  r = op(first, "start", "0011");
  EXPECT_EQ(r["err"], "bad_request");
  EXPECT_EQ(r["req"], "0011");
  r = rawOp(R"({"v":1,"req":"00112233aabbccdd","attn":")" + std::string(600, 'x') + R"(","op":"start"})");
  EXPECT_EQ(r["err"], "bad_request");
  EXPECT_EQ(r["req"], "");
  r = op(first, "start", "00112233aabbccdd", 5);
  ASSERT_TRUE(r.contains("error_frame"));
  EXPECT_TRUE(r["error_frame"].get<std::string>().ends_with("attn"));

  // A client without owner control is refused and audited.
  Actor guest;
  guest.Kind = std::string(kActorWallet);
  guest.Wallet = "0x00000000000000000000000000000000000000b2";
  testsupport::Controller other;
  auto oc = Client::NewClientAs(m_, "other", other.sendFn(), guest);
  ASSERT_TRUE(oc);
  other.bind([c = *oc](const Frame& f) -> std::string {
    auto res = c->HandleFrame(f);
    return res ? std::string() : res.error();
  });
  const std::string body = base::marshalJSON(Json{{"v", 1}, {"req", "00112233aabbccdd"}, {"attn", first}, {"op", "done"}});
  base::Bytes p{kAttnOpTko};
  p.insert(p.end(), body.begin(), body.end());
  other.send(kFrameAttn, 0, 0, p);
  auto f = other.waitFrame([](const Frame& f) { return f.Type == kFrameAttn && f.Payload[0] == kAttnMarkTko; }, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(base::asText(base::ByteView(f->Payload).subspan(1)),
            R"({"v":1,"req":"00112233aabbccdd","ok":false,"err":"not_permitted"})");
  (*oc)->Close();

  // The asker closing while its takeover runs lifts the region and ends the ask.
  EXPECT_EQ(op(first, "start")["ok"], true);
  a.reset();
  cardsNow([](const auto& v) { return v.size() == 1; });
  // The card goes first; the desk is told right after, outside the manager's lock.
  for (int i = 0; i < 1000 && desk_->log().back() != "end " + first; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(desk_->regionNow(), "");
  EXPECT_EQ(desk_->log().back(), "end " + first);
  EXPECT_EQ(op(first, "done")["err"], "gone");
}

// Takeover is announced while it is switched on and a desktop can show the window.
TEST_F(TkoTest, CapabilitiesFollowTheSwitchAndTheDesk) {
  start();
  auto caps = [&] {
    std::lock_guard lk(m_->mu());
    return f_->capsLocked(*m_, "");
  };
  EXPECT_NE(caps().find(";attntko=1;attntkowin=1"), std::string::npos) << caps();
  haveDesk_ = false;
  EXPECT_EQ(caps().find("attntko"), std::string::npos) << "no desktop attached";
  haveDesk_ = true;
  EXPECT_NE(caps().find(";attntko=1;attntkowin=1"), std::string::npos) << caps();
  on_ = false;
  EXPECT_EQ(caps().find("attntko"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::termhost
