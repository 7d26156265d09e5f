#include "pkg/deskagent/agent/vdmanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/deskagent/agent/fakevdbridge.h"
#include "pkg/deskagent/agent/vdfiles.h"
#include "test/support/tempdir.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using S = VDMachine::State;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t t0 = 1'700'000'000;

// What the owner's daemon accepts of "vdisplay_status.json": a regular file of at most
// 4096 bytes whose keys are matched without regard to case, whose state is one of the
// seven names and whose time is at most 30 s old and at most 60 s ahead.
struct StatusRead {
  std::string state = "unknown", reason, macos;
  std::int64_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0, displayId = 0, otherDisplays = 0;
  bool hidpi = false;
  std::int64_t updated = 0;
};

StatusRead readStatus(const fs::path& dir, std::int64_t now) {
  StatusRead out;
  struct stat st {};
  const fs::path p = dir / "vdisplay_status.json";
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return out;
  const auto doc = base::parseJSON(testsupport::readText(p));
  if (!doc || !doc->is_object()) return out;
  StatusRead r;
  base::ObjectReader rd(*doc);
  rd.get("state", r.state).get("reason", r.reason).get("width", r.width).get("height", r.height);
  rd.get("hidpi", r.hidpi).get("pixelWidth", r.pixelWidth).get("pixelHeight", r.pixelHeight);
  rd.get("displayId", r.displayId).get("otherDisplays", r.otherDisplays).get("macos", r.macos);
  rd.get("updated", r.updated);
  static const std::set<std::string> states = {"off", "unavailable", "standby", "waiting", "active", "degraded",
                                               "failed"};
  if (!rd.ok() || !states.contains(r.state) || r.updated < now - 30 || r.updated > now + 60) return out;
  return r;
}

class VDManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeVDBridge>();
    mgr_ = VirtualDisplayManager::make(q_, dir_.str(), fake_, fake_);
    mgr_->onDisplaysChanged = [this] { ++changes_; };
  }
  void TearDown() override {
    q_.sync([this] { mgr_.reset(); });
  }

  void request(std::string_view json) { testsupport::writeText(dir_ / "vdisplay.json", json); }
  void requestHD() { request(R"({"enabled":true,"width":1920,"height":1080})"); }
  // Starts the manager and runs its first tick (one second later).
  void start() {
    mgr_->start();
    clock_.advance(1s);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) clock_.advance(2s);
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  }
  template <class F>
  auto onQueue(F f) {
    decltype(f()) r;
    q_.sync([&] { r = f(); });
    return r;
  }
  std::pair<S, std::string> effective() { return onQueue([&] { return mgr_->effective(); }); }
  std::string summary() { return onQueue([&] { return mgr_->summary(); }); }
  StatusRead status() { return readStatus(dir_.path(), now()); }
  bool statusExists() const { return fs::exists(dir_ / "vdisplay_status.json"); }
  // Ticks until the machine is active and the display online; false when it never is.
  bool untilOnline() {
    for (int i = 0; i < 20; ++i) {
      if (effective().first == S::active) return true;
      ticks(1);
    }
    return false;
  }

  TempDir dir_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(t0))};
  SerialQueue q_{"mossgate.agent.main", clock_};
  std::shared_ptr<FakeVDBridge> fake_;
  std::shared_ptr<VirtualDisplayManager> mgr_;
  int changes_ = 0;  // read after a sync
};

