// Git actions against real repositories with a local bare remote (file remotes allowed,
// as only tests allow them), the real gh of the system for its sign-in answers, and a
// fake gh for pull requests and checks; then the phone's side end to end through the
// attention frame.
#include "pkg/termhost/agents/git_actions.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/agents/shell_test_support.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/git/test_repo.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

class GitActionsTest : public testgit::GitRepoTest {
 protected:
  GitActionsTest()
      : ghToken_("GH_TOKEN", std::nullopt), githubToken_("GITHUB_TOKEN", std::nullopt), ghHost_("GH_HOST", std::nullopt) {}

  // A work repository on "main" pushed to a bare remote, with upstream set.
  std::string withRemote(const std::string& rel, const std::string& branch = "main") {
    const std::string bare = path(rel + ".git");
    fs::create_directories(bare);
    git(bare, {"init", "-q", "--bare", "-b", "main"});
    const std::string d = newRepo(rel);
    git(d, {"remote", "add", "origin", bare});
    if (branch != "main") git(d, {"checkout", "-q", "-b", branch});
    git(d, {"push", "-q", "-u", "origin", branch});
    return d;
  }

  AttnGitRes run(const std::string& dir, AttnGitReq r) {
    if (r.req.empty()) r.req = "0011223344556677";
    AttnGitWork w;
    w.fileRemote = true;
    w.hooks = hooks_;
    w.ghPath = [this] { return gh_; };
    return attnGitDo(dir, w, r);
  }
  static AttnGitReq op(std::string o) {
    AttnGitReq r;
    r.op = std::move(o);
    return r;
  }
  // A push of "main", which is protected: confirmed by its name.
  static AttnGitReq pushMain() {
    AttnGitReq r = op("push");
    r.confirm = "main";
    return r;
  }
  static const AttnGitFile* fileOf(const AttnGitRes& r, const std::string& p) {
    for (const auto& f : r.files)
      if (f.path == p) return &f;
    return nullptr;
  }
  std::string fakeGh(const std::string& prOut, const std::string& viewOut, int viewCode = 0) {
    const std::string p = path("fake-gh");
    writeFile(path("view.out"), viewOut);
    writeFile(p, "#!/bin/sh\necho \"$*\" >> '" + path("gh.args") + "'\n"
                 "case \"$1 $2\" in\n"
                 "  'pr create') cat > '" + path("gh.body") + "'; printf '%s\\n' '" + prOut + "' ;;\n"
                 "  'pr view') cat '" + path("view.out") + "'; exit " + std::to_string(viewCode) + " ;;\n"
                 "esac\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  testsupport::ScopedEnv ghToken_, githubToken_, ghHost_;
  bool hooks_ = false;
  std::string gh_;
};

TEST_F(GitActionsTest, StageUnstageCommitPushAgainstABareRemote) {
  const std::string d = withRemote("work");
  writeFile(d + "/a.txt", "one\ntwo\n");
  writeFile(d + "/n.txt", "new\n");
  AttnGitReq st = op("stage");
  st.paths = {"a.txt", "n.txt"};
  AttnGitRes r = run(d, st);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.top, fs::canonical(d).string());
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.upstream, "origin/main");
  EXPECT_EQ(r.pushHost, "localhost");
  ASSERT_TRUE(fileOf(r, "n.txt"));
  EXPECT_EQ(fileOf(r, "n.txt")->x, "A");
  EXPECT_EQ(fileOf(r, "a.txt")->x, "M");

  AttnGitReq un = op("unstage");
  un.paths = {"n.txt"};
  r = run(d, un);
  ASSERT_EQ(r.err, "");
  ASSERT_TRUE(fileOf(r, "n.txt"));
  EXPECT_EQ(fileOf(r, "n.txt")->x, "?");

  AttnGitReq c = op("commit");
  c.msg = "change a\n";
  c.signoff = true;
  r = run(d, c);
  ASSERT_EQ(r.err, "") << r.out;
  EXPECT_FALSE(r.commit.empty());
  EXPECT_FALSE(r.hooksRun);
  EXPECT_EQ(r.ahead, 1);
  EXPECT_NE(git(d, {"log", "-1", "--format=%B"}).find("Signed-off-by: Test"), std::string::npos);
  // Nothing left staged: no second commit.
  EXPECT_EQ(run(d, c).err, "nothing_staged");

