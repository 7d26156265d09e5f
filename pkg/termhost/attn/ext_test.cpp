#include "pkg/termhost/attn/ext.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/key.h"
#include "pkg/termhost/attn/runtime.h"
#include "pkg/termhost/attn/serve.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/attn/ext_test_support.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testing::AttnFakeClock;
using testing::QuietProc;

using testing::ExtTest;
constexpr std::string_view kTok = testing::kExtTok;
constexpr std::string_view kWallet = testing::kExtWallet;

std::string tmpDir() {
  char tmpl[] = "/tmp/mg_attnext_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}


TEST(AttnExtKeyTest, SameAgentAndKeyGiveOneEntryKey) {
  const std::string k = attnExtKey("claude", "sid:abc");
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, attnExtKey("claude", "sid:abc"));
  EXPECT_NE(k, attnExtKey("codex", "sid:abc"));
  EXPECT_NE(k, attnExtKey("claude", "sid:abd"));
  // The separator keeps agent and key apart.
  EXPECT_NE(attnExtKey("ab", "c"), attnExtKey("a", "bc"));
}

TEST(AttnExtLabelTest, Cleaning) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(60, 'a'), std::string(40, 'a')},
      {"alpha  //beta", "alpha_beta"},
      {"!!! ///", ""},
      {"  lead", "lead"},
      {"trail!!", "trail"},
      {"my.proj-2_x", "my.proj-2_x"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9_\u65e5\u672c"},
      {"e\u0301x", "e_x"},              // a combining mark is not kept
      {"a\u200bb", "a_b"},               // nor a zero-width space
      {"a\xff" "b", "a_b"},              // nor invalid UTF-8
      {"__a", "__a"},                    // "_" itself passes
  };
  for (const Case& c : cases) EXPECT_EQ(attnExtLabel(c.in), c.want) << c.in;
}

TEST(AttnOwnerCtlTest, FailsClosedWithoutKeySource) {
  Actor ownerTicket;
  ownerTicket.Kind = std::string(kActorWallet);
  ownerTicket.Wallet = std::string(kWallet);
  Actor code;
  code.Kind = std::string(kActorCli);
  code.Code = true;
  code.Wallet = std::string(kWallet);
  Actor cliKey;
  cliKey.Kind = std::string(kActorCli);
  cliKey.KeyID = "k1";
  cliKey.Wallet = std::string(kWallet);
  Actor guest;
  guest.Kind = std::string(kActorGuest);
  guest.Wallet = std::string(kWallet);

  auto keyOf = [](std::string wallet) {
    return [wallet]() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = wallet;
      return k;
    };
  };
  // With a key of the owner's wallet only the owner has it.
  EXPECT_TRUE(attnOwnerCtl(ownerTicket, keyOf(std::string(kWallet))));
  for (const Actor* a : {&code, &cliKey, &guest}) EXPECT_FALSE(attnOwnerCtl(*a, keyOf(std::string(kWallet))));
  EXPECT_FALSE(attnOwnerCtl(ownerTicket, keyOf("0x2222222222222222222222222222222222222222")));
  EXPECT_FALSE(attnOwnerCtl(ownerTicket, keyOf("")));
  EXPECT_FALSE(attnOwnerCtl(ownerTicket, [] { return std::optional<AttnKeyInfo>(); }));

  // "attn_key.json" unreadable: the store cannot be opened, so there is no key source,
  // and no client gets owner control.
  const std::string dir = tmpDir();
  ASSERT_TRUE(base::writeFileAtomic(base::joinPath(dir, kAttnKeyFile), "not json", 0600));
  ASSERT_FALSE(AttnKeys::Open(dir));
  std::function<std::optional<AttnKeyInfo>()> none;
  for (const Actor* a : {&ownerTicket, &code, &cliKey, &guest}) EXPECT_FALSE(attnOwnerCtl(*a, none));
  std::filesystem::remove_all(dir);
}

