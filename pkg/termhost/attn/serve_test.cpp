// The attention socket served by a manager with real PTY sessions, driven by an
// independent Python client (test/attn_hook_client.py).
#include "pkg/termhost/attn/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_config.h"
#include "pkg/base/channel.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using base::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::AttnFixture;

std::string scriptPath() { return std::string(build::kSourceDir) + "/test/attn_hook_client.py"; }

// One run of the Python client with a list of steps; its output lines (JSON) are read as
// they come.
class PyClient {
 public:
  PyClient(const std::string& sock, const Json& steps, const std::string& dir) {
    static std::atomic<int> n{0};
    const std::string file = dir + "/steps" + std::to_string(++n) + ".json";
    std::ofstream(file) << base::marshalJSON(steps);
    const std::string cmd = "/usr/bin/python3 " + scriptPath() + " '" + sock + "' '" + file + "'";
    f_ = ::popen(cmd.c_str(), "re");
    reader_ = std::thread([this] {
      char* buf = nullptr;
      std::size_t cap = 0;
      while (f_ && ::getline(&buf, &cap, f_) > 0) lines_.trySend(std::string(buf));
      ::free(buf);
      lines_.close();
    });
  }
  ~PyClient() { wait(); }

  // The next output line, or null when the client ended or timeout passed.
  Json next(std::chrono::seconds timeout = 30s) {
    auto [st, v] = lines_.recv(std::chrono::steady_clock::now() + timeout);
    if (st != base::ChanStatus::Ok || !v) return nullptr;
    auto j = base::parseJSON(*v);
    EXPECT_TRUE(j) << *v;
    return j ? *j : Json(nullptr);
  }
  // Every remaining line; waits for the client to end. Its exit status in status.
  std::vector<Json> rest() {
    std::vector<Json> out;
    for (Json j = next(); !j.is_null(); j = next()) out.push_back(j);
    wait();
    return out;
  }
  int wait() {
    if (reader_.joinable()) reader_.join();
    if (f_) {
      status_ = ::pclose(f_);
      f_ = nullptr;
    }
    return status_;
  }

 private:
  FILE* f_ = nullptr;
  base::Channel<std::string> lines_{4096};
  std::thread reader_;
  int status_ = -1;
};

// Steps of the client.
Json opOpen(const std::string& c) { return {{"op", "open"}, {"c", c}}; }
Json opSend(const std::string& c, const std::string& data, bool nl = true) {
  return {{"op", "send"}, {"c", c}, {"data", data}, {"nl", nl}};
}
Json opRecv(const std::string& c, int timeout = 20) {
  return {{"op", "recv"}, {"c", c}, {"timeout", timeout}};
}
Json opClose(const std::string& c) { return {{"op", "close"}, {"c", c}}; }
Json opWaitFile(const std::string& path) { return {{"op", "waitfile"}, {"path", path}}; }

// A reply line of the client: {"c":..., "line": ...} → the line; eof and time-outs as
// themselves.
Json replyOf(const Json& out) {
  if (out.is_null()) return "none";
  if (out.contains("line")) return out["line"];
  if (out.contains("eof")) return "eof";
  if (out.contains("timeout")) return "timeout";
  return out;
}

Json ok() { return Json::parse(R"({"ok":true})"); }
Json refused(const std::string& r) {
  Json j = Json::object();
  j["err"] = r;
  j["ok"] = false;
  return j;
}

class AttnServeTest : public AttnFixture {
 protected:
  AttnServeTest()
      : home_("HOME", tmp_.str()),
        shell_("SHELL", "/bin/sh"),
        env_("ENV", std::nullopt),
        xdg_("XDG_CONFIG_HOME", tmp_.str() + "/.config") {}
  ~AttnServeTest() override { stopServe(); }

  // The daemon: the manager with the feature and one real PTY session "main", its
  // socket served.
  void daemon(const std::function<void(AttnConfig&)>& tune = nullptr) {
    sock_ = tmp_.str() + "/attn.sock";
    start(tune, sock_, PTYEnvSpawner({}));
    auto l = ListenAttnSocket(sock_);
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    serve_ = std::thread([this] { ServeAttn(m_, f_, listener_.get()); });
    s_ = open("main", nullptr, true);
    ASSERT_TRUE(s_);
  }

