#include "pkg/hostupdate/auto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/hostupdate/signer_test_util.h"
#include "test/support/harness.h"
#include "test/support/node_peer.h"
#include "test/support/tempdir.h"

namespace mossgate::hostupdate {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::SysTime kNow = *base::parseRFC3339("2027-01-01T00:00:00Z");
const std::string kPkg = "Mossgate-Host-1.1.0.pkg";

// A package of n bytes and its manifest entry.
std::string packageBytes(std::size_t n, char seed = 'p') {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 7);
  return s;
}

std::string sha256Of(const std::string& data, const testsupport::TempDir& dir) {
  const auto p = dir / "hash-input";
  testsupport::writeText(p, data);
  return *HashFile(p.string());
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The manifest server (test/harness/update_server.js) over HTTPS with a test CA, the
// files it serves, a release key and a checker pointed at it.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    fs::create_directories(srv_);
    fs::create_directories(dir_ / "ca");
    auto ca = testsupport::makeTestCA(dir_ / "ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_ = *ca;
    auto peer = testsupport::NodePeer::start("update_server.js",
                                             {"--cert", ca_.serverCert, "--key", ca_.serverKey, "--root", srv_.string()});
    ASSERT_TRUE(peer) << peer.error();
    server_ = std::move(*peer);
    auto ready = server_->readLine(20s);
    ASSERT_TRUE(ready) << ready.error();
    auto j = base::parseJSON(*ready);
    ASSERT_TRUE(j && j->value("ev", "") == "ready") << *ready;
    port_ = (*j)["port"].get<int>();
    signer_ = std::make_unique<OpensslSigner>(dir_, "release");
  }

  Json manifest(const std::string& version, const std::string& pkgData, std::int64_t seq = 7) {
    return Json{{"schema", 2},
                {"product", "mossgate-host-macos"},
                {"version", version},
                {"pkg", "Mossgate-Host-" + version + ".pkg"},
                {"sha256", sha256Of(pkgData, dir_)},
                {"size", pkgData.size()},
                {"seq", seq},
                {"expires", "2030-01-01T00:00:00Z"}};
  }

  // Publishes a signed manifest (and, when given, the package it names).
  void publish(const Json& m, const std::string* pkgData = nullptr) {
    const std::string bytes = base::marshalJSON(m);
    testsupport::writeText(srv_ / "m.json", bytes);
    testsupport::writeText(srv_ / "m.json.sig", "\n" + signer_->sign(bytes) + "\n");
    if (pkgData) testsupport::writeText(srv_ / m["pkg"].get<std::string>(), *pkgData);
    published_ = bytes;
  }

  std::string url(const std::string& prefix = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + prefix + "m.json";
  }

  AutoConfig config(const std::string& prefix = "") {
    AutoConfig c;
    c.ManifestURL = url(prefix);
    c.Dir = (dir_ / "updates").string();
    c.Current = "1.0.0";
    c.Keys = {signer_->publicKey()};
    c.HTTP.caFile = ca_.caCert;
    c.SessionActive = [this](const base::ContextPtr&) -> std::expected<bool, std::string> { return sessionActive_; };
    c.Apply = [this](const base::ContextPtr&, const std::string& pkg, std::string_view manifest, std::string_view sig,
                     const std::string& rollback) -> std::expected<void, std::string> {
      applied_.push_back({pkg, std::string(manifest), std::string(sig), rollback});
      if (!applyError_.empty()) return std::unexpected(applyError_);
      return {};
    };
    c.Now = [] { return kNow; };
    c.Logf = [this](std::string_view line) { logs_.emplace_back(line); };
    return c;
  }

  std::unique_ptr<Auto> checker(AutoConfig c) {
    auto a = Auto::NewAuto(std::move(c));
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : nullptr;
  }

  // The paths requested since the last call.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (;;) {
      auto line = server_->readLine(300ms);
      if (!line) break;
      auto j = base::parseJSON(*line);
      if (j && j->value("ev", "") == "request") {
        out.push_back((*j)["path"].get<std::string>());
        ua_ = (*j)["ua"].get<std::string>();
      }
    }
    return out;
  }

  std::size_t fetchesOf(const std::vector<std::string>& reqs, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& r : reqs) n += r.ends_with(suffix);
    return n;
  }

  std::vector<std::string> updateDirEntries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "updates", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Applied {
    std::string pkg, manifest, sig, rollback;
  };

  testsupport::TempDir dir_;
  fs::path srv_ = dir_ / "srv";
  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::NodePeer> server_;
  int port_ = 0;
  std::unique_ptr<OpensslSigner> signer_;
  std::string published_;
  bool sessionActive_ = false;
  std::string applyError_;
  std::vector<Applied> applied_;
  std::vector<std::string> logs_;
  std::string ua_;
};