TEST_F(ExtTest, IntakeRefusals) {
  start();
  HookEvent e = ev("Notification", "k1");
  e.Token = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(hook(e).reason, "token");
  e.Token = std::string(kTok.substr(0, 31));
  EXPECT_EQ(hook(e).reason, "token");
  e = ev("Notification", "");
  EXPECT_EQ(hook(e).reason, "session");
  e = ev("Notification", std::string(513, 'k'));
  EXPECT_EQ(hook(e).reason, "session");
  EXPECT_EQ(hook(ev("Notification", std::string(512, 'k'))).reason, "");
  EXPECT_EQ(hook(ev("NoSuchEvent", "k1")).reason, "event");
  ext_->SetAttnHookToken(*m_, "");
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(hook(ev("Notification", "k1")).reason, "token");
  enabled_ = false;
  EXPECT_EQ(hook(ev("Notification", "k1")).reason, "off");
}

TEST_F(ExtTest, SameKeySameEntryAndIdsInTheirRange) {
  start();
  ASSERT_EQ(hook(ev("UserPromptSubmit", "sid:1")).reason, "");
  HookEvent e = ev("PreToolUse", "sid:1");
  e.Label = "proj  //one";
  ASSERT_EQ(hook(e).reason, "");
  ASSERT_EQ(hook(ev("UserPromptSubmit", "sid:1", "codex")).reason, "");
  ASSERT_EQ(count(), 2u);
  auto a = entry("claude", "sid:1");
  auto b = entry("codex", "sid:1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->sid, b->sid);
  EXPECT_EQ(a->sid, 0x52345678u);  // the seed's low 29 bits with bit 30
  EXPECT_EQ(b->sid, 0x52345679u);
  EXPECT_EQ(a->label, "proj_one");
  EXPECT_EQ(a->a.state, kAttnWorking);
  // Punctuation only keeps the label.
  e.Label = "///";
  ASSERT_EQ(hook(e).reason, "");
  EXPECT_EQ(entry("claude", "sid:1")->label, "proj_one");
}

TEST_F(ExtTest, BlocksOnlyWhileTheOwnerCanAnswer) {
  start();
  // No phone, no push path: answered at once; the item stays as a notice.
  auto r = hook(ev("PermissionRequest", "k"));
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(r.decide);
  EXPECT_FALSE(entry("claude", "k")->a.decide);

  // A phone shows the inbox: the request waits.
  auto phone = owner();
  view(phone, true, true);
  r = hook(ev("PermissionRequest", "k"));
  ASSERT_TRUE(r.decide);
  EXPECT_FALSE(r.decide->pending());
  // The phone hides the inbox and the terminal was used lately: released at the change.
  view(phone, true, false);
  ASSERT_TRUE(r.decide->pending());
  EXPECT_EQ(r.decide->tryTake(), "");
  EXPECT_FALSE(entry("claude", "k")->a.decide);

  // Reachable (subscribed, hidden) and the terminal idle for the idle time: it waits.
  HookEvent idle = ev("PermissionRequest", "k");
  idle.TTYIdleS = 120;
  r = hook(idle);
  ASSERT_TRUE(r.decide);
  EXPECT_TRUE(entry("claude", "k")->idleTTY);
  // Someone typed at it since (119 s idle is not enough): the next blocking event cannot wait.
  idle.TTYIdleS = 119;
  auto r2 = hook(idle);
  EXPECT_FALSE(r2.decide);
  // The phone goes away: the held one is released at the next change.
  phone->Close();
  locked([&] {
    f_->attnChangedLocked(*m_);
    return 0;
  });
  EXPECT_EQ(r.decide->tryTake(), "");

  // The push path alone with an idle terminal also lets it wait; not with a busy one.
  push_ = true;
  idle.TTYIdleS = 300;
  r = hook(idle);
  ASSERT_TRUE(r.decide);
  push_ = false;
  locked([&] {
    f_->attnChangedLocked(*m_);
    return 0;
  });
  EXPECT_EQ(r.decide->tryTake(), "");
}

TEST_F(ExtTest, PhoneWithoutOwnerControlIsNotLooking) {
  start();
  auto other = owner("0x2222222222222222222222222222222222222222");
  view(other, true, true);
  EXPECT_FALSE(hook(ev("PermissionRequest", "k")).decide);
  haveKey_ = false;  // no key: no one, the real owner included
  auto phone = owner();
  view(phone, true, true);
  EXPECT_FALSE(hook(ev("PermissionRequest", "k2")).decide);
}

TEST_F(ExtTest, NoRoomNoneShownNoneBlocks) {
  start(2);
  openOwn("a");
  openOwn("b");
  auto phone = owner();
  view(phone, true, true);
  auto r = hook(ev("PermissionRequest", "k"));
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(r.decide);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(locked([&] { return ext_->attnExtShown(*m_).empty(); }));
}

TEST_F(ExtTest, ShownOrderByRankThenId) {
  start(5);
  openOwn("own");  // room for 4 of the 5 entries
  auto phone = owner();
  ASSERT_EQ(hook(ev("PreToolUse", "w")).reason, "");  // working, lowest id
  ASSERT_EQ(hook(ev("Stop", "d")).reason, "");        // open item
  view(phone, true, true);
  auto r = hook(ev("PermissionRequest", "p"));        // waiting with a channel
  ASSERT_TRUE(r.decide);
  ASSERT_EQ(hook(ev("PreToolUse", "w2")).reason, "");
  ASSERT_EQ(hook(ev("PreToolUse", "w3")).reason, "");
  ASSERT_EQ(count(), 5u);
  auto shown = locked([&] {
    std::vector<std::uint32_t> ids;
    for (auto* e : ext_->attnExtShown(*m_)) ids.push_back(e->sid);
    return ids;
  });
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], entry("claude", "p")->sid);
  EXPECT_EQ(shown[1], entry("claude", "d")->sid);
  EXPECT_EQ(shown[2], entry("claude", "w")->sid);
  EXPECT_EQ(shown[3], entry("claude", "w2")->sid);  // w3, the highest id, is not shown
}

