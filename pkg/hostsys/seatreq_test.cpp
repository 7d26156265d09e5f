// Seat requests over the system socket: a fake system (server_test_support.h) with fake
// seat accounts, daemon slots and a seat operation that the test can hold, driven through
// real socket pairs and the socket's own handler.
#include "pkg/hostsys/seatreq.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "pkg/hostsys/prompts.h"
#include "pkg/hostsys/server_test_support.h"
#include "pkg/hostsys/wire_test_support.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
using testing::AuthScript;
using testing::FakeProc;
using testing::FakeSystem;
using testing::kOther;
using testing::kOwner;
using testing::kWallet;
using testing::outcome;
using testing::Wire;

constexpr char kAnnWallet[] = "0x3333333333333333333333333333333333333333";

// The seat registry's side: seat accounts (ann runs, ben's daemon cannot start), and an
// operation that answers `result`, or waits for release() when held.
struct FakeSeats {
  std::mutex m;
  std::condition_variable cv;
  SeatResult result;
  bool hold = false;
  bool released = false;
  std::vector<SeatRequest> reqs;
  int returned = 0;
  bool ctxDoneAtReturn = false;
  int accountsCalls = 0;  // one per daemon upkeep (Ensure)
  std::chrono::nanoseconds limit{0};

  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  std::size_t entered() {
    std::lock_guard lk(m);
    return reqs.size();
  }
  int upkeeps() {
    std::lock_guard lk(m);
    return accountsCalls;
  }
  SeatRequest lastReq() {
    std::lock_guard lk(m);
    return reqs.empty() ? SeatRequest() : reqs.back();
  }

  SeatDeps deps() {
    SeatDeps s;
    s.Accounts = [this] {
      std::lock_guard lk(m);
      ++accountsCalls;
      Account ann = testing::account(601, "ann"), ben = testing::account(602, "ben");
      ann.Seat = "ann's seat", ben.Seat = "ben's seat";
      return std::vector<Account>{ann, ben};
    };
    s.NewChild = [] {
      auto c = std::make_shared<Child>();
      c->Spawn = [](const Account& a) -> std::expected<Proc, std::string> {
        if (a.UID == 602) return std::unexpected(std::string("fork: no more processes"));
        return std::make_shared<FakeProc>()->proc();
      };
      return c;
    };
    s.Ops = [this](const base::ContextPtr& ctx, const SeatRequest& req) {
      std::unique_lock lk(m);
      reqs.push_back(req);
      if (hold) cv.wait(lk, [&] { return released; });
      ++returned;
      ctxDoneAtReturn = ctx->done();
      return result;
    };
    s.OpLimit = limit;
    return s;
  }
};

SeatRow row(std::uint32_t uid, std::string user) {
  SeatRow r;
  r.User = std::move(user);
  r.UID = uid;
  r.Wallet = kAnnWallet;
  r.Name = "Desk " + std::to_string(uid);
  r.Counts = true;
  r.DeviceID = "12345" + std::to_string(uid);
  r.Added = 1'700'000'000;
  r.Daemon = "stale";  // always replaced by the service's own view
  return r;
}

const std::string kList = R"({"v":1,"op":"seats-list")" + testing::authMember() + "}";
const std::string kAdd = R"({"v":1,"op":"seats-add","os_user":"ann","wallet":")" + std::string(kAnnWallet) +
                         R"(","name":"Desk","counts":true)" + testing::authMember() + "}";

struct Fixture {
  FakeSystem f;
  FakeSeats seats;
  std::unique_ptr<Wire> wire;
  Wire& w(const std::function<void(Deps&)>& change = nullptr) {
    if (!wire) {
      Deps d = f.deps();
      d.Seats = seats.deps();
      if (change) change(d);
      wire = std::make_unique<Wire>(std::move(d));
      wire->server().CheckBundle();  // as the supervisor does at start
    }
    return *wire;
  }
};