  r = run(d, pushMain());
  ASSERT_EQ(r.err, "") << r.out;
  EXPECT_EQ(r.ahead, 0);
  EXPECT_EQ(git(path("work.git"), {"rev-parse", "main"}), git(d, {"rev-parse", "HEAD"}));
}

TEST_F(GitActionsTest, UnstageWithoutAnyCommitLeavesTheIndex) {
  const std::string d = path("fresh");
  fs::create_directories(d);
  git(d, {"init", "-q", "-b", "main"});
  writeFile(d + "/x.txt", "x\n");
  git(d, {"add", "x.txt"});
  AttnGitReq un = op("unstage");
  un.paths = {"x.txt", "not-there.txt"};
  AttnGitRes r = run(d, un);
  ASSERT_EQ(r.err, "") << r.out;
  ASSERT_TRUE(fileOf(r, "x.txt"));
  EXPECT_EQ(fileOf(r, "x.txt")->x, "?");
  EXPECT_TRUE(fs::exists(d + "/x.txt"));
}

TEST_F(GitActionsTest, NonFastForwardPushIsRejectedNeverForced) {
  const std::string d = withRemote("work");
  // Someone else pushes first.
  const std::string other = path("other");
  git(path("."), {"clone", "-q", path("work.git"), other});
  git(other, {"config", "user.email", "o@example.org"});
  git(other, {"config", "user.name", "O"});
  writeFile(other + "/b.txt", "b\n");
  git(other, {"add", "b.txt"});
  git(other, {"commit", "-q", "-m", "theirs"});
  git(other, {"push", "-q", "origin", "main"});
  const std::string theirs = git(other, {"rev-parse", "HEAD"});
  writeFile(d + "/a.txt", "mine\n");
  git(d, {"commit", "-q", "-am", "mine"});
  AttnGitRes r = run(d, pushMain());
  EXPECT_EQ(r.err, "rejected");
  EXPECT_NE(r.out.find("rejected"), std::string::npos) << r.out;
  EXPECT_EQ(git(path("work.git"), {"rev-parse", "main"}), theirs);
}

TEST_F(GitActionsTest, ProtectedBranchNeedsItsExactName) {
  const std::string d = withRemote("work", "Main");
  writeFile(d + "/a.txt", "two\n");
  git(d, {"commit", "-q", "-am", "two"});
  AttnGitReq p = op("push");
  for (const char* wrong : {"", "main", "MAIN"}) {
    p.confirm = wrong;
    AttnGitRes r = run(d, p);
    EXPECT_EQ(r.err, "protected") << wrong;
    EXPECT_TRUE(r.isProtected);
  }
  p.confirm = "Main";
  AttnGitRes r = run(d, p);
  EXPECT_EQ(r.err, "") << r.out;
  EXPECT_EQ(git(path("work.git"), {"rev-parse", "Main"}), git(d, {"rev-parse", "HEAD"}));
}

TEST_F(GitActionsTest, RepositorySshCommandRefusesCommitAndPushButNotStatus) {
  const std::string d = withRemote("work");
  git(d, {"config", "core.sshCommand", canary_});
  writeFile(d + "/a.txt", "two\n");
  git(d, {"add", "a.txt"});
  AttnGitRes s = run(d, op("status"));
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(s.unsafe.empty());
  AttnGitReq c = op("commit");
  c.msg = "x";
  for (const AttnGitReq& r : {c, pushMain()}) {
    AttnGitRes res = run(d, r);
    EXPECT_EQ(res.err, "git_unsafe_config") << r.op;
    EXPECT_EQ(res.unsafe, std::vector<std::string>{"core.sshcommand"}) << r.op;
  }
  EXPECT_FALSE(canaryRan());
  EXPECT_EQ(git(d, {"rev-list", "--count", "HEAD"}), "1\n");
}

