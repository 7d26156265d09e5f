// Takeover hints in a manager with the attention feature, its external sessions and the
// takeover: browser-tool results sent by the real hook command over a served
// "attn.sock", the phone adopting and dismissing hints, the cool-down, the rates, agent
// messages after a browser tool, screen hints and the tick.
#include "pkg/termhost/supervise/tkohint.h"

#include <gtest/gtest.h>

#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/supervise/tko_test_support.h"
#include "pkg/termhost/supervise/tkohint_page.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The text a Playwright browser tool returns after navigating.
std::string playwrightPage(const std::string& url, const std::string& title) {
  return "### Ran Playwright code\n```js\nawait page.goto('" + url +
         "');\n```\n\n### Page state\n- Page URL: " + url + "\n- Page Title: " + title +
         "\n- Page Snapshot:\n```yaml\n- generic [ref=e2]:\n  - heading \"" + title +
         "\" [level=1] [ref=e3]\n```\n";
}

// A PostToolUse payload of Claude Code for a Playwright navigation.
Json toolPayload(const std::string& session, const std::string& url, const std::string& title) {
  return Json{{"hook_event_name", "PostToolUse"},
              {"session_id", session},
              {"cwd", "/home/dev/shop-bot"},
              {"tool_name", "mcp__playwright__browser_navigate"},
              {"tool_input", Json{{"url", url}}},
              {"tool_response", Json::array({Json{{"type", "text"}, {"text", playwrightPage(url, title)}}})}};
}

constexpr const char* kChallenge = "https://accounts.google.com/v3/signin/challenge/pwd?TL=secret";

class TkoHintTest : public testing::TkoFixture {
 protected:
  void startHints() {
    start(nullptr, [this](AttnCallouts& co) {
      AttnTkoHint::Config hc;
      hc.identOf = [this](const ProcessPtr&) -> std::optional<pcRef> {
        if (!ident_) return std::nullopt;
        return pcRef{4242, 7};
      };
      hint_ = std::make_shared<AttnTkoHint>(tko_, std::move(hc));
      AttnTkoHint::install(hint_, co);
    });
    hint_->bind(*f_);
  }

  // The real hook command of an agent outside the daemon's sessions.
  void runHook(const Json& payload) {
    HookOptions o;
    o.Agent = "claude";
    o.Dir = dir_;
    o.Browser = HookBrowserOf;  // as the hook command's entry sets it
    o.Args = {base::marshalJSON(payload)};
    o.Env = [](std::string_view k) -> std::string { return k == "PWD" ? "/home/dev" : ""; };
    o.Ppid = [] { return 1; };
    o.TTY = [] { return std::unique_ptr<TTYProbe>(); };
    o.AgentPid = [] { return 0; };
    o.Alive = [] { return true; };
    o.Now = [this] { return clock_.now(); };
    RunHook([](std::string_view) {}, std::move(o));
  }

  // An event of an external session applied as the socket would.
  void event(const std::string& key, const std::string& name, const std::string& tool,
             const std::string& msg, std::optional<HookBrowser> b = std::nullopt) {
    HookEvent ev;
    ev.Token = testing::kTkoToken;
    ev.Agent = "claude";
    ev.Event = name;
    ev.Tool = tool;
    ev.Msg = msg;
    ev.MsgLen = static_cast<std::int64_t>(msg.size());
    ev.Ext = true;
    ev.Key = key;
    ev.Label = key;
    ev.Browser = std::move(b);
    AttnHookResult r = f_->attnHookEvent(*m_, ev);
    EXPECT_EQ(r.reason, "") << name;
  }
  void browserEvent(const std::string& key, const std::string& url, const std::string& title = {}) {
    event(key, "PostToolUse", "mcp__playwright__browser_navigate", "",
          HookBrowser{.URL = url, .Title = title, .Marks = {}, .Short = true});
  }

