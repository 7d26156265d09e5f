// Which seat daemons run: fake seat accounts and fake daemon slots whose processes
// record how they were stopped.
#include "pkg/hostsys/seats.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/hostsys/child_test_support.h"
#include "pkg/hostsys/server.h"

namespace mossgate::hostsys {
namespace {

using testing::FakeProc;
using testing::LogSink;

Account seat(std::uint32_t uid, std::string bytes) {
  Account a;
  a.UID = a.GID = uid;
  a.Name = "seat" + std::to_string(uid);
  a.Seat = std::move(bytes);
  return a;
}

// Seat accounts the test changes, and the daemons that the fake slots started.
struct Fixture {
  std::mutex mu;
  std::vector<Account> accounts;
  bool disabled = false;
  int children = 0;
  struct Started {
    std::uint32_t uid;
    std::string seat;
    std::shared_ptr<FakeProc> proc;
  };
  std::vector<Started> started;
  LogSink log;
  Server* server = nullptr;  // when set, a stop reads SeatUIDs (mu must be free then)

  void setAccounts(std::vector<Account> a) {
    std::lock_guard lk(mu);
    accounts = std::move(a);
  }
  std::vector<Started> daemons() {
    std::lock_guard lk(mu);
    return started;
  }
  bool waitStarted(std::size_t n) {
    return testsupport::eventually([&] { return daemons().size() >= n; });
  }