// A configuration padded so that its listing is cut at the runner's cap exactly before
// the repository's dangerous key: push (its SSH command) and stage (its clean filter)
// refuse with "git_failed", and neither program runs.
TEST_F(GitActionsTest, ConfigListingCutAtTheCapRefusesPushAndStage) {
  struct Case {
    std::string name, tail, key;
    AttnGitReq req;
  };
  AttnGitReq st = op("stage");
  st.paths = {"a.txt"};
  const Case cases[] = {
      {"push", "[core]\n\tsshCommand = " + canary_ + "\n", "core.sshcommand", pushMain()},
      {"stage", "[filter \"evil\"]\n\tclean = " + canary_ + "\n", "filter.evil.clean", st},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = withRemote(c.name);
    const std::string top = fs::canonical(d).string();
    // The push goes over SSH, where git would start the SSH command.
    git(d, {"remote", "set-url", "origin", "ssh://localhost/" + c.name + ".git"});
    writeFile(d + "/.gitattributes", "* filter=evil\n");
    writeFile(d + "/a.txt", "two\n");
    git(d, {"add", ".gitattributes"});
    git(d, {"commit", "-q", "-m", "attributes"});
    ASSERT_NO_FATAL_FAILURE(
        testgit::padConfigToCap(d, c.tail, c.key, false, [&] { return testgit::repoCheckListing(top); }));
    AttnGitRes r = run(d, c.req);
    EXPECT_EQ(r.err, "git_failed") << r.out;
    EXPECT_FALSE(canaryRan()) << canaryLog();
  }
}

TEST_F(GitActionsTest, StatusReportsHooksRemotesAndDetached) {
  const std::string d = withRemote("work");
  const std::string hook = d + "/.git/hooks/pre-commit";
  writeFile(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  git(d, {"remote", "set-url", "--add", "--push", "origin", path("work.git")});
  git(d, {"remote", "set-url", "--add", "--push", "origin", "ssh://me@Build-Host/x.git"});
  hooks_ = true;
  AttnGitRes r = run(d, op("status"));
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.hooks, std::vector<std::string>{"pre-commit"});
  EXPECT_TRUE(r.hooksAllowed);
  EXPECT_EQ(r.pushHosts, (std::vector<std::string>{"localhost", "build-host"}));
  EXPECT_FALSE(r.pushRewritten);
  EXPECT_EQ(run(d, pushMain()).err, "remote_many");
  git(d, {"checkout", "-q", "--detach"});
  r = run(d, op("status"));
  EXPECT_TRUE(r.detached);
  EXPECT_EQ(run(d, pushMain()).err, "detached");
}

TEST_F(GitActionsTest, RealGhAnswersMissingAndNotSignedIn) {
  const std::string d = withRemote("work");
  gh_.clear();
  for (const char* o : {"gh", "pr", "checks"}) {
    AttnGitReq r = op(o);
    r.title = "t";
    EXPECT_EQ(run(d, r).err, "gh_missing") << o;
  }
  if (!fs::exists("/usr/bin/gh")) GTEST_SKIP() << "gh is not installed";
  // gh answers a machine that looks like automation (CI set) or holds a token with other
  // texts than a signed-out desktop: the daemon runs without them.
  testsupport::ScopedEnv ci("CI", std::nullopt), tok("GH_TOKEN", std::nullopt), tok2("GITHUB_TOKEN", std::nullopt);
  gh_ = "/usr/bin/gh";
  AttnGitRes a = run(d, op("gh"));
  EXPECT_EQ(a.err, "");
  ASSERT_TRUE(a.auth);
  EXPECT_FALSE(a.auth->ok);
  EXPECT_EQ(a.auth->host, "github.com");  // the push host is local
  EXPECT_NE(base::lowerASCII(a.auth->text).find("not logged"), std::string::npos) << a.auth->text;
  EXPECT_EQ(run(d, op("checks")).err, "gh_auth");
  AttnGitReq p = op("pr");
  p.title = "t";
  AttnGitRes pr = run(d, p);
  EXPECT_EQ(pr.err, "gh_auth");
  EXPECT_FALSE(pr.pr);
}