TEST_F(VDManagerTest, HeadlessCreatesAndPublishes) {
  requestHD();
  start();
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::waiting, "no display connected; creating one"}));
  ASSERT_TRUE(untilOnline());
  EXPECT_EQ(fake_->creations(), 1);
  const VDCreateRequest request = fake_->requests().at(0);
  EXPECT_EQ(request.name, "Mossgate Display");
  EXPECT_EQ(request.vendorID, 0x4D47u);
  EXPECT_EQ(request.productID, 0x5644u);
  EXPECT_EQ(request.serial, 1u);
  EXPECT_EQ(request.widthMM, 443);
  EXPECT_EQ(request.first, (VDModeSize{1920, 1080}));
  EXPECT_EQ(request.second, (VDModeSize{0, 0}));
  EXPECT_EQ(summary(), "Virtual display: 1920×1080");
  EXPECT_EQ(changes_, 1);

  const StatusRead st = status();
  EXPECT_EQ(st.state, "active");
  EXPECT_EQ(st.width, 1920);
  EXPECT_EQ(st.pixelWidth, 1920);
  EXPECT_EQ(st.displayId, onQueue([&] { return static_cast<std::int64_t>(mgr_->displayID()); }));
  EXPECT_NE(st.displayId, 0);
  EXPECT_EQ(st.macos, "14.5.0");
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "vdisplay_status.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(VDManagerTest, DisplayThatNeverComesOnlineIsReleasedAndRetried) {
  fake_->setComesOnline(false);
  fake_->setGuiSession(false);
  requestHD();
  start();
  for (int i = 0; i < 10 && fake_->creations() == 0; ++i) ticks(1);
  ASSERT_EQ(fake_->creations(), 1);
  const std::int64_t createdAt = now();
  EXPECT_EQ(summary(), "Virtual display: waiting (waiting for WindowServer)");
  EXPECT_EQ(status().state, "waiting");
  EXPECT_EQ(status().reason, "waiting for WindowServer");
  // Still held at 6 s, released at the first tick after it.
  ticks(3);
  EXPECT_EQ(fake_->liveDisplays(), 1);
  ticks(1);
  EXPECT_EQ(fake_->liveDisplays(), 0);
  const std::int64_t lostAt = now();
  EXPECT_EQ(lostAt - createdAt, 8);
  const std::string text = "WindowServer did not show the display (no desktop session: log in to this computer once)";
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::failed, text + " (retry in 10 s)"}));
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().reason, text + " (retry in 10 s)");
  EXPECT_EQ(onQueue([&] { return mgr_->machine().onlineGraceNow(); }), 12);
  EXPECT_EQ(onQueue([&] { return mgr_->machine().nextAttempt(); }), static_cast<double>(lostAt + 10));
  EXPECT_EQ(changes_, 0);  // it was never on the screen

  // The retry after 10 s; this one gets 12 s, and with a session the shorter text.
  fake_->setGuiSession(true);
  ticks(5);
  ASSERT_EQ(fake_->creations(), 2);
  const std::int64_t second = now();
  ticks(6);
  EXPECT_EQ(fake_->liveDisplays(), 1);
  ticks(1);
  EXPECT_EQ(fake_->liveDisplays(), 0);
  EXPECT_EQ(now() - second, 14);
  EXPECT_EQ(effective().second, "WindowServer did not show the display (retry in 20 s)");
}

TEST_F(VDManagerTest, SteadyStateIsRewrittenEveryTenToTwelveSeconds) {
  requestHD();
  start();
  ASSERT_TRUE(untilOnline());
  std::vector<std::int64_t> writes;
  std::int64_t last = status().updated;
  for (int i = 0; i < 30; ++i) {
    ticks(1);
    const std::int64_t u = status().updated;
    if (u != last) writes.push_back(u - last);
    last = u;
  }
  ASSERT_GE(writes.size(), 4u);
  for (std::int64_t gap : writes) {
    EXPECT_GE(gap, 10);
    EXPECT_LE(gap, 12);
  }
  // A change is written at the tick that makes it: a monitor seen for 2 s ends it.
  fake_->addMonitor(7, 0x610, 0xA012);
  ticks(1);
  EXPECT_EQ(status().state, "active");
  EXPECT_EQ(status().otherDisplays, 1);
  ticks(1);
  EXPECT_EQ(status().state, "standby");
  EXPECT_EQ(status().updated, now());
  EXPECT_EQ(fake_->liveDisplays(), 0);
  EXPECT_EQ(changes_, 2);  // on, then off the screen
  EXPECT_EQ(summary(), "Virtual display: standby (a display is connected)");
}