TEST_F(UpdateServer, RunningVersionIsUpToDateWithoutDownloadOrLine) {
  const std::string pkg = packageBytes(1000);
  publish(manifest("1.0.0", pkg), &pkg);
  auto a = checker(config());
  auto r = a->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kUpToDate);
  auto reqs = requests();
  EXPECT_EQ(reqs, (std::vector<std::string>{"/m.json", "/m.json.sig"}));
  EXPECT_EQ(ua_, "mossgate-host-mac/1.0.0");
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(applied_.empty());
  EXPECT_FALSE(present(dir_ / "updates"));
}

TEST_F(UpdateServer, NewerPackageIsDownloadedAndHandedOver) {
  const std::string pkg = packageBytes(300000);
  publish(manifest("1.1.0", pkg), &pkg);
  auto a = checker(config());
  auto r = a->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kHanded);
  const fs::path target = dir_ / "updates" / kPkg;
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].pkg, target.string());
  EXPECT_EQ(applied_[0].manifest, published_);  // the exact bytes as served
  EXPECT_EQ(applied_[0].sig, signer_->sign(published_));  // trimmed
  EXPECT_EQ(applied_[0].rollback, "");
  EXPECT_EQ(testsupport::readText(target), pkg);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(logs_, (std::vector<std::string>{"event=autoupdate_downloaded version=1.1.0 size=300000",
                                             "event=autoupdate_handed version=1.1.0"}));

  // A failed hand-over ends the check with the updater's error.
  applyError_ = "bad package";
  r = a->Check(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "updater: bad package");
}

TEST_F(UpdateServer, RedirectsFollowHttpsOnlyAndAtMostFour) {
  const std::string pkg = packageBytes(5000);
  publish(manifest("1.1.0", pkg), &pkg);
  struct Case {
    std::string prefix;
    std::string err;  // empty: handed
  } cases[] = {
      {"redirect/4/", ""},
      {"redirect/5/", "redirect refused"},
      {"tohttp/", "redirect refused"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "updates");
    auto a = checker(config(c.prefix));
    auto r = a->Check(base::Context::background());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.prefix << r.error();
      EXPECT_EQ(*r, kHanded);
      // Manifest, signature and package each took five requests.
      EXPECT_EQ(requests().size(), 15u) << c.prefix;
    } else {
      ASSERT_FALSE(r) << c.prefix;
      EXPECT_EQ(r.error(), "GET " + url(c.prefix) + ": " + c.err);
      requests();
    }
  }
}

