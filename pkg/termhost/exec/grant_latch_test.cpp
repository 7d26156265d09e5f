#include "pkg/termhost/exec/grant_latch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/termhost/exec/grant_test_store.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using attnbase::AttnSecSettings;
using attnbase::BaseAnswer;
using attnbase::BaseStrictDefault;
using namespace std::chrono_literals;

AttnSecSettings loose() {
  AttnSecSettings s;
  s.McpMode = "trust";
  s.CliGui = true;
  s.CliInbox = true;
  s.ExecAllow = {"ls *", "git status"};
  return s;
}

TEST(GrantLatchFile, OffUntilTheFirstGrantThenCaps) {
  testsupport::TempDir dir;
  grantLatch l;
  l.configure(dir.str(), nullptr);
  // No file: the input passes unchanged.
  auto r = l.apply(loose());
  EXPECT_FALSE(r.capped);
  EXPECT_EQ(r.settings, loose());
  EXPECT_FALSE(l.on());

  // The first grant latches the settings of that moment, and the file keeps them.
  AttnSecSettings base;
  base.McpMode = "normal";
  base.ExecApproval = true;
  base.ExecAllow = {"git status", "make"};
  l.start(base);
  EXPECT_TRUE(l.on());
  auto text = base::readFileErrno(dir.str() + "/attn.base.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"exec_approval":true,"exec_allow":["git status","make"],"mcp_mode":"normal"})");
  struct stat st;
  ASSERT_EQ(::stat((dir.str() + "/attn.base.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start changes nothing.
  l.start(loose());
  EXPECT_EQ(l.base()->McpMode, "normal");

  struct Case {
    const char* name;
    AttnSecSettings in;
    AttnSecSettings want;
    bool capped;
  };
  AttnSecSettings trustIn = base;
  trustIn.McpMode = "trust";
  AttnSecSettings strictIn = base;
  strictIn.McpMode = "strict";
  AttnSecSettings emptyMode = base;
  emptyMode.McpMode = "";
  AttnSecSettings moreAllow = base;
  moreAllow.ExecAllow = {"rm -rf *", "make", "git status"};
  AttnSecSettings moreAllowWant = base;
  moreAllowWant.ExecAllow = {"make", "git status"};
  AttnSecSettings fewerAllow = base;
  fewerAllow.ExecAllow = {"make"};
  AttnSecSettings approvalOff = base;
  approvalOff.ExecApproval = false;
  AttnSecSettings switches = base;
  switches.CliGui = switches.CliInbox = true;
  switches.CodeTermRO = true;
  AttnSecSettings switchesWant = base;
  switchesWant.CodeTermRO = true;
  AttnSecSettings tighter = base;
  tighter.Security = true;
  const std::vector<Case> cases = {
      {"same", base, base, false},
      {"trust capped at normal", trustIn, base, true},
      {"strict stays strict", strictIn, strictIn, false},
      {"empty mode ranks as normal", emptyMode, emptyMode, false},
      {"unknown allow pattern dropped", moreAllow, moreAllowWant, true},
      {"removed pattern stays removed", fewerAllow, fewerAllow, false},
      {"exec approval stays on", approvalOff, base, true},
      {"switches capped, code_term_ro passes", switches, switchesWant, true},
      {"tightening passes", tighter, tighter, false},
  };
  for (const Case& c : cases) {
    auto got = l.apply(c.in);
    EXPECT_EQ(got.settings, c.want) << c.name;
    EXPECT_EQ(got.capped, c.capped) << c.name;
  }

  // The owner moves the base on the security page; the file follows.
  l.set([](AttnSecSettings& b) { b.ExecApproval = false; });
  EXPECT_FALSE(l.apply(approvalOff).capped);
  text = base::readFileErrno(dir.str() + "/attn.base.json");
  EXPECT_EQ(*text, R"({"exec_allow":["git status","make"],"mcp_mode":"normal"})");

  // A new daemon finds the file and is on at once.
  grantLatch again;
  again.configure(dir.str(), nullptr);
  EXPECT_TRUE(again.apply(trustIn).capped);
}

TEST(GrantLatchFile, UnparsableFileIsTheStrictDefaultAndSetIsIgnoredWhileOff) {
  testsupport::TempDir dir;
  grantLatch off;
  off.configure(dir.str(), nullptr);
  off.set([](AttnSecSettings& b) { b.McpMode = "trust"; });
  EXPECT_FALSE(off.on());
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/attn.base.json"));

  ASSERT_TRUE(base::writeFileAtomic(dir.str() + "/attn.base.json", "{not json", 0600));
  grantLatch l;
  l.configure(dir.str(), nullptr);
  auto r = l.apply(loose());
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.settings.McpMode, "strict");
  EXPECT_TRUE(r.settings.Security);
  EXPECT_TRUE(r.settings.ExecApproval);
  EXPECT_TRUE(r.settings.ExecAllow.empty());
  EXPECT_FALSE(r.settings.CliGui);
}

TEST(GrantLatchStore, FreshStoreMergesWithTheFileAndStores) {
  testsupport::TempDir dir;
  AttnSecSettings file;
  file.McpMode = "normal";
  file.ExecAllow = {"make", "ls"};
  file.CliGui = true;
  ASSERT_TRUE(base::writeFileAtomic(dir.str() + "/attn.base.json", latchFileText(file), 0600));
  auto store = std::make_shared<FakeStore>();
  grantLatch l;
  l.configure(dir.str(), store);
  // Before the store answered, the strict default applies.
  auto r = l.apply(loose());
  EXPECT_EQ(r.settings.McpMode, "strict");
  EXPECT_TRUE(r.capped);
  EXPECT_TRUE(l.refreshDue());
  l.refresh();  // load: nothing stored; the merge takes the last settings read
  EXPECT_EQ(store->loads, 1);
  ASSERT_EQ(store->stores.size(), 1u);
  AttnSecSettings want = attnbase::BaseTighter(attnbase::BaseNormal(loose()), file);
  EXPECT_EQ(store->stores[0].base, want);
  EXPECT_EQ(store->stores[0].sig, "");
  EXPECT_EQ(*l.base(), want);
  r = l.apply(loose());
  EXPECT_EQ(r.settings.McpMode, "normal");
  EXPECT_TRUE(r.settings.ExecAllow.empty());  // no pattern is in both
  EXPECT_TRUE(r.settings.CliGui);             // on in both
  EXPECT_FALSE(r.settings.CliInbox);          // off in the file
  EXPECT_FALSE(l.refreshDue());
}

TEST(GrantLatchStore, RefusedMergeFallsBackToStrictAndPendsForSignature) {
  testsupport::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  AttnSecSettings held = BaseStrictDefault();
  store->answers = {BaseAnswer{false, "owner_signature", "n1", "501", held}};
  grantLatch l;
  l.configure(dir.str(), store);
  l.apply(loose());
  l.refresh();
  EXPECT_EQ(*l.base(), BaseStrictDefault());
  auto p = l.pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->base, attnbase::BaseNormal(loose()));
  EXPECT_EQ(p->hash, attnbase::BaseHash(loose()));
  EXPECT_EQ(p->nonce, "n1");
  EXPECT_EQ(p->user, "501");
  EXPECT_EQ(p->stored, BaseStrictDefault());

  // A hash of another base; then a stale signature refreshes the nonce; then success.
  EXPECT_EQ(l.sign(std::string(64, '0'), "sig", 5), "bad_request");
  store->answers = {BaseAnswer{false, "owner_signature", "n2", "501", std::nullopt},
                    BaseAnswer{false, "", {}, {}, {}}, BaseAnswer{false, "unavailable", {}, {}, {}},
                    BaseAnswer{true, {}, {}, {}, {}}};
  EXPECT_EQ(l.sign(p->hash, "stale", 6), "owner_signature");
  EXPECT_EQ(l.pending()->nonce, "n2");
  EXPECT_EQ(l.sign(p->hash, "x", 7), "failed");
  EXPECT_EQ(l.sign(p->hash, "x", 8), "unavailable");
  EXPECT_EQ(l.sign(p->hash, "good", 9), "");
  EXPECT_EQ(store->stores.back().sig, "good");
  EXPECT_EQ(store->stores.back().ts, 9);
  EXPECT_EQ(store->stores.back().base, attnbase::BaseNormal(loose()));
  EXPECT_FALSE(l.pending());
  EXPECT_EQ(l.sign(p->hash, "good", 9), "gone");
  // Signing does not reload the in-memory base.
  EXPECT_EQ(*l.base(), BaseStrictDefault());
}

TEST(GrantLatchStore, SignWithoutStoreIsGoneAndStoredBaseIsNormalised) {
  grantLatch none;
  EXPECT_EQ(none.sign("h", "s", 1), "gone");

  auto store = std::make_shared<FakeStore>();
  AttnSecSettings stored;
  stored.McpMode = "bogus";
  stored.ExecAllow = {"b", "a", "a"};
  store->loadResult = stored;
  grantLatch l;
  l.configure("", store);
  l.refresh();
  EXPECT_EQ(l.base()->McpMode, "strict");
  EXPECT_EQ(l.base()->ExecAllow, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.sign("h", "s", 1), "gone");  // nothing pending
  // set moves the base; the store gets it on the next refresh.
  l.set([](AttnSecSettings& b) { b.ExecAllow.push_back("c"); });
  EXPECT_TRUE(l.refreshDue());
  l.refresh();
  ASSERT_EQ(store->stores.size(), 1u);
  EXPECT_EQ(store->stores[0].base.ExecAllow, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GrantLatchStore, NoKeeperFallsBackToTheFileUnlessRequired) {
  testsupport::TempDir dir;
  AttnSecSettings file;
  file.McpMode = "normal";
  ASSERT_TRUE(base::writeFileAtomic(dir.str() + "/attn.base.json", latchFileText(file), 0600));
  auto store = std::make_shared<FakeStore>();
  store->loadResult = std::unexpected(std::string(attnbase::kErrNoRootBase));
  grantLatch l;
  l.configure(dir.str(), store);
  l.refresh();
  EXPECT_FALSE(l.refreshDue());
  EXPECT_EQ(*l.base(), file);
  EXPECT_EQ(l.apply(loose()).settings.McpMode, "normal");
  // Later saves go to the file, not the store.
  l.set([](AttnSecSettings& b) { b.CliGui = true; });
  EXPECT_TRUE(store->stores.empty());
  EXPECT_EQ(*base::readFileErrno(dir.str() + "/attn.base.json"), R"({"cli_gui":true,"mcp_mode":"normal"})");
}

TEST(GrantLatchStore, FailingStoreGivesStrictAndRetriesAfter30Seconds) {
  for (bool required : {false, true}) {
    auto store = std::make_shared<FakeStore>();
    store->required = required;
    store->loadResult = std::unexpected(required ? std::string(attnbase::kErrNoRootBase)
                                                 : std::string("unavailable"));
    base::SysTime now = base::fromUnixMillis(1'700'000'000'000);
    grantLatch l;
    l.setClock([&] { return now; });
    l.configure("", store);
    l.refresh();
    EXPECT_EQ(store->loads, 1);
    EXPECT_EQ(l.apply(loose()).settings.McpMode, "strict");
    now += 29s;
    EXPECT_FALSE(l.refreshDue());
    l.refresh();
    EXPECT_EQ(store->loads, 1);
    now += 1s;
    EXPECT_TRUE(l.refreshDue());
    AttnSecSettings held;
    held.McpMode = "trust";
    store->loadResult = held;
    l.refresh();
    EXPECT_EQ(store->loads, 2);
    EXPECT_EQ(l.apply(loose()).settings.McpMode, "trust");
  }
}

TEST(GrantLatchStore, AStoreThatNeverAnswersHoldsUpNoReader) {
  auto store = std::make_shared<FakeStore>();
  store->hold();
  grantLatch l;
  l.configure("", store);
  auto refresh = std::async(std::launch::async, [&] { l.refresh(); });
  std::this_thread::sleep_for(50ms);
  // Readers, starts and sets return at once with the strict default in force.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(l.apply(loose()).settings.McpMode, "strict");
  l.set([](AttnSecSettings& b) { b.CliGui = true; });
  l.start(loose());
  EXPECT_FALSE(l.pending());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(refresh.wait_for(0ms), std::future_status::timeout);
  store->release();
  refresh.get();
}

// The owner's moves of the base while the store's first load is under way are laid over
// the base the store gives, whatever it answers, and are stored once it has answered;
// until then the strict default stands in, and the latch is not settled.
TEST(GrantLatchStore, OwnerMovesWhileTheStoreLoadsAreKept) {
  AttnSecSettings held;
  held.Security = true;
  held.ExecApproval = true;
  held.McpMode = "trust";
  held.ExecAllow = {"make"};
  struct Case {
    const char* name;
    std::expected<std::optional<AttnSecSettings>, std::string> first;  // the first load's answer
    AttnSecSettings want;  // the base once settled
  };
  AttnSecSettings heldOff = held;
  heldOff.ExecApproval = false;
  // What "attn.json" says meanwhile (a fresh store's base is merged from it).
  AttnSecSettings in = loose();
  in.Security = in.ExecApproval = true;
  AttnSecSettings mergedOff = attnbase::BaseNormal(in);
  mergedOff.ExecApproval = false;
  const Case cases[] = {
      {"stored", held, heldOff},
      {"fresh", std::nullopt, mergedOff},
      {"failing, then stored", std::unexpected(std::string("unavailable")), heldOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto store = std::make_shared<FakeStore>();
    store->loadResult = c.first;
    store->hold();
    base::SysTime now = base::fromUnixMillis(1'700'000'000'000);
    grantLatch l;
    l.setClock([&] { return now; });
    l.configure(dir.str(), store);
    EXPECT_TRUE(l.refreshDue()) << "the store is asked before anything else happens";
    auto refresh = std::async(std::launch::async, [&] { l.refresh([&] { return in; }); });
    ASSERT_TRUE(testsupport::eventually([&] { return store->asked == 1; }));
    EXPECT_FALSE(l.settled());
    EXPECT_TRUE(l.apply(in).settings.ExecApproval);  // the stand-in
    // The owner switches exec approval off on the security page meanwhile.
    l.set([](AttnSecSettings& b) { b.ExecApproval = false; });
    EXPECT_FALSE(l.base()->ExecApproval);
    store->release();
    refresh.get();
    if (!c.first) {
      // A failing store has not answered: the stand-in stays, nothing is stored.
      EXPECT_FALSE(l.settled());
      EXPECT_TRUE(store->stores.empty());
      store->loadResult = held;
      now += kLatchRetry;
      ASSERT_TRUE(l.refreshDue());
      l.refresh();
    }
    EXPECT_TRUE(l.settled());
    EXPECT_EQ(*l.base(), c.want);
    EXPECT_FALSE(l.apply(loose()).settings.ExecApproval);
    ASSERT_FALSE(store->stores.empty());
    EXPECT_EQ(store->stores.back().base, c.want) << "the moved base is offered to the store";
    EXPECT_FALSE(l.refreshDue());
  }
}

// Without a store the latch is settled from the start.
TEST(GrantLatchFile, SettledWithoutAStore) {
  testsupport::TempDir dir;
  grantLatch l;
  l.configure(dir.str(), nullptr);
  EXPECT_TRUE(l.settled());
  EXPECT_FALSE(l.refreshDue());
}

}  // namespace
}  // namespace mossgate::termhost