TEST_F(VDManagerTest, NoStatusFileWhileOffSinceStartThenAnOffFile) {
  start();
  ticks(5);
  EXPECT_FALSE(statusExists());
  request(R"({"enabled":false,"width":1920})");
  ticks(3);
  EXPECT_FALSE(statusExists());
  EXPECT_EQ(summary(), "");
  requestHD();
  ticks(1);
  EXPECT_EQ(status().state, "waiting");
  ASSERT_TRUE(untilOnline());
  fs::remove(dir_ / "vdisplay.json");
  ticks(1);
  EXPECT_EQ(status().state, "off");
  EXPECT_EQ(status().reason, "");
  EXPECT_EQ(fake_->liveDisplays(), 0);
  EXPECT_EQ(summary(), "");
}

TEST_F(VDManagerTest, LinkedRequestIsUnreadable) {
  requestHD();
  start();
  ticks(1);
  // The same request reached through a link is refused.
  fs::rename(dir_ / "vdisplay.json", dir_ / "real.json");
  fs::create_symlink(dir_ / "real.json", dir_ / "vdisplay.json");
  ticks(1);
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::off, "unreadable vdisplay.json"}));
  EXPECT_EQ(status().reason, "unreadable vdisplay.json");
}

TEST_F(VDManagerTest, UntrustedFolderGetsNoStatusFile) {
  requestHD();
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0770), 0);
  start();
  ticks(8);
  EXPECT_FALSE(statusExists());
  // The request reads as absent.
  EXPECT_EQ(effective().first, S::off);
  EXPECT_EQ(fake_->creations(), 0);
}

TEST_F(VDManagerTest, TerminationsByGeneration) {
  requestHD();
  start();
  ASSERT_TRUE(untilOnline());
  ASSERT_TRUE(fake_->terminate(1));
  q_.sync([] {});
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::failed, "macOS removed the virtual display"}));
  EXPECT_EQ(status().state, "failed");  // written at once
  EXPECT_EQ(changes_, 2);
  ticks(5);
  ASSERT_TRUE(untilOnline());
  ASSERT_EQ(fake_->creations(), 2);
  // The first display's termination arrives late: nothing changes.
  ASSERT_TRUE(fake_->terminate(1));
  q_.sync([] {});
  EXPECT_EQ(effective().first, S::active);
  EXPECT_EQ(fake_->liveDisplays(), 1);
  ASSERT_TRUE(fake_->terminate(2));
  q_.sync([] {});
  EXPECT_EQ(effective().first, S::failed);
  EXPECT_EQ(fake_->liveDisplays(), 0);
}

TEST_F(VDManagerTest, CreationErrorsBecomeTheReason) {
  const struct {
    std::optional<std::string> error;
    std::string reason;
  } cases[] = {
      {"WindowServer refused the virtual display (no GUI session?)",
       "WindowServer refused the virtual display (no GUI session?)"},
      {"applySettings refused the mode", "applySettings refused the mode"},
      {std::nullopt, "creation failed"},
  };
  requestHD();
  start();
  for (const auto& c : cases) {
    fake_->setCreateError(std::optional<std::optional<std::string>>(c.error));
    const int before = fake_->creations();
    for (int i = 0; i < 200 && fake_->creations() == before; ++i) ticks(1);
    // The error at the tick of the creation, then with the retry's countdown.
    EXPECT_EQ(effective(), (std::pair<S, std::string>{S::failed, c.reason}));
    EXPECT_EQ(status().reason, c.reason);
    ticks(1);
    EXPECT_EQ(effective().second.rfind(c.reason + " (retry in ", 0), 0u) << effective().second;
  }
  fake_->setCreateError(std::nullopt);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (effective().first == S::active) return true;
      ticks(1);
    }
    return false;
  }());
}