  // The hint items of the next inbox for which pred holds.
  std::vector<Json> hints(const std::function<bool(const std::vector<Json>&)>& pred) {
    std::vector<Json> got;
    auto f = ctl_.waitFrame(
        [&](const Frame& f) {
          if (f.Type != kFrameAttn || f.Payload.empty() || f.Payload[0] != 0x81) return false;
          auto d = base::parseJSON(base::asText(base::ByteView(f.Payload).subspan(1)));
          if (!d) return false;
          std::vector<Json> now;
          for (const Json& it : (*d)["items"])
            if (it.value("kind", "") == "tkohint") now.push_back(it);
          if (!pred(now)) return false;
          got = now;
          return true;
        },
        20s);
    EXPECT_TRUE(f) << "no inbox with the expected hints";
    return got;
  }
  // The takeover ask cards (not the hint's) as the owner's inbox shows them now, polled
  // until pred holds.
  std::vector<Json> asksNow(const std::function<bool(const std::vector<Json>&)>& pred) {
    auto only = [](const std::vector<Json>& all) {
      std::vector<Json> v;
      for (const Json& c : all)
        if (c.value("kind", "") == "takeover") v.push_back(c);
      return v;
    };
    return only(cardsNow([&](const std::vector<Json>& all) { return pred(only(all)); }));
  }
  std::optional<tkoHint> current() {
    std::lock_guard lk(m_->mu());
    return hint_->currentLocked();
  }
  std::string currentID() {
    auto h = current();
    return h ? h->id : std::string();
  }
  int audits(std::string_view part) {
    int n = 0;
    for (const auto& l : auditLines()) n += l.find(part) != std::string::npos;
    return n;
  }
  void raise(std::uint64_t key, const std::string& host, base::SysTime now) {
    std::lock_guard lk(m_->mu());
    TkoHintFind f{"captcha", "https://" + host + "/", host, "", true};
    hint_->tkoHintRaise(*m_, f, key, "k" + std::to_string(key), "tool", now);
  }
  void tick() { f_->AttnTick(*m_); }

  std::shared_ptr<AttnTkoHint> hint_;
  std::atomic<bool> ident_{true};
};

// A browser tool's result at a sign-in challenge, sent by the real hook command, raises
// one hint; the same page again raises nothing new; adopting turns it into a takeover
// ask under the same id, which the phone then starts and finishes.
TEST_F(TkoHintTest, ToolResultRaisesOneHintThatTheOwnerAdopts) {
  startHints();
  runHook(toolPayload("s-1", kChallenge, "Sign in - Google Accounts"));
  auto items = hints([](const auto& v) { return v.size() == 1; });
  ASSERT_EQ(items.size(), 1u);
  const Json& it = items[0];
  const std::string id = it["attn"];
  EXPECT_EQ(it["sid"], 0xFFFFFF14u);
  EXPECT_EQ(it["name"], "Browser");
  EXPECT_EQ(it["state"], "waiting");
  EXPECT_EQ(it["src"], "heuristic");
  EXPECT_EQ(it["ext"], true);
  const Json& card = it["tko"];
  EXPECT_EQ(card["reason"], "2fa");
  EXPECT_EQ(card["title"], "Sign in - Google Accounts");
  EXPECT_EQ(card["url"], "https://accounts.google.com/v3/signin/challenge");  // never the full path
  EXPECT_EQ(card["host"], "accounts.google.com");
  EXPECT_EQ(card["desk"], true);
  EXPECT_EQ(card["hint"], true);
  EXPECT_EQ(card["from"], "shop-bot");
  EXPECT_EQ(card["until"].get<std::int64_t>() - card["since"].get<std::int64_t>(), 600000);
  EXPECT_EQ(audits("event=attn_takeover_hint id=" + id + " reason=2fa by=tool"), 1);

  runHook(toolPayload("s-1", kChallenge, "Sign in - Google Accounts"));
  EXPECT_EQ(currentID(), id);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 1);

  Json r = op(id, "adopt");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["desk"], true);
  auto asks = asksNow([](const auto& v) { return v.size() == 1; });
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["attn"], id);
  EXPECT_EQ(asks[0]["tko"]["title"], "Sign in - Google Accounts");
  EXPECT_EQ(asks[0]["tko"]["reason"], "2fa");
  EXPECT_FALSE(asks[0]["tko"].contains("hint"));
  EXPECT_FALSE(current());
  EXPECT_TRUE(audited("event=attn_takeover_adopt id=" + id + " reason=2fa client=phone"));
  {
    std::lock_guard lk(m_->mu());
    ASSERT_TRUE(tko_->findLocked(id));
    EXPECT_TRUE(tko_->findLocked(id)->adopted);
  }

  r = op(id, "start");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(desk_->log().back(), "begin " + id + " 0 Sign in - Google Accounts");
  EXPECT_EQ(op(id, "done")["ok"], true);
  asksNow([](const auto& v) { return v.empty(); });
  EXPECT_EQ(desk_->regionNow(), "");
  // The adopted page stays silent in the cool-down.
  runHook(toolPayload("s-1", kChallenge, "Sign in - Google Accounts"));
  EXPECT_FALSE(current());
}