TEST_F(GitActionsTest, FakeGhCoversPullRequestAndChecks) {
  const std::string d = withRemote("work");
  gh_ = fakeGh("https://github.example/o/r/pull/7",
               R"({"number":7,"url":"https://github.example/o/r/pull/7","state":"OPEN","title":"T","isDraft":true,)"
               R"("statusCheckRollup":[{"name":"build","status":"COMPLETED","conclusion":"success","detailsUrl":"https://ci/1"},)"
               R"({"name":"lint","status":"in_progress","conclusion":""},)"
               R"({"context":"ext/ci","state":"pending","targetUrl":"https://ext/2"}]})");
  AttnGitReq p = op("pr");
  p.title = "Add things";
  p.body = "body text";
  p.base = "main";
  p.draft = true;
  AttnGitRes r = run(d, p);
  ASSERT_EQ(r.err, "") << r.out;
  ASSERT_TRUE(r.pr);
  EXPECT_EQ(r.pr->url, "https://github.example/o/r/pull/7");
  EXPECT_EQ(r.pr->state, "OPEN");
  EXPECT_TRUE(r.pr->draft);
  EXPECT_EQ(testsupport::readText(path("gh.body")), "body text");
  EXPECT_EQ(testsupport::readText(path("gh.args")),
            "pr create --head main --title=Add things --body-file - --base=main --draft\n");

  r = run(d, op("checks"));
  ASSERT_EQ(r.err, "");
  ASSERT_TRUE(r.pr);
  EXPECT_EQ(r.pr->number, 7);
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0].name, "build");
  EXPECT_EQ(r.checks[0].state, "SUCCESS");
  EXPECT_EQ(r.checks[0].link, "https://ci/1");
  EXPECT_EQ(r.checks[1].state, "IN_PROGRESS");
  EXPECT_EQ(r.checks[2].name, "ext/ci");
  EXPECT_EQ(r.checks[2].state, "PENDING");
  EXPECT_EQ(r.checks[2].link, "https://ext/2");

  // Two commits not pushed: no pull request.
  for (const char* m : {"c1", "c2"}) {
    writeFile(d + "/a.txt", m);
    git(d, {"commit", "-q", "-am", m});
  }
  fs::remove(path("gh.args"));
  r = run(d, p);
  EXPECT_EQ(r.err, "not_pushed");
  EXPECT_EQ(r.ahead, 2);
  EXPECT_FALSE(fs::exists(path("gh.args")));

  // No pull request for the branch.
  gh_ = fakeGh("", "no pull requests found for branch \"main\"\n", 1);
  EXPECT_EQ(run(d, op("checks")).err, "no_pr");
}

TEST(GitActionsReq, ChecksAndDecoding) {
  AttnGitReq r;
  struct Case {
    std::string op;
    std::vector<std::string> paths;
    std::string msg, title, base;
    bool hooks;
    std::string want;
  } cases[] = {
      {"status", {}, "", "", "", false, ""},
      {"nope", {}, "", "", "", false, "bad_request"},
      {"stage", {}, "", "", "", false, "bad_path"},
      {"stage", {"a/../b"}, "", "", "", false, "bad_path"},
      {"unstage", {"ok.txt", "/etc/passwd"}, "", "", "", false, "bad_path"},
      {"stage", {"a/b.txt"}, "", "", "", false, ""},
      {"commit", {}, "  \n", "", "", false, "bad_message"},
      {"commit", {}, "m", "", "", true, "hooks_off"},
      {"pr", {}, "", "", "", false, "bad_request"},
      {"pr", {}, "", "a\nb", "", false, "bad_request"},
      {"pr", {}, "", "t", "-main", false, "bad_request"},
      {"pr", {}, "", "t", "release/1.0", false, ""},
  };
  for (const Case& c : cases) {
    r.op = c.op;
    r.paths = c.paths;
    r.msg = c.msg;
    r.title = c.title;
    r.base = c.base;
    r.hooks = c.hooks;
    EXPECT_EQ(attnGitCheckReq(r, false), c.want) << c.op << " " << c.title << c.base;
  }
  std::vector<std::string> many(301, "a");
  r.op = "stage";
  r.paths = many;
  EXPECT_EQ(attnGitCheckReq(r, false), "bad_path");
  r.op = "commit";
  r.msg = "m";
  r.hooks = true;
  EXPECT_EQ(attnGitCheckReq(r, true), "");

  auto d = decodeAttnGitReq(R"({"v":1,"req":"0011223344556677","sid":3,"op":"stage","paths":["a"]})");
  ASSERT_TRUE(d.r);
  EXPECT_EQ(d.word, "");
  EXPECT_EQ(d.r->paths, std::vector<std::string>{"a"});
  d = decodeAttnGitReq(R"({"v":1,"req":"0011223344556677","paths":"a"})");
  ASSERT_TRUE(d.r);
  EXPECT_EQ(d.word, "bad_request");
  EXPECT_FALSE(decodeAttnGitReq(R"({"v":2,"req":"0011223344556677"})").r);
  EXPECT_FALSE(decodeAttnGitReq("{").r);
}