TEST_F(VDManagerTest, OtherModeIsDegradedAndRecovers) {
  fake_->setShownMode(VDModeInfo{1280, 720, 1280, 720});
  request(R"({"enabled":true,"width":1920,"height":1080,"hidpi":true})");
  start();
  for (int i = 0; i < 10 && effective().first != S::degraded; ++i) ticks(1);
  const std::string problem = "macOS shows 1280×720 (1280×720 px), not 1920×1080 HiDPI (3840×2160 px)";
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::degraded, problem}));
  EXPECT_EQ(summary(), "Virtual display: on, other mode (" + problem + ")");
  EXPECT_EQ(fake_->configures(), 1);
  EXPECT_EQ(status().state, "degraded");
  EXPECT_TRUE(status().hidpi);
  EXPECT_EQ(status().pixelWidth, 3840);
  fake_->setShownMode(std::nullopt);  // the system now shows the mode asked for
  ticks(1);
  EXPECT_EQ(effective(), (std::pair<S, std::string>{S::active, ""}));
  EXPECT_EQ(summary(), "Virtual display: 1920×1080 HiDPI");
  EXPECT_EQ(fake_->liveDisplays(), 1);  // a mode problem never releases the display
}

TEST_F(VDManagerTest, UnreadableDisplayListSkipsTheMachine) {
  requestHD();
  fake_->setListReadable(false);
  start();
  ticks(10);
  EXPECT_EQ(fake_->creations(), 0);
  EXPECT_EQ(effective().first, S::off);
  fake_->setListReadable(true);
  ticks(1);
  EXPECT_EQ(effective().first, S::waiting);
}

TEST(VDManagerProbe, ExitCodesWithTheFake) {
  const auto run = [](FakeVDBridge& f, int w, int h, bool hidpi, std::string& out) {
    std::ostringstream os;
    const int code = VirtualDisplayManager::probe(f, f, os, w, h, hidpi, 0.2);
    out = os.str();
    return code;
  };
  std::string out;
  {
    FakeVDBridge f;
    f.setOSMajor(12);
    EXPECT_EQ(run(f, 1920, 1080, false, out), 3);
    EXPECT_EQ(out,
              "macOS 14.5.0 gui_session=true capability=unavailable(\"needs macOS 13 or later\")\n"
              "online displays before: []\n");
  }
  {
    FakeVDBridge f;
    EXPECT_EQ(run(f, 3840, 2160, true, out), 2);
    EXPECT_NE(out.find("\nsize not allowed\n"), std::string::npos);
  }
  {
    FakeVDBridge f;
    f.setCreateError(std::optional<std::string>("WindowServer refused the virtual display (no GUI session?)"));
    EXPECT_EQ(run(f, 1920, 1080, false, out), 1);
    EXPECT_NE(out.find("create failed: WindowServer refused the virtual display (no GUI session?)\n"),
              std::string::npos);
  }
  {
    FakeVDBridge f;
    f.addMonitor(7, 0x610, 0xA012);
    EXPECT_EQ(run(f, 2560, 1440, true, out), 0);
    EXPECT_EQ(out,
              "macOS 14.5.0 gui_session=true capability=available\n"
              "online displays before: [7]\n"
              "created display 100; current mode 2560x1440 (5120x2880 px); as asked\n"
              "online displays now: [\"7:610/a012\", \"100:4d47/5644\"] main=7\n"
              "released\n");
    EXPECT_EQ(f.liveDisplays(), 0);
  }
}