TEST(SeatRequests, ListByAnotherUserCarriesEachDaemon) {
  Fixture x;
  x.f.setOwner(kOwner);
  x.seats.result.Listed = true;
  x.seats.result.Info.Admin = kWallet;
  x.seats.result.Info.Seats = {row(601, "ann"), row(602, "ben"), row(603, "cat")};
  Wire& w = x.w();
  w.server().Ensure();  // the supervisor's upkeep starts the seat daemons
  ASSERT_TRUE(testsupport::eventually([&] {
    return w.server().seatDaemon(601) == "running" && w.server().seatDaemon(602) == "starting";
  }));
  const int upkeeps = x.seats.upkeeps();

  auto r = w.askJSON(kOther, kList);  // bob is not the owner
  ASSERT_EQ(outcome(r), "ok") << r.dump();
  ASSERT_EQ(r["seats"]["seats"].size(), 3u);
  EXPECT_EQ(r["seats"]["admin"], kWallet);
  EXPECT_EQ(r["seats"]["seats"][0]["daemon"], "running");
  EXPECT_EQ(r["seats"]["seats"][1]["daemon"], "starting");
  EXPECT_EQ(r["seats"]["seats"][2]["daemon"], "off");
  EXPECT_EQ(r["seats"]["seats"][0].dump(),
            R"({"user":"ann","uid":601,"wallet":"0x3333333333333333333333333333333333333333","name":"Desk 601",)"
            R"("counts":true,"deviceId":"12345601","added":1700000000,"daemon":"running"})");

  EXPECT_EQ(x.f.lastPrompt, SeatPrompt(x.seats.lastReq(), "bob"));
  EXPECT_EQ(x.seats.lastReq().Op, "list");
  EXPECT_EQ(x.seats.lastReq().By, "app uid:502 (administrator approved)");
  EXPECT_EQ(x.seats.upkeeps(), upkeeps);  // a listing changes no daemon
  EXPECT_EQ(x.f.log.count(R"(event=seats_op uid=502 op=list user="" code="")"), 1u);
  EXPECT_EQ(w.server().seatDaemon(0), "off");
  EXPECT_EQ(w.server().seatDaemon(-1), "off");
}

TEST(SeatRequests, RootAndAccountlessUsersNeverSeeADialog) {
  Fixture x;
  x.f.accounts[777] = testing::account(777, "");
  Wire& w = x.w();
  EXPECT_EQ(outcome(w.askJSON(0, kList)), "bad_peer: root uses `mossgate-host seats` directly");
  EXPECT_EQ(outcome(w.askJSON(777, kList)), "unknown_user: the requesting user is not a regular account");
  EXPECT_EQ(outcome(w.askJSON(778, kList)), "unknown_user: the requesting user is not a regular account");
  EXPECT_EQ(x.f.authCalls.load(), 0);
  EXPECT_EQ(x.seats.entered(), 0u);
}

TEST(SeatRequests, OneAtATimeFromDialogToTheOperationsEnd) {
  Fixture x;
  x.f.auth = AuthScript::Hang;
  x.f.authTimeout = 20s;
  Wire& w = x.w();
  auto first = w.send(kOwner, kList);
  ASSERT_TRUE(testsupport::eventually([&] { return x.f.authCalls.load() == 1; }));
  EXPECT_EQ(outcome(w.askJSON(kOther, kAdd)), "busy: another request is waiting for an administrator");
  EXPECT_EQ(outcome(w.askJSON(kOwner, kAdd)), "busy: another request is waiting for an administrator");
  EXPECT_EQ(x.f.authCalls.load(), 1);
  x.f.release();
  EXPECT_EQ(outcome(Wire::decode(Wire::reply(first.get()))), "not_authorized: an administrator did not approve");
  EXPECT_EQ(x.f.log.count(R"(event=seats_refused uid=501 op=list err="authorization refused: OSStatus 1")"), 1u);
  EXPECT_EQ(x.seats.entered(), 0u);
}

TEST(SeatRequests, OperationPastItsLimit) {
  Fixture x;
  x.seats.limit = 300ms;
  x.seats.hold = true;
  x.seats.result.Listed = true;
  Wire& w = x.w();
  EXPECT_EQ(outcome(w.askJSON(kOwner, kAdd)),
            "timeout: the seat change did not finish in time (it is stopped; see `sudo mossgate-host seats list`)");
  EXPECT_EQ(x.f.log.count("event=seats_op_timeout uid=501 op=add"), 1u);
  // The operation still runs and still holds the seat lock.
  EXPECT_EQ(outcome(w.askJSON(kOther, kList)), "busy: another request is waiting for an administrator");
  EXPECT_EQ(x.f.authCalls.load(), 1);
  {
    std::lock_guard lk(x.seats.m);
    EXPECT_EQ(x.seats.returned, 0);
    x.seats.hold = false;
  }
  x.seats.release();
  ASSERT_TRUE(x.f.log.waitFor(R"(event=seats_op uid=501 op=add user="ann" code="")"));
  {
    std::lock_guard lk(x.seats.m);
    EXPECT_TRUE(x.seats.ctxDoneAtReturn);  // it was given the ended context
  }
  EXPECT_EQ(outcome(w.askJSON(kOther, kList)), "ok");  // free once it returned
}

TEST(SeatRequests, ClientLeavingAfterApprovalStillEnsures) {
  Fixture x;
  x.seats.hold = true;
  x.seats.result.Listed = true;
  Wire& w = x.w();
  const int upkeeps = x.seats.upkeeps();
  auto c = w.send(kOwner, kAdd);
  ASSERT_TRUE(testsupport::eventually([&] { return x.seats.entered() == 1; }));
  ::shutdown(c.get(), SHUT_WR);  // the app goes
  EXPECT_EQ(outcome(Wire::decode(Wire::reply(c.get()))), "not_authorized: the client went away");
  EXPECT_EQ(x.f.log.count("event=seats_op_gone uid=501 op=add"), 1u);
  EXPECT_EQ(x.seats.lastReq().By, "app uid:501 (administrator approved)");
  x.seats.release();
  ASSERT_TRUE(x.f.log.waitFor("event=seats_op uid=501 op=add"));
  EXPECT_GT(x.seats.upkeeps(), upkeeps);  // the seat daemons were brought in line
  std::lock_guard lk(x.seats.m);
  EXPECT_TRUE(x.seats.ctxDoneAtReturn);
}