TEST_F(UpdateServer, FaultyPackageFailsAndLeavesNoPartialFile) {
  const std::string pkg = packageBytes(200000);
  Json m = manifest("1.1.0", pkg);
  Json badDigest = m;
  badDigest["sha256"] = std::string(64, 'a');
  struct Case {
    std::string name, prefix;
    Json m;
    std::string err;
  } cases[] = {
      {"short", "short/", m, "hostupdate: downloaded size differs from the manifest"},
      {"long", "long/", m, "GET https://127.0.0.1:" + std::to_string(port_) + "/long/" + kPkg + ": too large"},
      {"digest", "", badDigest, "hostupdate: downloaded sha256 differs from the manifest"},
      {"missing", "status/404/", m, "GET https://127.0.0.1:" + std::to_string(port_) + "/status/404/m.json: 404 Not Found"},
  };
  for (const auto& c : cases) {
    publish(c.m, &pkg);
    auto a = checker(config(c.prefix));
    auto r = a->Check(base::Context::background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.err) << c.name;
    EXPECT_FALSE(present(dir_ / "updates" / kPkg)) << c.name;
    for (const auto& e : updateDirEntries()) ADD_FAILURE() << c.name << ": left " << e;
    EXPECT_TRUE(applied_.empty());
  }
}

TEST_F(UpdateServer, WaitingSessionRechecksTheManifestAndReusesThePackage) {
  const std::string pkg = packageBytes(100000);
  publish(manifest("1.1.0", pkg), &pkg);
  sessionActive_ = true;
  auto a = checker(config());
  auto r = a->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kWaitingSession);
  EXPECT_EQ(fetchesOf(requests(), ".pkg"), 1u);
  EXPECT_EQ(logs_.back(), "event=autoupdate_waiting version=1.1.0 reason=desktop_session");
  EXPECT_EQ(a->next(r), 10min);

  // The next check fetches and verifies the manifest again, but not the package.
  sessionActive_ = false;
  r = a->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kHanded);
  auto reqs = requests();
  EXPECT_EQ(fetchesOf(reqs, "/m.json"), 1u);
  EXPECT_EQ(fetchesOf(reqs, "/m.json.sig"), 1u);
  EXPECT_EQ(fetchesOf(reqs, ".pkg"), 0u);

  // A session probe that fails counts as in use; a remote session comes first.
  AutoConfig c = config();
  c.SessionActive = [](const base::ContextPtr&) -> std::expected<bool, std::string> { return std::unexpected("who: exit status 1"); };
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or(""), kWaitingSession);
  c.Busy = [] { return true; };
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or(""), kWaitingRemote);
  EXPECT_EQ(logs_.back(), "event=autoupdate_waiting version=1.1.0 reason=remote_session");
}

TEST_F(UpdateServer, SequenceNumbersSeenSinceStart) {
  const std::string pkg = packageBytes(1000);
  auto a = checker(config());
  publish(manifest("1.0.0", pkg, 7));
  EXPECT_EQ(a->Check(base::Context::background()).value_or("?"), kUpToDate);
  publish(manifest("1.0.0", pkg, 7));  // an equal seq passes
  EXPECT_EQ(a->Check(base::Context::background()).value_or("?"), kUpToDate);
  publish(manifest("1.0.0", pkg, 6));
  auto r = a->Check(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hostupdate: release manifest is older than one already seen (seq)");
  EXPECT_EQ(logs_.back(),
            "event=autoupdate_stale_manifest seq=6 expires=2030-01-01T00:00:00Z "
            "err=\"hostupdate: release manifest is older than one already seen (seq)\"");
  // A restarted daemon has seen nothing yet.
  EXPECT_EQ(checker(config())->Check(base::Context::background()).value_or("?"), kUpToDate);
}

TEST_F(UpdateServer, OfferRules) {
  const std::string pkg = packageBytes(1000);
  Json off = manifest("1.1.0", pkg);
  off["mode"] = "off";
  publish(off, &pkg);
  EXPECT_EQ(checker(config())->Check(base::Context::background()).value_or("?"), kUpToDate);
  EXPECT_EQ(logs_.back(), "event=autoupdate_not_offered version=1.1.0 mode=\"off\" canary=0");

  Json canary = manifest("1.1.0", pkg);
  canary["test_devices"] = {"123456", "654321"};
  publish(canary, &pkg);
  AutoConfig c = config();
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or("?"), kUpToDate);  // no DeviceID
  EXPECT_EQ(logs_.back(), "event=autoupdate_not_offered version=1.1.0 mode=\"\" canary=2");
  c.DeviceID = [] { return std::string(); };
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or("?"), kUpToDate);
  c.DeviceID = [] { return std::string("111111"); };
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or("?"), kUpToDate);
  EXPECT_EQ(fetchesOf(requests(), ".pkg"), 0u);
  c.DeviceID = [] { return std::string("654321"); };
  EXPECT_EQ(checker(c)->Check(base::Context::background()).value_or("?"), kHanded);

  Json forced = manifest("1.1.0", pkg);
  forced["mode"] = "force";  // passed on to the updater, not acted on here
  publish(forced, &pkg);
  EXPECT_EQ(checker(config())->Check(base::Context::background()).value_or("?"), kHanded);
}