// Dismissing cools the signature down for 30 minutes; the same page in another session
// is another signature; expiry leaves no cool-down.
TEST_F(TkoHintTest, DismissCoolsDownExpiryDoesNot) {
  startHints();
  browserEvent("k1", "https://github.com/login?return_to=x", "Sign in to GitHub");
  const std::string first = currentID();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(op(first, "adop")["err"], "bad_request");
  EXPECT_EQ(op(first, "start")["err"], "bad_request");
  Json r = op(first, "cancel");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(audited("event=attn_takeover_hint_dismiss id=" + first + " client=phone"));
  EXPECT_FALSE(current());
  EXPECT_EQ(op(first, "adopt")["err"], "gone");

  browserEvent("k1", "https://github.com/login", "Sign in to GitHub");
  EXPECT_FALSE(current());
  browserEvent("k2", "https://github.com/login", "Sign in to GitHub");
  const std::string second = currentID();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // The hint expires at its deadline without a cool-down.
  clock_.advance(600s);
  tick();
  EXPECT_FALSE(current());
  browserEvent("k2", "https://github.com/login", "Sign in to GitHub");
  EXPECT_TRUE(current());
  EXPECT_NE(currentID(), second);

  // k1's cool-down ends after 1800 s.
  clock_.advance(1150s);
  browserEvent("k1", "https://github.com/login", "Sign in to GitHub");
  EXPECT_EQ(audits("event=attn_takeover_hint "), 3);
  clock_.advance(60s);
  browserEvent("k1", "https://github.com/login", "Sign in to GitHub");
  EXPECT_EQ(audits("event=attn_takeover_hint "), 4);
  EXPECT_EQ(current()->from, "k1");
}

// At most 6 hints in 600 s, 3 from one session; the windows begin anew afterwards.
TEST_F(TkoHintTest, RateLimits) {
  startHints();
  const base::SysTime t0 = clock_.now();
  for (int i = 0; i < 4; ++i) raise(1, "h" + std::to_string(i) + ".hcaptcha.com", t0);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 3);  // the fourth of one session dropped
  for (int i = 0; i < 3; ++i) raise(2, "g" + std::to_string(i) + ".hcaptcha.com", t0 + 10s);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 6);
  raise(3, "f.hcaptcha.com", t0 + 599s);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 6);  // the seventh dropped
  raise(3, "f.hcaptcha.com", t0 + 601s);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 7);
  raise(1, "x.hcaptcha.com", t0 + 601s);
  EXPECT_EQ(audits("event=attn_takeover_hint "), 8);
}

// Adopting needs a free ask slot; an open ask for the same page keeps the hint silent;
// an adopted ask without a title cannot start and times out with its deadline; switching
// takeover off clears the hint and ends adopted asks at the next tick.
TEST_F(TkoHintTest, AdoptionSlotsDeadlinesAndTheSwitch) {
  startHints();
  std::vector<base::OwnedFd> open;
  for (int i = 0; i < 4; ++i)
    open.push_back(ask(TkoFixture::askLine({{"window", "Bank"}, {"url", "https://bank.example/x"}})));
  cards([](const auto& v) { return v.size() == 4; });
  // The same reason, host and title as an open ask: no hint.
  browserEvent("k1", "https://bank.example/y", "BANK");
  event("k1", "Stop", "", "");
  {
    std::lock_guard lk(m_->mu());
    TkoHintFind f{"captcha", "https://bank.example/", "bank.example", "bank", true};
    hint_->tkoHintRaise(*m_, f, 9, "k9", "tool", clock_.now());
  }
  EXPECT_FALSE(current());

  browserEvent("k1", "https://acme.okta.com/app/sso");
  const std::string id = currentID();
  ASSERT_FALSE(id.empty());
  Json r = op(id, "adopt");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "busy");
  EXPECT_EQ(currentID(), id);  // the hint stays
  open.pop_back();
  asksNow([](const auto& v) { return v.size() == 3; });
  EXPECT_EQ(op(id, "adopt")["ok"], true);
  auto asks = asksNow([](const auto& v) { return v.size() == 4; });
  EXPECT_EQ(std::count_if(asks.begin(), asks.end(), [&](const Json& c) { return c["attn"] == id; }), 1);
  r = op(id, "start");
  EXPECT_EQ(r["err"], "no_window");
  EXPECT_EQ(r["desk"], true);

  clock_.advance(599s);
  tick();
  EXPECT_FALSE(audited("event=attn_takeover_end id=" + id));
  clock_.advance(1s);
  tick();
  EXPECT_TRUE(audited("event=attn_takeover_end id=" + id + " result=timeout"));
  asksNow([](const auto& v) { return v.size() == 3; });

  // Off: the current hint goes, adopted asks end "off".
  open.clear();
  asksNow([](const auto& v) { return v.empty(); });
  browserEvent("k2", "https://login.salesforce.com/", "Login");
  const std::string a2 = currentID();
  EXPECT_EQ(op(a2, "adopt")["ok"], true);
  browserEvent("k3", "https://login.live.com/", "Sign in");
  ASSERT_TRUE(current());
  on_ = false;
  tick();
  EXPECT_FALSE(current());
  EXPECT_TRUE(audited("event=attn_takeover_end id=" + a2 + " result=off"));
  // Off: hook events raise nothing.
  browserEvent("k4", "https://login.live.com/", "Sign in");
  EXPECT_FALSE(current());
}

