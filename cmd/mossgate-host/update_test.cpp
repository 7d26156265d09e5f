#include "cmd/mossgate-host/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "cmd/mossgate-host/commands.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/hostupdate/manifest.h"
#include "pkg/hostupdate/updater_test_util.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Captured;

constexpr int kNobody = 65534;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string manifestFor(std::int64_t size) {
  return base::marshalJSON(base::Json{{"schema", 2},
                                      {"product", "mossgate-host-macos"},
                                      {"version", "1.1.0"},
                                      {"pkg", "Mossgate-Host-1.1.0.pkg"},
                                      {"sha256", std::string(64, 'a')},
                                      {"size", size},
                                      {"seq", 3},
                                      {"expires", "2030-01-01T00:00:00Z"}});
}

int runUpdate(std::vector<std::string> args, Captured& cap) { return cmdUpdate(Args(args), cap.io()); }

TEST(UpdateCommand, UsageAndUnknownSubcommand) {
  Captured none;
  EXPECT_EQ(runUpdate({}, none), 2);
  EXPECT_EQ(none.err(), std::string(kUpdateUsage) + "\n");
  if (isRoot()) GTEST_SKIP() << "the rest runs as the owner";
  Captured unknown;
  EXPECT_EQ(runUpdate({"frobnicate"}, unknown), 2);
  EXPECT_EQ(unknown.err(), "mossgate-host update: unknown subcommand frobnicate\n");
}

TEST(UpdateCommand, RootIsRefusedBeforeTheSubcommandAsRoot) {
  if (!isRoot()) GTEST_SKIP() << "needs an effective user id of 0";
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"frobnicate"}, {"status", "--allow-root"}}) {
    Captured cap;
    EXPECT_EQ(runUpdate(args, cap), 1);
    EXPECT_EQ(cap.err(), "mossgate-host: run as the owner, not root\n");
    EXPECT_EQ(cap.out(), "");
  }
}

class UpdateApplyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isRoot()) GTEST_SKIP() << "runs as the owner";
  }
  std::string updates() const { return (home_ / ".config/mossgate-host/updates").string(); }

  testsupport::TempDir home_;
  testsupport::ScopedEnv env_{"HOME", home_.str()};
};

TEST_F(UpdateApplyFiles, ErrorsComeBeforeAnyCopy) {
  testsupport::writeText(home_ / "Mossgate-Host-1.1.0.pkg", "package");
  testsupport::writeText(home_ / "big.json", std::string(4097, ' '));
  testsupport::writeText(home_ / "m.json", manifestFor(7));
  testsupport::writeText(home_ / "big.sig", std::string(1025, 'A'));
  testsupport::writeText(home_ / "m.sig", "c2ln\n");
  const std::string pkg = (home_ / "Mossgate-Host-1.1.0.pkg").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"apply", "--pkg", pkg, "--manifest", (home_ / "m.json").string()},
       "mossgate-host: apply needs --pkg, --manifest and --sig\n"},
      {{"apply", "--pkg", pkg, "--manifest", (home_ / "big.json").string(), "--sig", (home_ / "m.sig").string()},
       "mossgate-host: " + (home_ / "big.json").string() + ": too large\n"},
      {{"apply", "--pkg", pkg, "--manifest", (home_ / "m.json").string(), "--sig", (home_ / "big.sig").string()},
       "mossgate-host: " + (home_ / "big.sig").string() + ": too large\n"},
      {{"apply", "--pkg", pkg, "--manifest", (home_ / "none.json").string(), "--sig", (home_ / "m.sig").string()},
       "mossgate-host: open " + (home_ / "none.json").string() + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    EXPECT_EQ(runUpdate(c.args, cap), 1);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "");
    EXPECT_FALSE(fs::exists(updates() + "/Mossgate-Host-1.1.0.pkg"));
  }

  // A package larger than the manifest's size is refused before anything is copied.
  testsupport::writeText(home_ / "Mossgate-Host-1.1.0.pkg", "package+1");
  Captured big;
  EXPECT_EQ(runUpdate({"apply", "--pkg", pkg, "--manifest", (home_ / "m.json").string(), "--sig",
                       (home_ / "m.sig").string(), "--socket", (home_ / "none.sock").string()},
                      big),
            1);
  EXPECT_EQ(big.err(), "mossgate-host: " + pkg + ": too large\n");
  EXPECT_EQ(entries(updates()), std::vector<std::string>{});
}

TEST_F(UpdateApplyFiles, PlaceUpdateCopiesOnceAndKeepsWhatIsAlreadyThere) {
  const std::string src = (home_ / "Mossgate-Host-1.1.0.pkg").string();
  testsupport::writeText(src, "package bytes");
  auto placed = placeUpdate(src, updates(), 13);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, updates() + "/Mossgate-Host-1.1.0.pkg");
  EXPECT_EQ(testsupport::readText(*placed), "package bytes");
  struct stat st{};
  ASSERT_EQ(::stat(placed->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(updates().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Already in the update directory (named relative to the working directory too): used where it is.
  auto again = placeUpdate(*placed, updates() + "/", 13);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *placed);
  EXPECT_EQ(entries(updates()), std::vector<std::string>{"Mossgate-Host-1.1.0.pkg"});

  // Over the limit: refused, nothing left behind.
  testsupport::writeText(src, "package bytes, longer");
  auto big = placeUpdate(src, updates(), 13);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), src + ": too large");
  EXPECT_EQ(testsupport::readText(*placed), "package bytes");
  EXPECT_EQ(entries(updates()), std::vector<std::string>{"Mossgate-Host-1.1.0.pkg"});

  // A sparse file of 512 MiB + 1 bytes is refused without reading it.
  const std::string huge = (home_ / "huge.pkg").string();
  testsupport::writeText(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), hostupdate::kMaxPackageSize + 1), 0);
  auto h = placeUpdate(huge, updates(), hostupdate::kMaxPackageSize);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), huge + ": too large");
}