TEST_F(UpdateServer, RollbackPackageAndPrune) {
  const std::string pkg = packageBytes(4000, 'a');
  const std::string old = packageBytes(3000, 'b');
  Json m = manifest("1.1.0", pkg);
  m["rollback"] = {{"version", "1.0.0"},
                   {"pkg", "Mossgate-Host-1.0.0.pkg"},
                   {"sha256", sha256Of(old, dir_)},
                   {"size", old.size()}};
  publish(m, &pkg);
  fs::create_directories(dir_ / "updates");
  for (const char* name : {"Mossgate-Host-0.9.0.pkg", ".Mossgate-Host-1.1.0.pkg.0123", ".busy", "notes.txt"})
    testsupport::writeText(dir_ / "updates" / name, "x");

  // The rollback package is missing on the server: logged, and the update goes on.
  auto r = checker(config())->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].rollback, "");
  EXPECT_TRUE(std::any_of(logs_.begin(), logs_.end(), [](const std::string& l) {
    return l.starts_with("event=autoupdate_rollback_download_failed version=1.0.0 err=\"GET ") &&
           l.ends_with("/Mossgate-Host-1.0.0.pkg: 404 Not Found\"");
  }));

  testsupport::writeText(srv_ / "Mossgate-Host-1.0.0.pkg", old);
  r = checker(config())->Check(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_EQ(applied_[1].rollback, (dir_ / "updates" / "Mossgate-Host-1.0.0.pkg").string());
  EXPECT_EQ(updateDirEntries(), (std::vector<std::string>{".Mossgate-Host-1.1.0.pkg.0123", ".busy",
                                                          "Mossgate-Host-1.0.0.pkg", kPkg, "notes.txt"}));
}

// Three failures wait 5, 10 and 20 minutes; the success after them about an hour.
TEST_F(UpdateServer, RunBacksOffThenReturnsToTheInterval) {
  const std::string pkg = packageBytes(1000);
  AutoConfig c = config();
  std::vector<std::chrono::nanoseconds> sleeps;
  c.Random = [] { return 0.75; };
  c.Sleep = [&](const base::ContextPtr&, std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 4) publish(manifest("1.0.0", pkg));  // nothing is published before
    return sleeps.size() < 6;
  };
  auto a = checker(c);
  a->Run(base::Context::background(), 42s);
  ASSERT_EQ(sleeps.size(), 6u);
  EXPECT_EQ(sleeps[0], 42s);
  EXPECT_EQ(sleeps[1], 5min);
  EXPECT_EQ(sleeps[2], 10min);
  EXPECT_EQ(sleeps[3], 20min);
  EXPECT_EQ(sleeps[4], 63min);  // 1 h × (0.9 + 0.2 × 0.75)
  EXPECT_EQ(sleeps[5], 63min);
  EXPECT_EQ(a->Last(), kUpToDate);
  ASSERT_GE(logs_.size(), 3u);
  EXPECT_EQ(logs_[0], "event=autoupdate_failed retry_in=5m0s err=\"GET " + url() + ": 404 Not Found\"");
  EXPECT_TRUE(logs_[2].starts_with("event=autoupdate_failed retry_in=20m0s "));
}