TEST(VDFilesTest, ReadsOnlyARegularOwnFileOfAtMost1024Bytes) {
  TempDir dir;
  const fs::path p = dir / "vdisplay.json";
  EXPECT_EQ(VDFiles::readConfig(dir.str()), std::nullopt);
  testsupport::writeText(p, "{}");
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "{}");
  testsupport::writeText(p, std::string(1025, ' '));
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "x");
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "x");
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "x");  // refused without waiting for a writer
  fs::remove(p);
  testsupport::writeText(dir / "other", "{}");
  fs::create_symlink(dir / "other", p);
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "x");
  // A folder reached through a link, or open to others, is not trusted.
  fs::remove(p);
  testsupport::writeText(p, "{}");
  fs::create_directory_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(VDFiles::dirOK((dir / "link").string()));
  EXPECT_EQ(VDFiles::readConfig((dir / "link").string()), std::nullopt);
  ASSERT_EQ(::chmod(dir.str().c_str(), 0705), 0);
  EXPECT_EQ(VDFiles::readConfig(dir.str()), std::nullopt);
  VDFiles::writeStatus(dir.str(), "{}");
  EXPECT_FALSE(fs::exists(dir / "vdisplay_status.json"));
  ASSERT_EQ(::chmod(dir.str().c_str(), 0700), 0);
  VDFiles::writeStatus(dir.str(), "{}");
  EXPECT_EQ(testsupport::readText(dir / "vdisplay_status.json"), "{}");
}

TEST(VDFilesTest, OtherOwnersRequestIsUnreadableAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const fs::path p = dir / "vdisplay.json";
  testsupport::writeText(p, R"({"enabled":true,"width":1920,"height":1080})");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(VDFiles::readConfig(dir.str()), "x");
  EXPECT_EQ(VDConfig::parse(VDFiles::readConfig(dir.str())).error, "unreadable vdisplay.json");
}

// This system's form: the X display's monitors are listed, and the feature is unavailable.
TEST(X11VDRuntimeTest, ListsMonitorsAndReportsUnavailable) {
  if (!testsupport::XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  auto xd = testsupport::XDisplay::start({.width = 800, .height = 600});
  ASSERT_TRUE(xd) << xd.error();
  auto rt = std::make_shared<X11VDRuntime>((*xd)->name());
  EXPECT_TRUE(rt->guiSession());
  const auto list = rt->onlineDisplayList();
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  // Xvfb's outputs carry no EDID: vendor and model 0, so no monitor is counted.
  for (const VDDisplay& d : *list) {
    EXPECT_NE(d.id, 0u);
    EXPECT_EQ(d.vendor, 0u);
    EXPECT_EQ(d.model, 0u);
  }
  EXPECT_FALSE(rt->osString().empty());
  X11VDRuntime none(":65000");
  EXPECT_FALSE(none.guiSession());
  EXPECT_EQ(none.onlineDisplayList(), std::nullopt);

  UnsupportedBridge bridge;
  std::ostringstream out;
  EXPECT_EQ(VirtualDisplayManager::probe(bridge, *rt, out, 1920, 1080, false, 0), 3);
  EXPECT_NE(out.str().find(" gui_session=true capability=unavailable(\"not supported on this system\")\n"),
            std::string::npos)
      << out.str();

  // An enabled request reads as unavailable in the status file and the menu.
  TempDir dir;
  testsupport::writeText(dir / "vdisplay.json", R"({"enabled":true,"width":1920,"height":1080})");
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(t0))};
  SerialQueue q{"mossgate.agent.main", clock};
  auto mgr = VirtualDisplayManager::make(q, dir.str(), std::make_shared<UnsupportedBridge>(), rt);
  mgr->start();
  clock.advance(1s);
  std::string summary;
  q.sync([&] { summary = mgr->summary(); });
  EXPECT_EQ(summary, "Virtual display: unavailable (not supported on this system)");
  const StatusRead st = readStatus(dir.path(), t0 + 1);
  EXPECT_EQ(st.state, "unavailable");
  EXPECT_EQ(st.reason, "not supported on this system");
  EXPECT_EQ(st.macos, rt->osString().substr(0, 32));
  q.sync([&] { mgr.reset(); });
}

}  // namespace
}  // namespace mossgate::deskagent