TEST(GitActionsReply, TooBigDropsOutThenFilesThenEverything) {
  const base::Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  auto decode = [](const std::vector<base::Bytes>& ch) {
    std::string all;
    for (const auto& c : ch) all.append(c.begin() + 13, c.end());
    return Json::parse(all);
  };
  AttnGitRes r;
  r.req = "0102030405060708";
  r.op = "status";
  r.out = std::string(8192, '\x01');  // 48 KiB once escaped
  // Paths as long as leave the reply just short of the chunks' room without "out".
  const std::size_t room = kAttnChunkMax * kAttnChunksMax;
  for (std::size_t len = 1200;; --len) {
    r.files.clear();
    for (int i = 0; i < 300; ++i) r.files.push_back({std::string(len, '\x01') + std::to_string(i), "", "M", "."});
    AttnGitRes bare = r;
    bare.out.clear();
    if (bare.json().size() < room - 1000) break;
  }
  ASSERT_GT(r.json().size(), room);
  // The files alone fit: only "out" goes.
  Json j = decode(attnGitChunks(r, id));
  EXPECT_FALSE(j.contains("out"));
  EXPECT_EQ(j["files"].size(), 300u);
  // Files too big: they go too, counted in "more".
  for (auto& f : r.files) f.path = std::string(4096, '\x01');
  r.more = 5;
  j = decode(attnGitChunks(r, id));
  EXPECT_FALSE(j.contains("out"));
  EXPECT_FALSE(j.contains("files"));
  EXPECT_EQ(j["more"], 305);
  EXPECT_EQ(j["branch"], nullptr);
  // Even without them too big: "too_big".
  r.top = std::string(3 << 20, 't');
  j = decode(attnGitChunks(r, id));
  EXPECT_EQ(j, (Json{{"v", 1}, {"req", r.req}, {"op", "status"}, {"ok", false}, {"err", "too_big"}}));
}

TEST(GitActionsParse, PorcelainRecords) {
  std::string s;
  for (const char* rec : {"# branch.oid abc", "# branch.head feature/x", "# branch.upstream origin/feature/x",
                          "# branch.ab +3 -1", "1 .M N... 100644 100644 100644 aaa aaa with space.txt",
                          "2 R. N... 100644 100644 100644 aaa aaa R100 new.txt", "old.txt", "? un\ttracked",
                          "1 M N... short"})
    s += std::string(rec) + '\0';
  AttnGitRes r;
  attnGitParseStatus(s, r);
  EXPECT_EQ(r.branch, "feature/x");
  EXPECT_EQ(r.upstream, "origin/feature/x");
  EXPECT_EQ(r.ahead, 3);
  EXPECT_EQ(r.behind, 1);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].path, "with space.txt");
  EXPECT_EQ(r.files[0].y, "M");
  EXPECT_EQ(r.files[1].path, "new.txt");
  EXPECT_EQ(r.files[1].old, "old.txt");
  EXPECT_EQ(r.files[2].path, "un\ttracked");
  EXPECT_EQ(r.files[2].x, "?");
  AttnGitRes d;
  attnGitParseStatus(std::string("# branch.head (detached)\0", 25), d);
  EXPECT_TRUE(d.detached);
  EXPECT_EQ(d.branch, "");
}