TEST_F(ExtTest, RatesPerWindow) {
  start(64);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(hook(ev("Notification", "n" + std::to_string(i))).reason, "");
  EXPECT_EQ(hook(ev("Notification", "n16")).reason, "rate");
  EXPECT_EQ(hook(ev("Notification", "n3")).reason, "");  // an existing key
  clock_.advance(61s);
  EXPECT_EQ(hook(ev("Notification", "n16")).reason, "");

  // 120 other events per window for all entries together (each entry's own budget is
  // 30), working events counted apart up to 1200 (600 each).
  clock_.advance(61s);
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(hook(ev("Notification", "n" + std::to_string(i % 5))).reason, "") << i;
  EXPECT_EQ(hook(ev("Notification", "n6")).reason, "rate");
  EXPECT_EQ(hook(ev("NoSuchEvent", "n6")).reason, "rate");
  for (int i = 0; i < 1200; ++i)
    ASSERT_EQ(hook(ev("PreToolUse", "n" + std::to_string(i % 3))).reason, "") << i;
  EXPECT_EQ(hook(ev("PreToolUse", "n6")).reason, "rate");
  clock_.advance(61s);
  EXPECT_EQ(hook(ev("Notification", "n1")).reason, "");
}

TEST_F(ExtTest, CapAndEviction) {
  start(2);
  auto phone = owner();
  view(phone, true, true);
  auto r1 = hook(ev("PermissionRequest", "a"));
  clock_.advance(1s);
  auto r2 = hook(ev("PermissionRequest", "b"));
  ASSERT_TRUE(r1.decide && r2.decide);
  EXPECT_EQ(hook(ev("Notification", "c")).reason, "cap");
  // One answered and idle again: the oldest idle entry goes, the new key comes in.
  r1.decide->offer("allow");
  locked([&] {
    auto& a = ext_->findKeyLocked(attnExtKey("claude", "a"))->a;
    a.decide.reset();
    a.clearAttn();
    a.state = std::string(kAttnIdle);
    return 0;
  });
  clock_.advance(1s);
  EXPECT_EQ(hook(ev("Notification", "c")).reason, "");
  EXPECT_FALSE(entry("claude", "a"));
  EXPECT_TRUE(entry("claude", "b"));
  EXPECT_TRUE(entry("claude", "c"));

  // Equal last times: the lower id goes first.
  stop();
  start(2);
  ASSERT_EQ(hook(ev("Notification", "x")).reason, "");
  ASSERT_EQ(hook(ev("Notification", "y")).reason, "");
  const auto xid = entry("claude", "x")->sid, yid = entry("claude", "y")->sid;
  ASSERT_LT(xid, yid);
  ASSERT_EQ(hook(ev("Notification", "z")).reason, "");
  EXPECT_FALSE(entry("claude", "x"));
  EXPECT_TRUE(entry("claude", "y"));
}

