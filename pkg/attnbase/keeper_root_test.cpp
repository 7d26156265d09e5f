// The keeper as the root supervisor runs it: as root, with its socket and store moved
// into a temporary folder, asked by processes of the unprivileged test user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "pkg/attnbase/client.h"
#include "pkg/attnbase/keeper.h"
#include "pkg/attnbase/test_support.h"
#include "pkg/base/files.h"
#include "pkg/termhost/install/bundle.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::attnbase {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  int out = -1;
};

// Starts argv as uid/gid (no supplementary groups) with its standard output on a pipe.
Proc spawnAs(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// Everything the process wrote, once it exits (killed after the timeout).
std::string collect(Proc p, std::chrono::milliseconds timeout = 30s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(p.pid, SIGKILL);
      out += "<timeout>";
      break;
    }
    pollfd pf{p.out, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p.out);
  int st = 0;
  ::waitpid(p.pid, &st, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> pyArgs(std::vector<std::string> rest) {
  std::vector<std::string> a = {"/usr/bin/python3", std::string(build::kSourceDir) + "/test/attnbase_client.py"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

void writeRootFile(const fs::path& p, const std::string& data, mode_t mode) {
  std::ofstream(p, std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

// A test root with the root support directory, the owner file naming the test user and
// an owner pin with the owner's wallet.
class RootKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* pw = ::getpwnam("mgtest");
    if (!pw) GTEST_SKIP() << "no user mgtest";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ::chmod(tmp_.path().c_str(), 0755);
    support_ = tmp_.path() / "etc" / "mossgate-host";
    fs::create_directories(support_);
    ::chmod((tmp_.path() / "etc").c_str(), 0755);
    ::chmod(support_.c_str(), 0755);
    writeRootFile(support_ / "owner", std::to_string(uid_) + "\n", 0644);
    writeRootFile(support_ / "owner_pin",
                  termhost::ownerpin::Encode(testing::kDeviceID, testing::kOwnerWallet).value(), 0644);
  }

  std::string asUser(uid_t uid, gid_t gid, const std::string& json) {
    return collect(spawnAs(uid, gid, pyArgs({"request", attnBaseSocketPath(), json})));
  }
  std::string asTestUser(const std::string& json) { return asUser(uid_, gid_, json); }
  base::Json parsed(const std::string& line) {
    auto j = base::parseJSON(line);
    if (j && j->is_object()) return *j;
    return base::Json{{"unparsable", line}};
  }
  std::string setLine(const AttnSecSettings& s, const std::string& sig = "", std::int64_t ts = 0) {
    Request r;
    r.V = 1;
    r.Op = "set";
    r.Base = s;
    r.Sig = sig;
    r.Ts = ts;
    return encodeRequest(r);
  }
  bool logged(std::string_view what) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
  LogFunc logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv root_{std::string(platform::kTestRootEnv), tmp_.str()};
  fs::path support_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(RootKeeper, OwnerSignatureFlowAsRoot) {
  auto srv = startAttnBaseKeeper(logger());
  ASSERT_TRUE(srv);
  ASSERT_EQ(attnBaseSocketPath(), (support_ / "attnbase.sock").string());

  AttnSecSettings loose = BaseStrictDefault();
  loose.McpMode = "trust";
  loose.CliInbox = true;
  loose.ExecAllow = {"git status", "npm test"};

  auto refused = parsed(asTestUser(setLine(loose)));
  ASSERT_EQ(refused.value("err", ""), "owner_signature") << refused.dump();
  const std::string nonce = refused.value("nonce", "");
  ASSERT_EQ(nonce.size(), 32u);
  const std::string user = refused.value("user", "");
  EXPECT_EQ(user, "uid:" + std::to_string(uid_));
  auto stored = attnSecFromJSON(refused["stored"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, BaseStrictDefault());

  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string sig = testing::signChange(testing::kOwnerKey, user, nonce, ts, loose, *stored);
  ASSERT_FALSE(sig.empty());
  auto ok = parsed(asTestUser(setLine(loose, sig, ts)));
  EXPECT_EQ(ok, base::parseJSON(R"({"ok":true,"base":null})").value());
  EXPECT_TRUE(logged("event=attn_base_loosened uid=" + std::to_string(uid_)));

  auto got = parsed(asTestUser(R"({"v":1,"op":"get"})"));
  ASSERT_TRUE(got.value("ok", false)) << got.dump();
  EXPECT_EQ(attnSecFromJSON(got["base"]).value(), BaseNormal(loose));

  // Tightening needs no signature.
  EXPECT_EQ(parsed(asTestUser(setLine(BaseStrictDefault()))).value("ok", false), true);
  const fs::path file = support_ / "attn_base" / (std::to_string(uid_) + ".json");
  EXPECT_EQ(base::readFileErrno(file.string()).value(), BaseCanonical(BaseStrictDefault()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Root is never answered; a user who is not the owner is unavailable.
  EXPECT_EQ(asUser(0, 0, R"({"v":1,"op":"get"})"), "CLOSED");
  writeRootFile(support_ / "owner", std::to_string(uid_ + 1) + "\n", 0644);
  EXPECT_EQ(parsed(asTestUser(R"({"v":1,"op":"get"})")).value("err", ""), "unavailable");
  writeRootFile(support_ / "owner", std::to_string(uid_) + "\n", 0644);

  // The daemon's own client, in a process of the test user.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string path = attnBaseSocketPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
    Client c;
    c.Path = path;
    auto l = c.Load();
    std::string out = l ? (*l ? BaseCanonical(**l) : "none") : "error " + l.error();
    auto a = c.Store(loose, "", 0);
    out += "|" + a.Err + "|" + a.User;
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out = collect({pid, p[0]});
  EXPECT_EQ(out, BaseCanonical(BaseStrictDefault()) + "|owner_signature|uid:" + std::to_string(uid_));
}

TEST_F(RootKeeper, LimitsOverTheSocketAsRoot) {
  auto srv = startAttnBaseKeeper(logger());
  ASSERT_TRUE(srv);
  EXPECT_EQ(collect(spawnAs(uid_, gid_, pyArgs({"limits", attnBaseSocketPath()})), 90s), "ok");
}

TEST_F(RootKeeper, StoreDirectoryChecksAsRoot) {
  auto srv = startAttnBaseKeeper(logger());
  ASSERT_TRUE(srv);
  ASSERT_EQ(parsed(asTestUser(setLine(BaseStrictDefault()))).value("ok", false), true);
  const fs::path dir = support_ / "attn_base";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"group writable", [&] { ::chmod(dir.c_str(), 0770); }, [&] { ::chmod(dir.c_str(), 0700); }},
      {"not root's", [&] { (void)!::chown(dir.c_str(), uid_, gid_); }, [&] { (void)!::chown(dir.c_str(), 0, 0); }},
      {"symbolic link",
       [&] {
         fs::rename(dir, support_ / "real");
         fs::create_directory_symlink(support_ / "real", dir);
       },
       [&] {
         fs::remove(dir);
         fs::rename(support_ / "real", dir);
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(parsed(asTestUser(setLine(BaseStrictDefault()))).value("err", ""), "failed") << c.name;
    auto got = parsed(asTestUser(R"({"v":1,"op":"get"})"));
    EXPECT_TRUE(got.value("ok", false)) << c.name << " " << got.dump();
    c.mend();
  }
  EXPECT_EQ(parsed(asTestUser(setLine(BaseStrictDefault()))).value("ok", false), true);

  // Without an owner pin nobody is served.
  fs::remove(support_ / "owner_pin");
  EXPECT_EQ(parsed(asTestUser(R"({"v":1,"op":"get"})")).value("err", ""), "unavailable");
}

// Waits for one byte on fd; the byte, or 0 after the timeout.
char waitByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return 0;
  char b = 0;
  return ::read(fd, &b, 1) == 1 ? b : 0;
}

// A keeper process that runs out of descriptors keeps serving once some are free again.
// The keeper side of AcceptSurvivesEmfileAsRoot, run in a fresh process (this test
// program started again with only this test): a keeper whose process has used up its
// descriptors. Reads its orders from descriptor 3 and answers on descriptor 4.
TEST(RootKeeperHelper, EmfileKeeper) {
  const char* path = std::getenv("MG_EMFILE_SOCKET");
  const char* dir = std::getenv("MG_EMFILE_DIR");
  const char* owner = std::getenv("MG_EMFILE_OWNER");
  if (!path || !dir || !owner) GTEST_SKIP() << "runs only as the keeper of AcceptSurvivesEmfileAsRoot";
  const int fromParent = 3, toParent = 4;
  rlimit rl{128, 128};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const uid_t ownerUID = static_cast<uid_t>(std::stoul(owner));
  auto k = std::make_shared<Keeper>();
  k->Dir = dir;
  k->Owner = [ownerUID] { return OwnerInfo{ownerUID, testing::kDeviceID, testing::kOwnerWallet, true}; };
  auto srv = KeeperServer::start(k, path, nullptr);
  if (!srv) ::_exit(2);
  // One connection first (root's, closed without a reply), so the accept task is surely
  // running before the descriptors run out: the sanitizers' own checks need a
  // descriptor the first time a thread of a new kind starts.
  {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(5);
    pollfd p{c, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 5000) != 1 || ::read(c, &b, 1) != 0) ::_exit(6);
    ::close(c);
  }
  std::vector<int> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  (void)!::write(toParent, "R", 1);
  if (waitByte(fromParent, 30000) != 'F') ::_exit(3);
  for (int fd : fillers) ::close(fd);
  if (waitByte(fromParent, 30000) != 'Q') ::_exit(4);
  const char r = srv->acceptRetries() > 0 ? 'Y' : 'N';
  (void)!::write(toParent, &r, 1);
  srv->stop();
  ::_exit(0);
}

TEST_F(RootKeeper, AcceptSurvivesEmfileAsRoot) {
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  const std::string path = attnBaseSocketPath();
  const std::string dir = (support_ / "attn_base").string();
  // The keeper runs in a new process started from this program, never in a fork of this
  // threaded one, so that it may start threads of its own.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_OUTPUT=")) env.emplace_back(*e);
  env.push_back("MG_EMFILE_SOCKET=" + path);
  env.push_back("MG_EMFILE_DIR=" + dir);
  env.push_back("MG_EMFILE_OWNER=" + std::to_string(uid_));
  std::vector<std::string> args{self, "--gtest_filter=RootKeeperHelper.EmfileKeeper"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 3);
  posix_spawn_file_actions_adddup2(&fa, toParent[1], 4);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  ::close(toChild[0]);
  ::close(toParent[1]);
  ASSERT_EQ(waitByte(toParent[0], 10000), 'R');
  Proc client = spawnAs(uid_, gid_, pyArgs({"wait", path, R"({"v":1,"op":"get"})", "30"}));
  std::this_thread::sleep_for(500ms);  // the keeper meets EMFILE and backs off meanwhile
  (void)!::write(toChild[1], "F", 1);
  EXPECT_EQ(collect(client), R"({"ok":true,"base":null})");
  (void)!::write(toChild[1], "Q", 1);
  EXPECT_EQ(waitByte(toParent[0], 10000), 'Y');
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(toChild[1]);
  ::close(toParent[0]);
}

Client* asClient(const std::shared_ptr<BaseStore>& s) { return dynamic_cast<Client*>(s.get()); }

TEST_F(RootKeeper, BaseStoreFactoryChoicesAsRoot) {
  // Another user owns the machine and no keeper listens: no store.
  EXPECT_FALSE(BaseStoreFactory());
  {
    // A root-owned keeper socket: an optional client.
    auto srv = startAttnBaseKeeper(logger());
    ASSERT_TRUE(srv);
    auto s = BaseStoreFactory();
    ASSERT_TRUE(asClient(s));
    EXPECT_FALSE(asClient(s)->Required());
    EXPECT_EQ(asClient(s)->Path, attnBaseSocketPath());
  }
  // An owner file that cannot be trusted: a required client.
  ::chmod((support_ / "owner").c_str(), 0666);
  auto s = BaseStoreFactory();
  ASSERT_TRUE(asClient(s));
  EXPECT_TRUE(asClient(s)->Required());
  // No owner recorded and a socket that is no longer root's: no store.
  fs::remove(support_ / "owner");
  (void)!::chown(attnBaseSocketPath().c_str(), uid_, gid_);
  EXPECT_FALSE(BaseStoreFactory());
  EXPECT_EQ(readOwnerFile().error(), kErrNoOwner);
}

TEST_F(RootKeeper, OwnerFileReadingAsRoot) {
  struct Case {
    std::string data;
    mode_t mode;
    std::string want;  // uid or error
  } cases[] = {
      {"1001\n", 0644, "1001"},     {"  42 \n", 0600, "42"},       {"0", 0644, "owner file malformed"},
      {"007", 0644, "owner file malformed"}, {"+5", 0644, "owner file malformed"},
      {"-5", 0644, "owner file malformed"},  {"12a", 0644, "owner file malformed"},
      {"", 0644, "owner file malformed"},    {"1001", 0664, "ownerpin: owner pin not root-owned / writable by others"},
      {std::string(60, ' ') + "1001", 0644, "1001"},
      {std::string(61, ' ') + "1001", 0644, "ownerpin: owner pin not root-owned / writable by others"},
      {"99999999999", 0644, "owner file malformed"},
  };
  for (const auto& c : cases) {
    writeRootFile(support_ / "owner", c.data, c.mode);
    auto r = readOwnerFile();
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.data;
  }
  fs::remove(support_ / "owner");
  fs::create_symlink(support_ / "owner_pin", support_ / "owner");
  EXPECT_EQ(readOwnerFile().error(), "ownerpin: owner pin not root-owned / writable by others");
}

}  // namespace
}  // namespace mossgate::attnbase