TEST_F(UpdateApplyFiles, ReadSmallLimits) {
  testsupport::writeText(home_ / "four", "abcd");
  EXPECT_EQ(readSmall((home_ / "four").string(), 4).value_or("?"), "abcd");
  auto r = readSmall((home_ / "four").string(), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (home_ / "four").string() + ": too large");
}

// The command run as "nobody" against the fake updater served by root (or by nobody).
class UpdateAgainstUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to serve the updater and run the command as another user";
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    ::chown(home_.c_str(), kNobody, kNobody);
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0777);
    sock_ = (dir_.path() / "run" / "updater.sock").string();
    testsupport::writeText(home_ / "m.json", manifest_, 0644);
    testsupport::writeText(home_ / "m.sig", "c2lnbmF0dXJl\n", 0644);  // sent with its newline
    testsupport::writeText(home_ / "Mossgate-Host-1.1.0.pkg", "1234567", 0644);
  }

  platform::RunResult run(std::vector<std::string> args) {
    platform::RunRequest req;
    req.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", MG_HOST_BINARY};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    req.combined = false;
    req.limit = 60s;
    return platform::Run(req);
  }

  std::vector<std::string> apply(const std::string& pkg) {
    return {"update", "apply", "--pkg", pkg, "--manifest", (home_ / "m.json").string(),
            "--sig", (home_ / "m.sig").string(), "--socket", sock_};
  }

  std::string updates() const { return (home_ / ".config/mossgate-host/updates").string(); }

  // Under /tmp: the command runs as nobody, who cannot pass a private TMPDIR.
  testsupport::TempDir dir_{"/tmp"};
  fs::path home_;
  std::string sock_;
  std::string manifest_ = manifestFor(7);
};

TEST_F(UpdateAgainstUpdater, ApplySendsTheRequestAndPrintsTheReplyAsRoot) {
  auto fake = hostupdate::FakeUpdater::start(sock_, "ok");
  ASSERT_TRUE(fake) << fake.error();
  auto r = run(apply((home_ / "Mossgate-Host-1.1.0.pkg").string()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.errOut;
  EXPECT_EQ(r.out,
            R"({"ok":true,"state":"idle","version":"1.2.3","detail":{"state":"idle","current_version":"1.2.3",)"
            R"("highest_seq":7,"updated":"2026-12-01T10:00:00Z"}})"
            "\n");
  auto got = (*fake)->readLine(10s);
  ASSERT_TRUE(got) << got.error();
  auto outer = base::parseJSON(*got);
  ASSERT_TRUE(outer);
  auto req = base::parseJSON((*outer)["got"].get<std::string>());
  ASSERT_TRUE(req) << *got;
  const std::string placed = updates() + "/Mossgate-Host-1.1.0.pkg";
  EXPECT_EQ(*req, (base::Json{{"op", "apply"},
                              {"pkg", placed},
                              {"manifest", base::encodeBase64(manifest_, base::Base64::Std)},
                              {"sig", "c2lnbmF0dXJl\n"}}));
  EXPECT_EQ(testsupport::readText(placed), "1234567");

  // A package already in the update directory is sent where it lies.
  r = run(apply(placed));
  EXPECT_EQ(r.exitCode, 0) << r.errOut;
  got = (*fake)->readLine(10s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(placed), std::string::npos);
  EXPECT_EQ(entries(updates()), std::vector<std::string>{"Mossgate-Host-1.1.0.pkg"});

  r = run({"update", "status", "--socket", sock_});
  EXPECT_EQ(r.exitCode, 0) << r.errOut;
  got = (*fake)->readLine(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"got": "{\"op\":\"status\"}\n"})");
}

TEST_F(UpdateAgainstUpdater, RefusalExitsOneWithTheReplyAsRoot) {
  auto fake = hostupdate::FakeUpdater::start(sock_, "refuse");
  ASSERT_TRUE(fake) << fake.error();
  auto r = run({"update", "status", "--socket", sock_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"bad package\"}\n");
}

TEST_F(UpdateAgainstUpdater, UpdaterNotRootIsRefusedAsRoot) {
  auto fake = hostupdate::FakeUpdater::start(sock_, "ok", kNobody);
  ASSERT_TRUE(fake) << fake.error();
  auto r = run(apply((home_ / "Mossgate-Host-1.1.0.pkg").string()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errOut, "mossgate-host: updater: hostupdate: updater socket is not served by root\n");
  auto got = (*fake)->readLine(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"got": ""})");
}

}  // namespace
}  // namespace mossgate::cmd