TEST_F(ExtTest, ExpiryAndIdle) {
  start();
  ASSERT_EQ(hook(ev("Stop", "done")).reason, "");
  ASSERT_EQ(hook(ev("PreToolUse", "busy")).reason, "");
  clock_.advance(599s);
  tick();
  EXPECT_TRUE(entry("claude", "done"));
  EXPECT_EQ(entry("claude", "busy")->a.state, kAttnIdle);  // IdleAfter (60 s) passed
  clock_.advance(1s);
  tick();
  EXPECT_FALSE(entry("claude", "done"));
  EXPECT_TRUE(entry("claude", "busy"));
  clock_.advance(1199s);
  tick();
  EXPECT_TRUE(entry("claude", "busy"));
  clock_.advance(1s);
  tick();
  EXPECT_FALSE(entry("claude", "busy"));
  // A later event of a removed key makes a new entry.
  ASSERT_EQ(hook(ev("PreToolUse", "busy")).reason, "");
  EXPECT_TRUE(entry("claude", "busy"));
}

TEST_F(ExtTest, WaitingEntryDoesNotExpireAndOffRemovesAll) {
  start();
  auto phone = owner();
  view(phone, true, true);
  auto r = hook(ev("PermissionRequest", "w"));
  ASSERT_TRUE(r.decide);
  clock_.advance(2000s);
  view(phone, true, true);  // still looking
  tick();
  EXPECT_TRUE(entry("claude", "w"));
  enabled_ = false;
  tick();
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(r.decide->tryTake(), "");
}

TEST_F(ExtTest, AbandonedRequestWithdrawn) {
  start();
  auto phone = owner();
  view(phone, true, true);
  HookEvent e = ev("PermissionRequest", "w");
  auto r = hook(e);
  ASSERT_TRUE(r.decide);
  EXPECT_EQ(f_->attnHookAbandon(*m_, r.id, r.decide, e), "");
  EXPECT_FALSE(entry("claude", "w")->a.decide);
}