// An agent's message within 600 s of a browser tool is judged: a help phrase near the
// pattern, or a login request anywhere.
TEST_F(TkoHintTest, AgentMessagesAfterABrowserTool) {
  startHints();
  event("k1", "Stop", "", "The page shows a captcha. Please solve it.");
  EXPECT_FALSE(current());  // no browser tool yet
  event("k1", "PostToolUse", "mcp__playwright__browser_click", "");  // no page facts
  EXPECT_FALSE(current());
  event("k1", "Stop", "", "Done clicking.\nThe page shows a captcha.");
  EXPECT_FALSE(current());  // no help phrase near it
  event("k1", "Stop", "", "Done clicking.\nThe page shows a captcha. Please solve it.");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->reason, "captcha");
  EXPECT_TRUE(audited("reason=captcha by=agent"));
  EXPECT_EQ(op(currentID(), "done")["ok"], true);

  event("k1", "Stop", "", "Could you sign in manually?");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->reason, "login");
  EXPECT_EQ(op(currentID(), "done")["ok"], true);

  // A sign-in address in the message is judged before the phrases.
  event("k1", "Stop", "", "I'm stuck on the SSO page https://acme.okta.com/app/x");
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->reason, "sso");
  EXPECT_EQ(current()->url, "https://acme.okta.com/");
  EXPECT_EQ(op(currentID(), "done")["ok"], true);

  clock_.advance(601s);
  event("k1", "Stop", "", "Could you log in manually?");
  EXPECT_FALSE(current());
}

// Screen hints: a quiet screen with a browser tool and a finding, raised only while an
// agent holds the terminal's foreground, once per screen until it shows nothing.
TEST_F(TkoHintTest, ScreenHintsNeedAnIdentifiedAgent) {
  startHints();
  SessionPtr s;
  {
    std::lock_guard lk(m_->mu());
    auto p = std::make_shared<testing::QuietProc>();
    auto made = m_->spawnIn("web", 0, 80, 24, [p](const std::vector<std::string>&) -> SpawnResult { return p; });
    ASSERT_TRUE(made) << made.error();
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    owner.Wallet = testing::kTkoOwner;
    m_->addSessionLocked(*made, owner);
    s = *made;
  }
  const std::string captcha =
      "\u23fa playwright - Navigate to a URL (MCP)\r\n"
      "  The site shows a captcha; please solve it on your phone.\r\n";
  auto screen = [&](const std::string& tail, AttnDuration quiet = 10s, bool activity = true) {
    std::lock_guard lk(m_->mu());
    attnSess* a = f_->stateLocked(*s);
    ASSERT_TRUE(a);
    a->tail = tail;
    a->activity = activity;
    hint_->tkoHintScreen(*m_, *s, *a, clock_.now(), quiet);
  };
  auto sig = [&] {
    std::lock_guard lk(m_->mu());
    return f_->stateLocked(*s)->y.hintSig;
  };

  screen(captcha, 1s);                  // not quiet long enough
  screen(captcha, 10s, false);          // no new output
  screen("$ make\r\ncaptcha, please solve\r\n");  // no browser tool on the screen
  ident_ = false;
  screen(captcha);                      // no agent in the foreground
  EXPECT_FALSE(current());
  EXPECT_EQ(sig(), "");

  ident_ = true;
  screen(captcha);
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->from, "web");
  EXPECT_EQ(current()->reason, "captcha");
  EXPECT_TRUE(audited("reason=captcha by=screen"));
  EXPECT_EQ(sig(), std::string("captcha\0", 8));

  // Expired without a cool-down, the same screen is still not hinted again...
  clock_.advance(600s);
  tick();
  EXPECT_FALSE(current());
  screen(captcha);
  EXPECT_FALSE(current());
  // ...until it showed nothing hint-worthy in between.
  screen("\u23fa playwright - page loaded\r\n");
  EXPECT_EQ(sig(), "");
  screen(captcha);
  EXPECT_TRUE(current());
  EXPECT_EQ(audits("by=screen"), 2);

  on_ = false;
  tick();
  screen("\u23fa playwright\r\nplease solve the hCaptcha\r\n");
  EXPECT_FALSE(current());
}

}  // namespace
}  // namespace mossgate::termhost