  void stopServe() {
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (serve_.joinable()) serve_.join();
    listener_.reset();
    stop();
  }

  // A hook event line for the session.
  std::string line(const std::string& event, const std::string& agent = "claude",
                   const std::function<void(HookEvent&)>& edit = nullptr) {
    HookEvent e = this->event(s_, event, agent);
    if (edit) edit(e);
    return encodeHookEvent(e);
  }

  // Sends each line on its own connection and returns the replies.
  std::vector<Json> exchange(const std::vector<std::string>& lines) {
    Json steps = Json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string c = "c" + std::to_string(i);
      steps.push_back(opOpen(c));
      steps.push_back(opSend(c, lines[i]));
      steps.push_back(opRecv(c));
      steps.push_back(opClose(c));
    }
    PyClient py(sock_, steps, tmp_.str());
    std::vector<Json> out;
    for (const Json& j : py.rest()) out.push_back(replyOf(j));
    EXPECT_EQ(py.wait(), 0);
    return out;
  }

  // The owner's answer as the attention protocol gives it: the open request gets the
  // decision and the next queued one becomes the open item.
  bool answer(const std::string& decision) {
    return locked([&] {
      attnSess* a = f_->stateLocked(*s_);
      if (!a || !a->decide) return false;
      a->decide->offer(decision);
      a->decide.reset();
      a->clearAttn();
      a->state = std::string(kAttnWorking);
      a->promote(clock_.now());
      return true;
    });
  }
  bool held() { return locked([&] { return f_->stateLocked(*s_)->decide != nullptr; }); }
  void touch(const std::string& path) { std::ofstream(path) << "go"; }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, xdg_;
  std::string sock_;
  base::OwnedFd listener_;
  std::thread serve_;
  SessionPtr s_;
};

TEST_F(AttnServeTest, EventsChangeTheStateAndBadLinesAreRefused) {
  daemon();
  auto replies = exchange({
      line("SessionStart"),
      line("Notification"),
      line("Stop", "claude", [](HookEvent& e) { e.Msg = "all done"; }),
      line("Stop", "claude", [](HookEvent& e) { e.Token = std::string(32, 'f'); }),
      line("Stop", "claude", [](HookEvent& e) { e.Session = "elsewhere"; }),
      line("SessionEnd"),
      line("Stop", "claude", [](HookEvent& e) { e.V = 2; }),
      R"({"t":"other","session":"main"})",
      "not json",
      R"({"t":"takeover","v":1,"session":"main"})",  // no takeover feature: closed
      // Unknown keys are ignored.
      line("Notification").insert(1, R"("zzz":[1,2],)"),
  });
  EXPECT_EQ(replies, (std::vector<Json>{ok(), ok(), ok(), refused("token"), refused("session"),
                                        refused("event"), refused("bad_request"),
                                        refused("bad_request"), refused("bad_request"), "eof",
                                        ok()}));
  attnSess a = state(s_);
  EXPECT_EQ(a.state, "waiting");
  EXPECT_EQ(a.kind, "question");
  EXPECT_EQ(a.agent, "claude");
  const auto audit = auditLines();
  EXPECT_THAT(audit, Contains("event=attn_hook_refused reason=token"));
  EXPECT_THAT(audit, Contains("event=attn_hook_refused reason=event"));
}

TEST_F(AttnServeTest, TheShellReportsWithItsOwnEnvironment) {
  // A hook run inside the session finds the token, socket and session name in its
  // environment.
  daemon();
  const std::string steps = tmp_.str() + "/env_steps.json";
  const std::string outFile = tmp_.str() + "/env_out.txt";
  std::ofstream(steps) << R"([{"op":"open","c":"a"},{"op":"sendenv","c":"a","event":"Stop"},)"
                       << R"({"op":"recv","c":"a"}])";
  const std::string cmd = "/usr/bin/python3 " + scriptPath() + " - " + steps + " > " + outFile +
                          " 2>&1; touch " + outFile + ".done\n";
  {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(cmd)));
  }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(outFile + ".done"); }, 30s));
  std::ifstream in(outFile);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(out, HasSubstr(R"({"c": "a", "line": {"ok": true}})"));
  EXPECT_EQ(state(s_).state, "done");
}