// A hook run in a tmux window outside the daemon shows as an external item named after
// the window (cleaned), through the token file, the socket and the hook command.
TEST_F(ExtTest, HookInTmuxWindowBecomesLabelledItem) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  const std::string dir = tmpDir();
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const std::string sock = base::joinPath(dir, std::string(kAttnSockFile));
  start(8, nullptr, sock);
  ASSERT_TRUE(WriteAttnHookToken(dir, std::string(kTok)));
  auto l = ListenAttnSocket(sock);
  ASSERT_TRUE(l) << l.error();
  std::thread serve([&] { ServeAttn(m_, f_, l->get()); });

  const std::string srv = "mg_attnext_" + std::to_string(::getpid());
  // The server and its socket file go at the end, whatever happens.
  struct Killer {
    std::string srv;
    ~Killer() {
      (void)std::system(("tmux -L " + srv + " kill-server 2>/dev/null").c_str());
      (void)std::system(("rm -f \"${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/" + srv + "\"").c_str());
    }
  } killer{srv};
  ASSERT_EQ(std::system(("tmux -L " + srv + " -f /dev/null new-session -d -s t -n 'my  repo//wip!' 'sleep 60'").c_str()), 0);
  auto run = [&](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string pane = run("tmux -L " + srv + " display-message -p -t t '#{pane_id}'");
  const std::string spath = run("tmux -L " + srv + " display-message -p -t t '#{socket_path}'");
  ASSERT_FALSE(pane.empty());
  // As inside that window: tmux finds its server through TMUX.
  const std::string tmuxEnv = spath + ",1,0";
  ::setenv("TMUX", tmuxEnv.c_str(), 1);

  HookOptions o;
  o.Agent = "claude";
  o.Dir = dir;
  o.Args = {R"({"hook_event_name":"Notification","session_id":"s-1","message":"hi"})"};
  o.Env = [&](std::string_view k) -> std::string {
    if (k == "TMUX") return tmuxEnv;
    if (k == "TMUX_PANE") return pane;
    if (k == "PWD") return dir;
    return "";
  };
  o.Ppid = [] { return 1; };
  o.TTY = [] { return std::unique_ptr<TTYProbe>(); };
  RunHook([](std::string_view) {}, o);
  ::unsetenv("TMUX");

  ::shutdown(l->get(), SHUT_RDWR);
  serve.join();
  auto items = locked([&] {
    std::vector<attnExtSess> v;
    for (auto* e : ext_->attnExtShown(*m_)) v.push_back(*e);
    return v;
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "my_repo_wip");
  EXPECT_GE(items[0].sid, 0x40000000u);
  EXPECT_EQ(items[0].a.state, kAttnWaiting);
  std::filesystem::remove_all(dir);
}

TEST(AttnHookTokenFileTest, Refusals) {
  const std::string dir = tmpDir();
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const std::string f = base::joinPath(dir, std::string(kAttnHookTokenFile));
  ASSERT_TRUE(WriteAttnHookToken(dir, std::string(kTok)));
  EXPECT_EQ(ReadAttnHookToken(dir), kTok);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  EXPECT_EQ(ReadAttnHookToken(dir), "");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  for (const std::string& body : {std::string(kTok.substr(0, 31)) + "\n", std::string(kTok) + "a\n"}) {
    ASSERT_TRUE(base::writeFileAtomic(f, body, 0600));
    EXPECT_EQ(ReadAttnHookToken(dir), "") << body;
  }
  ASSERT_TRUE(base::writeFileAtomic(f, "  " + std::string(kTok) + "  \n", 0600));
  EXPECT_EQ(ReadAttnHookToken(dir), kTok);
  EXPECT_EQ(AttnHookDirProblem(dir), "");
  EXPECT_TRUE(attnOwnedByMe(f));
  EXPECT_FALSE(attnOwnedByMe(dir + "/missing"));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(ReadAttnHookToken(dir), "");
  EXPECT_EQ(AttnHookDirProblem(dir), "the config directory " + dir +
                                         " is not used for hooks: other users have access to it "
                                         "(mode -rwxr-xr-x; chmod 700 it)");
  EXPECT_EQ(AttnHookDirProblem(dir + "/missing"),
            "the config directory cannot be read: No such file or directory");
  // A token file that is a link is not followed.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const std::string real = base::joinPath(dir, "real");
  ASSERT_TRUE(base::writeFileAtomic(real, std::string(kTok) + "\n", 0600));
  std::filesystem::remove(f);
  std::filesystem::create_symlink(real, f);
  EXPECT_EQ(ReadAttnHookToken(dir), "");
  std::filesystem::remove_all(dir);
}

TEST(AttnKeepOwnerTest, TakesTheOldOwnerOrNothing) {
  struct stat old{};
  old.st_uid = 1234;
  old.st_gid = 5678;
  int calls = 0;
  uid_t gotU = 0;
  gid_t gotG = 0;
  auto fake = [&](int, uid_t u, gid_t g) {
    ++calls;
    gotU = u;
    gotG = g;
    return 0;
  };
  EXPECT_TRUE(keepOwner(3, &old, fake));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gotU, 1234u);
  EXPECT_EQ(gotG, 5678u);
  EXPECT_TRUE(keepOwner(3, nullptr, fake));
  EXPECT_EQ(calls, 1);
  auto failing = [](int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
  };
  auto r = keepOwner(3, &old, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "chown: Operation not permitted");
}

}  // namespace
}  // namespace mossgate::termhost