// ---- The phone's side -----------------------------------------------------------------

using agentstest::eventually;

constexpr const char* kReq = "8899aabbccddeeff";

class GitActionsE2E : public GitActionsTest {
 protected:
  GitActionsE2E() : shell_("SHELL", "/bin/sh"), env_("ENV", std::nullopt) {}
  ~GitActionsE2E() override {
    release();
    for (auto& c : clients_) c->Close();
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
  }

  void start() {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = testing::kFixtureOwner;
      return k;
    };
    AttnGitActions::Config gc;
    AttnGitConfig g;
    g.On = [this] { return on_.load(); };
    g.Hooks = [this] { return hooksOn_.load(); };
    g.fileRemote = true;
    g.GH = [] { return std::string(); };
    // Every command waits while the test holds them.
    g.Run = [this](const base::ContextPtr& ctx, const std::string& prog, const std::string& dir,
                   const std::vector<std::string>& env, const std::vector<std::string>& args,
                   const std::optional<std::string>& in) {
      {
        std::unique_lock lk(holdMu_);
        ++ran_;
        holdCv_.wait(lk, [this] { return !hold_; });
      }
      return attnGitRunOS(ctx, prog, dir, env, args, in);
    };
    gc.Git = std::move(g);
    gc.UnixNotRoot = [] { return true; };
    git_ = std::make_shared<AttnGitActions>(std::move(gc));
    AttnGitActions::install(git_, co);
    feat_ = std::make_shared<AttnFeature>(cfg, std::string(), std::move(co));
    git_->bind(*feat_);
    ManagerConfig mc;
    mc.Housekeeping = 1h;
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {feat_};
    m_ = Manager::NewManager(std::move(mc));
    connect(testing::kFixtureOwner, ctl_);
  }

  std::uint32_t sessionIn(const std::string& dir) { return agentstest::sessionIn(*m_, dir); }

  void connect(const std::string& wallet, testsupport::Controller& ctl) {
    auto c = testing::joinPhone(m_, ctl, "phone", testing::walletActor(wallet), testing::OnRefused::keep);
    ASSERT_TRUE(c);
    clients_.push_back(*c);
  }

  void send(const std::string& body, testsupport::Controller* ctl = nullptr) {
    base::Bytes p{kAttnOpGit};
    p.insert(p.end(), body.begin(), body.end());
    (ctl ? ctl : &ctl_)->send(kFrameAttn, 0, 0, p);
  }
  Json reply(testsupport::Controller* ctl = nullptr) {
    std::string all;
    std::uint16_t count = 0, got = 0;
    do {
      auto f = (ctl ? ctl : &ctl_)->waitFrame(
          [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkGit; },
          30s);
      if (!f) return nullptr;
      count = static_cast<std::uint16_t>(f->Payload[11] | (f->Payload[12] << 8));
      all.append(f->Payload.begin() + 13, f->Payload.end());
      ++got;
    } while (got < count);
    return Json::parse(all);
  }
  Json ask(const Json& body, testsupport::Controller* ctl = nullptr) {
    send(base::marshalJSON(body), ctl);
    return reply(ctl);
  }
  static Json req(std::uint32_t sid, const std::string& op) {
    return Json{{"v", 1}, {"req", kReq}, {"sid", sid}, {"op", op}};
  }
  std::vector<std::string> auditLines(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : audit_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  void holdAll() {
    std::lock_guard lk(holdMu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(holdMu_);
    hold_ = false;
    holdCv_.notify_all();
  }

  testing::AttnFakeClock clock_;
  testsupport::ScopedEnv shell_, env_;
  std::atomic<bool> on_{true}, hooksOn_{false};
  std::mutex mu_;
  std::vector<std::string> audit_;
  std::shared_ptr<AttnGitActions> git_;
  std::shared_ptr<AttnFeature> feat_;
  std::shared_ptr<Manager> m_;
  testsupport::Controller ctl_;
  std::vector<ClientPtr> clients_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  int ran_ = 0;
};

TEST_F(GitActionsE2E, PhoneStagesAndCommitsInTheSessionsRepository) {
  start();
  const std::string d = withRemote("work");
  const std::uint32_t sid = sessionIn(d);
  EXPECT_NE(feat_->callouts().caps.git(*m_).find(";attngit=1"), std::string::npos);
  writeFile(d + "/a.txt", "changed\n");
  Json st = req(sid, "stage");
  st["paths"] = Json::array({"a.txt"});
  Json r = ask(st);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["op"], "stage");
  EXPECT_EQ(r["branch"], "main");
  EXPECT_EQ(r["files"], Json::array({Json{{"path", "a.txt"}, {"x", "M"}, {"y", "."}}}));
  Json c = req(sid, "commit");
  c["msg"] = "from the phone";
  r = ask(c);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["ahead"], 1);
  EXPECT_EQ(git(d, {"log", "-1", "--format=%s"}), "from the phone\n");
  const auto lines = auditLines("event=attn_git ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event=attn_git op=stage id=" + std::to_string(sid) + " client=phone files=1 reason=");
}