TEST(AutoSchedule, BackoffDoublesToItsCapAndSpreadStaysWithinTenPercent) {
  AutoConfig c;
  c.ManifestURL = "https://updates.example/m.json";
  c.Dir = "/nonexistent/updates";
  c.Current = "1.0.0";
  c.Keys = {base::Bytes(32, 1)};
  c.SessionActive = [](const base::ContextPtr&) -> std::expected<bool, std::string> { return false; };
  c.Apply = [](auto&&...) -> std::expected<void, std::string> { return {}; };
  double rnd = 0;
  c.Random = [&] { return rnd; };
  auto a = std::move(*Auto::NewAuto(c));
  const std::expected<std::string, std::string> err = std::unexpected(std::string("x"));
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 12; ++i) got.push_back(a->next(err));
  EXPECT_EQ(got[0], 5min);
  EXPECT_EQ(got[1], 10min);
  EXPECT_EQ(got[2], 20min);
  EXPECT_EQ(got[8], 21h + 20min);
  EXPECT_EQ(got[9], 24h);
  EXPECT_EQ(got[11], 24h);
  EXPECT_EQ(a->next(std::string(kHanded)), 54min);
  rnd = 0.999999;
  EXPECT_LT(a->next(std::string(kUpToDate)), 66min);
  EXPECT_GT(a->next(std::string(kUpToDate)), 65min);
  EXPECT_EQ(a->next(std::string(kWaitingRemote)), 10min);
  EXPECT_EQ(a->next(err), 5min);  // a success reset the back-off
}

TEST(AutoBusy, MarkerTouchedWhileBusyAndRemovedOtherwiseAndAtTheEnd) {
  testsupport::TempDir dir;
  AutoConfig c;
  c.ManifestURL = "https://updates.example/m.json";
  c.Dir = (dir / "updates").string();
  c.Current = "1.0.0";
  c.Keys = {base::Bytes(32, 1)};
  c.SessionActive = [](const base::ContextPtr&) -> std::expected<bool, std::string> { return false; };
  c.Apply = [](auto&&...) -> std::expected<void, std::string> { return {}; };
  base::SysTime now = kNow;
  c.Now = [&] { return now; };
  std::atomic<bool> busy = true;
  c.Busy = [&] { return busy.load(); };
  const fs::path marker = dir / "updates" / ".busy";
  std::vector<std::string> seen;
  c.Sleep = [&](const base::ContextPtr&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, 10s);
    struct stat st{};
    if (::stat(marker.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(
                                       std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));
      seen.push_back("busy");
    } else {
      seen.push_back("free");
    }
    now += 10s;
    busy = seen.size() != 2;  // busy, busy, free, busy
    return seen.size() < 4;
  };
  auto a = std::move(*Auto::NewAuto(c));
  a->busyMarker(base::Context::background());
  EXPECT_EQ(seen, (std::vector<std::string>{"busy", "busy", "free", "busy"}));
  EXPECT_FALSE(present(marker));
}

TEST(AutoSettingsFile, ReadTable) {
  testsupport::TempDir dir;
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::string url;
    std::optional<bool> enabled;
  } cases[] = {
      {std::nullopt, true, "", std::nullopt},
      {R"({"manifest_url":"https://x.example/m.json"})", true, "https://x.example/m.json", std::nullopt},
      {R"({"enabled":false,"other":1})", true, "", false},
      {R"({"Enabled":true})", true, "", true},
      {"null", true, "", std::nullopt},
      {"{", false, "", std::nullopt},
      {"[]", false, "", std::nullopt},
      {R"({"enabled":"no"})", false, "", std::nullopt},
      {R"({"manifest_url":5})", false, "", std::nullopt},
      {"{\"manifest_url\":\"" + std::string(4078, 'a') + "\"}", false, "", std::nullopt},  // 4,096 + 1 bytes
  };
  for (const auto& c : cases) {
    fs::remove(dir / "update.json");
    if (c.text) testsupport::writeText(dir / "update.json", *c.text);
    auto s = ReadAutoSettings(dir.str());
    ASSERT_EQ(s.has_value(), c.ok) << c.text.value_or("(none)");
    if (!s) {
      EXPECT_EQ(s.error(), "update.json malformed");
      continue;
    }
    EXPECT_EQ(s->manifestURL, c.url);
    EXPECT_EQ(s->enabled, c.enabled);
  }
}