TEST_F(AttnServeTest, RatesFollowTheClock) {
  daemon();
  std::vector<std::string> lines(30, line("Stop"));
  lines.push_back(line("Stop"));
  auto replies = exchange(lines);
  ASSERT_EQ(replies.size(), 31u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(replies[i], ok()) << i;
  EXPECT_EQ(replies[30], refused("rate"));
  clock_.advance(61s);
  EXPECT_EQ(exchange({line("Stop")}), std::vector<Json>{ok()});
}

TEST_F(AttnServeTest, FirstLineLimitsAndHalfClose) {
  daemon();
  const std::string ev = line("SessionStart");
  Json steps = Json::array();
  for (auto [c, size] : {std::pair{"exact", 65536}, std::pair{"over", 65537}}) {
    steps.push_back(opOpen(c));
    steps.push_back({{"op", "sendpad"}, {"c", c}, {"data", ev}, {"size", size}});
    steps.push_back(opRecv(c));
    steps.push_back(opClose(c));
  }
  // A line without its newline, then the peer's half-close: still served.
  steps.push_back(opOpen("half"));
  steps.push_back(opSend("half", line("Stop"), false));
  steps.push_back({{"op", "shut_wr"}, {"c", "half"}});
  steps.push_back(opRecv("half"));
  PyClient py(sock_, steps, tmp_.str());
  std::vector<Json> replies;
  for (const Json& j : py.rest()) replies.push_back(replyOf(j));
  EXPECT_EQ(replies, (std::vector<Json>{ok(), "eof", ok()}));
  EXPECT_EQ(state(s_).state, "done");
}

TEST_F(AttnServeTest, HeldRequestGetsTheOwnersDecisionAndTheQueueHoldsEight) {
  daemon();
  const std::string go = tmp_.str() + "/go";
  Json steps = Json::array();
  for (int i = 0; i < 9; ++i) {
    steps.push_back(opOpen("h" + std::to_string(i)));
    steps.push_back(opSend("h" + std::to_string(i), line("PermissionRequest")));
  }
  steps.push_back(opWaitFile(go));
  steps.push_back(opOpen("busy"));
  steps.push_back(opSend("busy", line("PermissionRequest")));
  steps.push_back(opRecv("busy"));
  for (int i = 0; i < 9; ++i) steps.push_back(opRecv("h" + std::to_string(i), 30));
  PyClient py(sock_, steps, tmp_.str());

  ASSERT_TRUE(eventually([&] { return locked([&] { return f_->stateLocked(*s_)->queue.size(); }) == 8; }));
  touch(go);
  EXPECT_EQ(replyOf(py.next()), refused("busy"));
  EXPECT_EQ(state(s_).overflow, 1);
  // The owner allows each request in turn; every held hook gets its decision.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(eventually([&] { return answer("allow"); })) << i;
  Json allow = Json::object();
  allow["decision"] = "allow";
  auto rest = py.rest();
  ASSERT_EQ(rest.size(), 9u);
  for (const Json& j : rest) EXPECT_EQ(replyOf(j), allow);
  EXPECT_EQ(state(s_).overflow, 0);
}

TEST_F(AttnServeTest, AbandonHangUpAndLinger) {
  daemon();
  const std::string go1 = tmp_.str() + "/go1", go2 = tmp_.str() + "/go2",
                    goB = tmp_.str() + "/goB";
  Json steps = Json::array();
  // Gives up with "abandon" and spaces; then the daemon lingers and closes.
  steps.push_back(opOpen("a"));
  steps.push_back(opSend("a", line("PermissionRequest")));
  steps.push_back(opWaitFile(go1));
  steps.push_back(opSend("a", "  abandon \t"));
  steps.push_back(opRecv("a"));
  steps.push_back(opRecv("a", 10));
  // Hangs up while held.
  steps.push_back(opWaitFile(goB));
  steps.push_back(opOpen("b"));
  steps.push_back(opSend("b", line("PermissionRequest")));
  steps.push_back(opWaitFile(go2));
  steps.push_back(opClose("b"));
  steps.push_back({{"op", "mark"}, {"text", "closed"}});
  PyClient py(sock_, steps, tmp_.str());

  ASSERT_TRUE(eventually([&] { return held(); }));
  touch(go1);
  Json gaveUp = Json::object();
  gaveUp["abandoned"] = true;
  gaveUp["decision"] = "";
  EXPECT_EQ(replyOf(py.next()), gaveUp);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(replyOf(py.next()), "eof");  // the linger ends within its second
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  attnSess a = state(s_);
  EXPECT_EQ(a.state, "working");
  EXPECT_TRUE(a.attn.empty());

  touch(goB);
  ASSERT_TRUE(eventually([&] { return held(); }));
  const int changes = changes_;
  touch(go2);
  EXPECT_EQ(py.next()["mark"], "closed");
  ASSERT_TRUE(eventually([&] { return !held(); }));  // withdrawn from the inbox
  EXPECT_GT(changes_, changes);
  EXPECT_TRUE(py.rest().empty());  // nothing was written to the hung-up hook
  a = state(s_);
  EXPECT_EQ(a.state, "working");
  EXPECT_TRUE(a.attn.empty());
}

TEST_F(AttnServeTest, HoldTimesOutWithAnEmptyDecision) {
  daemon([](AttnConfig& c) { c.HookWait = 300ms; });
  Json steps = Json::array({opOpen("a"), opSend("a", line("PermissionRequest")), opRecv("a")});
  PyClient py(sock_, steps, tmp_.str());
  Json none = Json::object();
  none["decision"] = "";
  EXPECT_EQ(replyOf(py.next()), none);
  EXPECT_FALSE(held());
  EXPECT_TRUE(state(s_).attn.empty());
}

TEST(AttnSocketFileTest, SecondDaemonAndSymlinkAreRefused) {
  testsupport::TempDir dir;
  const std::string path = (dir / "attn.sock").string();
  auto first = ListenAttnSocket(path);
  ASSERT_TRUE(first) << first.error();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second daemon does not take the socket of a running one.
  auto second = ListenAttnSocket(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAttnSocketInUse);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Once the first is gone its socket is stale and replaced.
  first->reset();
  auto third = ListenAttnSocket(path);
  ASSERT_TRUE(third) << third.error();

  // A symbolic link in its place is refused and left alone.
  const std::string link = (dir / "link.sock").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = ListenAttnSocket(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error(), "attn socket path is not a socket");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace mossgate::termhost

namespace mossgate::termhost {
namespace {

// A peer of another user is closed without a reply, even when the socket's mode lets it
// connect.
class AttnPeerTest : public AttnFixture {};

TEST_F(AttnPeerTest, OtherUserIsRefusedAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* pw = ::getpwnam("mgtest");
  if (!pw) GTEST_SKIP() << "no user mgtest";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  testsupport::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string sock = dir.str() + "/attn.sock";
  start(nullptr, sock);
  auto l = ListenAttnSocket(sock);
  ASSERT_TRUE(l) << l.error();
  ::chmod(sock.c_str(), 0666);  // a weakened mode: the peer check still holds
  std::thread serve([&] { ServeAttn(m_, f_, l->get()); });

  // Sends a line as the given user and returns what came back ("" when nothing).
  auto ask = [&](bool asOther) -> std::string {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      if (asOther && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      const char line[] = "{\"v\":1,\"session\":\"none\",\"token\":\"x\",\"event\":\"Stop\"}\n";
      // A refused peer may find the connection closed before its line is written.
      if (::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0) ::_exit(asOther ? 0 : 4);
      char buf[256];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (::write(pipefd[1], buf, static_cast<std::size_t>(n)) < 0) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
  };
  EXPECT_EQ(ask(false), "{\"err\":\"session\",\"ok\":false}\n");
  EXPECT_EQ(ask(true), "");
  EXPECT_THAT(auditLines(), Contains("event=attn_peer_refused"));

  ::shutdown(l->get(), SHUT_RDWR);
  serve.join();
}

}  // namespace
}  // namespace mossgate::termhost