TEST_F(GitActionsE2E, Refusals) {
  start();
  const std::string d = withRemote("work");
  const std::uint32_t sid = sessionIn(d);
  Json bad = ask(req(sid, "rebase"));
  EXPECT_EQ(bad, (Json{{"v", 1}, {"req", kReq}, {"op", "bad"}, {"ok", false}, {"err", "bad_request"}}));
  EXPECT_EQ(auditLines("event=attn_git_refused op=bad id=" + std::to_string(sid) + " client=phone reason=bad_request")
                .size(),
            1u);
  Json c = req(sid, "commit");
  c["msg"] = "m";
  c["hooks"] = true;
  EXPECT_EQ(ask(c)["err"], "hooks_off");
  EXPECT_EQ(ask(req(sid + 50, "status"))["err"], "gone");
  testsupport::Controller stranger;
  connect("0x00000000000000000000000000000000000000b2", stranger);
  EXPECT_EQ(ask(req(sid, "status"), &stranger)["err"], "not_permitted");
  on_ = false;
  EXPECT_EQ(ask(req(sid, "status"))["err"], "off");
  EXPECT_EQ(feat_->callouts().caps.git(*m_).find("attngit"), std::string::npos);
  on_ = true;
  // Too long, or no usable request id: only the error frame.
  for (const std::string& b : std::vector<std::string>{
           base::marshalJSON(Json{{"v", 1}, {"req", kReq}, {"op", "status"}, {"pad", std::string(65536, 'a')}}),
           R"({"v":2,"req":"8899aabbccddeeff","op":"status"})", R"({"v":1,"req":"xyz","op":"status"})"}) {
    send(b);
    auto f = ctl_.waitFrame([](const Frame& f) { return f.Type == kFrameError; }, 10s);
    ASSERT_TRUE(f);
    EXPECT_NE(std::string(f->Payload.begin(), f->Payload.end()).find("attn git"), std::string::npos);
  }
  // One request at a time per client.
  holdAll();
  send(base::marshalJSON(req(sid, "status")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(holdMu_);
    return ran_ > 0;
  }));
  EXPECT_EQ(ask(req(sid, "status"))["err"], "busy");
  release();
  EXPECT_EQ(reply()["ok"], true);
}

TEST_F(GitActionsE2E, TwentyFirstRequestInAMinuteIsRate) {
  start();
  const std::string d = newRepo("work");
  const std::uint32_t sid = sessionIn(d);
  // Requests refused before the window do not count: "gone" and "bad_request".
  EXPECT_EQ(ask(req(sid + 9, "status"))["err"], "gone");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask(req(sid, "status"))["ok"], true) << i;
  clock_.advance(60s);
  EXPECT_EQ(ask(req(sid, "status"))["err"], "rate");
  // A clock that went back starts a new window.
  clock_.advance(-120s);
  EXPECT_EQ(ask(req(sid, "status"))["ok"], true);
}

}  // namespace
}  // namespace mossgate::termhost