  Deps deps(std::string mode = "installed") {
    SeatDeps s;
    s.Accounts = [this] {
      std::lock_guard lk(mu);
      return accounts;
    };
    s.NewChild = [this] {
      auto c = std::make_shared<Child>();
      c->Logf = log.fn();
      c->Spawn = [this](const Account& a) -> std::expected<Proc, std::string> {
        auto p = std::make_shared<FakeProc>();
        std::lock_guard lk(mu);
        started.push_back({a.UID, a.Seat, p});
        Proc proc = p->proc();
        auto kill = proc.Kill, handoff = proc.Handoff;
        proc.Kill = [this, kill] {
          if (server) server->SeatUIDs();
          kill();
        };
        proc.Handoff = [this, handoff] {
          if (server) server->SeatUIDs();
          handoff();
        };
        return proc;
      };
      std::lock_guard lk(mu);
      ++children;
      return c;
    };
    Deps d;
    d.Mode = std::move(mode);
    d.Disabled = [this] {
      std::lock_guard lk(mu);
      return disabled;
    };
    d.Seats = std::move(s);
    d.Logf = log.fn();
    return d;
  }
};

TEST(EnsureSeats, StartsTheSeatsInAscendingOrderButNeverRootOrTheOwner) {
  Fixture f;
  f.setAccounts({seat(502, "b"), seat(0, "r"), seat(501, "a"), seat(600, "o"), seat(503, "old"), seat(503, "c")});
  Server s(f.deps());
  s.ensureSeats("", 600);
  ASSERT_TRUE(f.waitStarted(3));
  EXPECT_EQ(s.SeatUIDs(), (std::vector<std::uint32_t>{501, 502, 503}));
  auto lines = f.log.lines();
  std::vector<std::string> on;
  for (const auto& l : lines)
    if (l.rfind("event=seat_daemon_on", 0) == 0) on.push_back(l);
  EXPECT_EQ(on, (std::vector<std::string>{"event=seat_daemon_on uid=501", "event=seat_daemon_on uid=502",
                                          "event=seat_daemon_on uid=503"}));
  std::map<std::uint32_t, std::string> bytes;
  for (const auto& d : f.daemons()) bytes[d.uid] = d.seat;
  EXPECT_EQ(bytes, (std::map<std::uint32_t, std::string>{{501, "a"}, {502, "b"}, {503, "c"}}));

  // Nothing changed: nothing is started again; no owner (-1) lets no uid 0 in either.
  s.ensureSeats("", 600);
  s.ensureSeats("", -1);
  EXPECT_EQ(f.children, 4);  // the owner's uid got a slot once it was no longer the owner
  EXPECT_EQ(s.SeatUIDs(), (std::vector<std::uint32_t>{501, 502, 503, 600}));
}

TEST(EnsureSeats, TheGateOrTheDisabledMarkerStopsEverySeatPlainly) {
  struct Case {
    std::string state;
    bool disabled;
  } cases[] = {{"disabled", false},         {"downgraded", false},          {"floor_corrupt", false},
               {"bundle_untrusted", false}, {"not_in_applications", false}, {"pkg_install_present", false},
               {"", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.state + (tc.disabled ? " marker" : ""));
    Fixture f;
    f.setAccounts({seat(501, "a"), seat(502, "b")});
    Server s(f.deps());
    f.server = &s;
    s.ensureSeats("", -1);
    ASSERT_TRUE(f.waitStarted(2));
    ASSERT_TRUE(f.log.waitFor("owner_daemon_started", 2));
    {
      std::lock_guard lk(f.mu);
      f.disabled = tc.disabled;
    }
    s.ensureSeats(tc.state, -1);
    EXPECT_TRUE(s.SeatUIDs().empty());
    for (const auto& d : f.daemons()) {
      EXPECT_EQ(d.proc->kills(), 1) << d.uid;
      EXPECT_EQ(d.proc->handoffs(), 0) << d.uid;
    }
    EXPECT_EQ(f.log.count("event=seat_daemon_off uid=501 state=" + tc.state), 1u);
    EXPECT_EQ(f.log.count("event=seat_daemon_off uid=502 state=" + tc.state), 1u);
    // The gate staying closed starts nothing.
    s.ensureSeats(tc.state, -1);
    EXPECT_EQ(f.daemons().size(), 2u);
  }
}

TEST(EnsureSeats, NoSeatDaemonsOutsideInstalledModeOrWithoutSeatHooks) {
  Fixture f;
  f.setAccounts({seat(501, "a")});
  Server boot(f.deps("bootstrap"));
  boot.ensureSeats("", -1);
  EXPECT_TRUE(boot.SeatUIDs().empty());

  Deps noSeats = f.deps();
  noSeats.Seats.reset();
  Server none(std::move(noSeats));
  none.ensureSeats("", -1);
  Deps noChild = f.deps();
  noChild.Seats->NewChild = nullptr;
  Server half(std::move(noChild));
  half.ensureSeats("", -1);
  EXPECT_TRUE(none.SeatUIDs().empty());
  EXPECT_TRUE(half.SeatUIDs().empty());
  EXPECT_EQ(f.children, 0);
}

TEST(EnsureSeats, ChangedSeatBytesHandTheShellsOverAndStartANewChild) {
  Fixture f;
  f.setAccounts({seat(501, "v1"), seat(502, "same")});
  Server s(f.deps());
  f.server = &s;
  s.ensureSeats("", -1);
  ASSERT_TRUE(f.waitStarted(2));
  ASSERT_TRUE(f.log.waitFor("owner_daemon_started", 2));

  f.setAccounts({seat(501, "v2"), seat(502, "same")});
  s.ensureSeats("", -1);
  ASSERT_TRUE(f.waitStarted(3));
  auto d = f.daemons();
  ASSERT_EQ(d.size(), 3u);
  std::shared_ptr<FakeProc> old501, old502;
  for (std::size_t i = 0; i < 2; ++i) (d[i].uid == 501 ? old501 : old502) = d[i].proc;
  EXPECT_EQ(old501->handoffs(), 1);
  EXPECT_EQ(old501->kills(), 0);
  EXPECT_EQ(old502->handoffs() + old502->kills(), 0);
  EXPECT_EQ(d[2].uid, 501u);
  EXPECT_EQ(d[2].seat, "v2");
  EXPECT_EQ(f.children, 3);
  EXPECT_EQ(s.SeatUIDs(), (std::vector<std::uint32_t>{501, 502}));

  // The restart is logged, then the old daemon hands off, then the new slot comes on.
  auto lines = f.log.lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  const auto restart = at("event=seat_daemon_restart uid=501 reason=seat_file_changed");
  const auto handed = at("event=owner_daemon_handed_off uid=501");
  ASSERT_LT(restart, static_cast<long>(lines.size()));
  ASSERT_LT(handed, static_cast<long>(lines.size()));
  EXPECT_LT(restart, handed);
  EXPECT_EQ(f.log.count("event=seat_daemon_on uid=501"), 2u);
  EXPECT_EQ(f.log.count("seat_daemon_restart uid=502"), 0u);
}

TEST(EnsureSeats, ARemovedSeatIsStoppedAndADaemonThatExitedIsLeftToItsChild) {
  Fixture f;
  f.setAccounts({seat(501, "a"), seat(502, "b")});
  Server s(f.deps());
  s.ensureSeats("", -1);
  ASSERT_TRUE(f.waitStarted(2));
  f.setAccounts({seat(502, "b")});
  s.ensureSeats("", -1);
  EXPECT_EQ(s.SeatUIDs(), (std::vector<std::uint32_t>{502}));
  EXPECT_EQ(f.log.count("event=seat_daemon_off uid=501 state="), 1u);
  for (const auto& d : f.daemons()) EXPECT_EQ(d.proc->kills(), d.uid == 501 ? 1 : 0);
  EXPECT_EQ(f.children, 2);
}

}  // namespace
}  // namespace mossgate::hostsys