TEST(AutoConfigRules, URLsAndRequiredFields) {
  struct U {
    const char* url;
    bool loopback;
    const char* err;  // "" passes
  } urls[] = {
      {"https://updates.example/host/mac/manifest.json", false, ""},
      {"https://updates.example:8443/m.json", false, ""},
      {"http://updates.example/m.json", false, "hostupdate: manifest URL must be https"},
      {"http://127.0.0.1:8080/m.json", false, "hostupdate: manifest URL must be https"},
      {"http://127.0.0.1:8080/m.json", true, ""},
      {"http://localhost/m.json", true, ""},
      {"http://updates.example/m.json", true, "hostupdate: manifest URL must be https"},
      {"ftp://updates.example/m.json", false, "hostupdate: manifest URL must be https"},
      {"https://user:pw@updates.example/m.json", false, "hostupdate: bad manifest URL"},
      {"https://updates.example/m.json?x=1", false, "hostupdate: bad manifest URL"},
      {"https://updates.example/m.json#f", false, "hostupdate: bad manifest URL"},
      {"https:///m.json", false, "hostupdate: bad manifest URL"},
      {"not a url", false, "hostupdate: bad manifest URL"},
  };
  for (const auto& u : urls) {
    auto r = checkURL(u.url, u.loopback);
    EXPECT_EQ(r ? std::string() : r.error(), u.err) << u.url;
  }
  EXPECT_EQ(redactURL("https://user:pw@h.example:1/p/m.json?token=secret"), "https://h.example:1/p/m.json");
  EXPECT_EQ(redactURL("::"), "?");

  auto good = [] {
    AutoConfig c;
    c.ManifestURL = "https://updates.example/m.json";
    c.Dir = "/var/empty/updates";
    c.Current = "1.0.0";
    c.Keys = {base::Bytes(32, 1)};
    c.SessionActive = [](const base::ContextPtr&) -> std::expected<bool, std::string> { return false; };
    c.Apply = [](auto&&...) -> std::expected<void, std::string> { return {}; };
    return c;
  };
  ASSERT_TRUE(Auto::NewAuto(good()));
  EXPECT_EQ((*Auto::NewAuto(good()))->config().Profile.Product, "mossgate-host-macos");
  std::vector<std::pair<std::function<void(AutoConfig&)>, std::string>> bad = {
      {[](AutoConfig& c) { c.Keys.clear(); }, "hostupdate: no release key pinned in this build"},
      {[](AutoConfig& c) { c.Current = "1.0"; }, "hostupdate: updater not fully configured"},
      {[](AutoConfig& c) { c.Dir = "updates"; }, "hostupdate: updater not fully configured"},
      {[](AutoConfig& c) { c.SessionActive = nullptr; }, "hostupdate: updater not fully configured"},
      {[](AutoConfig& c) { c.Apply = nullptr; }, "hostupdate: updater not fully configured"},
      {[](AutoConfig& c) { c.ManifestURL = "http://updates.example/m.json"; }, "hostupdate: manifest URL must be https"},
  };
  for (auto& [change, err] : bad) {
    AutoConfig c = good();
    change(c);
    auto a = Auto::NewAuto(std::move(c));
    ASSERT_FALSE(a) << err;
    EXPECT_EQ(a.error(), err);
  }
}

TEST(HashFileTest, KnownDigestsAndMissingFile) {
  testsupport::TempDir dir;
  testsupport::writeText(dir / "empty", "");
  testsupport::writeText(dir / "abc", "abc");
  EXPECT_EQ(*HashFile((dir / "empty").string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*HashFile((dir / "abc").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = HashFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace mossgate::hostupdate