TEST(SeatRequests, ReplyShapes) {
  struct Case {
    std::string name;
    SeatResult result;
    std::string want;
  };
  SeatResult failedAdd;
  failedAdd.Listed = true;
  failedAdd.Code = "seat_exists";
  failedAdd.Message = "ann already has a seat";
  SeatResult empty;
  empty.Listed = true;
  SeatResult added;
  added.Listed = true;
  added.Info.Admin = kWallet;
  added.Info.PairingCode = "WXYZ-9876";
  added.Info.Upgraded = {"ann", "ben"};
  added.Info.NeedsUpgrade = true;
  SeatResult unknown;
  unknown.Code = "bad_request";
  unknown.Message = "unknown seat op";
  SeatResult listFailed;
  listFailed.Code = "seats_failed";
  listFailed.Message = "seats.json: permission denied";
  const Case cases[] = {
      {"failed add still lists", failedAdd,
       R"({"ok":false,"error":"seat_exists","message":"ann already has a seat","seats":{"admin":"","seats":[]}})"},
      {"no seats", empty, R"({"ok":true,"seats":{"admin":"","seats":[]}})"},
      {"everything set", added,
       R"({"ok":true,"seats":{"admin":"0x1111111111111111111111111111111111111111","seats":[],)"
       R"("pairingCode":"WXYZ-9876","upgraded":["ann","ben"],"needsUpgrade":true}})"},
      {"not listed", unknown, R"({"ok":false,"error":"bad_request","message":"unknown seat op"})"},
      {"listing failed", listFailed, R"({"ok":false,"error":"seats_failed","message":"seats.json: permission denied"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.seats.result = c.result;
    EXPECT_EQ(x.w().ask(kOwner, kAdd), c.want + "\n");
    EXPECT_TRUE(x.f.log.waitFor(R"(event=seats_op uid=501 op=add user="ann" code=")" + c.result.Code + "\""));
  }
}

TEST(SeatRequests, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setUp;
    std::string want;
    std::string line;  // logged, when not empty
  };
  const Case cases[] = {
      {"no seat operation", [](Fixture&) {}, "unavailable: team seats are not available in this build", ""},
      {"bootstrap", [](Fixture& x) { x.f.mode = "bootstrap"; }, "bootstrap: remote control is not set up yet", ""},
      {"right missing", [](Fixture& x) { x.f.ensureRightErr = "no right"; },
       "unavailable: the administrator check is not available on this Mac",
       "event=seats_refused uid=501 op=add reason=authorization_right_unavailable"},
      {"dialog timed out", [](Fixture& x) { x.f.auth = AuthScript::TimedOut; },
       "timeout: no administrator answered in time", R"(event=seats_refused uid=501 op=add err="timed out after 5m0s")"},
      {"nobody answered", [](Fixture& x) { x.f.unanswered(); }, "timeout: no administrator answered in time",
       R"(event=seats_refused uid=501 op=add err="timed out waiting for an administrator")"},
      {"right changed", [](Fixture& x) { x.f.rightOKFailFrom = 2; },
       "not_authorized: the administrator check changed while it was asked",
       "event=seats_refused uid=501 op=add reason=authorization_right_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    c.setUp(x);
    Wire& w = x.w([&](Deps& d) {
      if (c.name == "no seat operation") d.Seats->Ops = nullptr;
    });
    EXPECT_EQ(outcome(w.askJSON(kOwner, kAdd)), c.want);
    x.f.release();
    if (!c.line.empty()) {
      EXPECT_EQ(x.f.log.count(c.line), 1u);
    }
    EXPECT_EQ(x.seats.entered(), 0u);
  }
}

TEST(SeatRequests, AuthorizationReferenceChecked) {
  // Called directly: the socket refuses a short reference before the operation runs.
  Fixture x;
  Deps d = x.f.deps();
  d.Seats = x.seats.deps();
  auto srv = Server::New(std::move(d));
  ASSERT_TRUE(srv);
  SeatRequest req;
  req.Op = "list";
  const std::vector<std::uint8_t> shortRef(31, 1);
  const Reply r = (*srv)->SeatOp(base::Context::background(), testing::peer(kOwner), shortRef, req);
  EXPECT_EQ(r.Error + ": " + r.Message, "bad_request: authorization reference missing");
  EXPECT_EQ(x.f.authCalls.load(), 0);
}

}  // namespace
}  // namespace mossgate::hostsys
