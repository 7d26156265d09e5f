#include "pkg/termhost/access/cli.h"

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/termhost/store/store.h"
#include "test/support/devices_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;

using namespace std::chrono_literals;
using testing::delegID;
using testsupport::TempDir;

base::SysTime at(std::int64_t unixSeconds) {
  return base::SysTime(std::chrono::seconds(unixSeconds));
}

// --- "cli.json" ----------------------------------------------------------------------------

TEST(CliSettingsFile, Reading) {
  const std::string valid = delegID("a");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool ok;
    CliSettings want;
  } cases[] = {
      {"missing file", std::nullopt, true, {}},
      {"invalid ids dropped", R"({"enabled":true,"blocked":["abcde",")" + valid + R"("]})", true,
       {true, std::nullopt, {valid}}},
      {"keys in other case", R"({"ENABLED":true,"AuditCommands":false,"x":1})", true,
       {true, false, {}}},
      {"null", "null", true, {}},
      {"not JSON", "{", false, {}},
      {"wrong type", R"({"enabled":"yes"})", false, {}},
      {"wrong audit type", R"({"auditCommands":1})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.text) std::ofstream(d / "cli.json") << *c.text;
    auto s = ReadCliSettings(d.str());
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error());
    if (c.ok) {
      EXPECT_EQ(*s, c.want);
    }
  }
}

TEST(CliSettingsFile, WritingFormat) {
  TempDir d;
  const std::string dir = (d / "state").string();
  ASSERT_TRUE(WriteCliSettings(dir, CliSettings{}));
  EXPECT_EQ(readText(d / "state/cli.json"), "{\n  \"enabled\": false,\n  \"blocked\": []\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((d / "state/cli.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string a = delegID("a"), b = delegID("b");
  ASSERT_TRUE(WriteCliSettings(dir, CliSettings{true, true, {std::max(a, b), std::min(a, b)}}));
  EXPECT_EQ(readText(d / "state/cli.json"),
            "{\n  \"enabled\": true,\n  \"auditCommands\": true,\n  \"blocked\": [\n    \"" +
                std::min(a, b) + "\",\n    \"" + std::max(a, b) + "\"\n  ]\n}\n");
}

TEST(CliSettingsFile, BlockAndUnblock) {
  TempDir d;
  const std::string id = delegID("laptop");
  EXPECT_EQ(BlockCli(d.str(), "short").error(), "not a delegation id (22 characters, base64url)");
  EXPECT_FALSE(std::filesystem::exists(d / "cli.json"));
  ASSERT_TRUE(BlockCli(d.str(), id));
  ASSERT_TRUE(BlockCli(d.str(), id));
  EXPECT_EQ(ReadCliSettings(d.str())->Blocked, std::vector<std::string>{id});
  ASSERT_TRUE(UnblockCli(d.str(), id));
  ASSERT_TRUE(UnblockCli(d.str(), id)) << "absent id is no error";
  EXPECT_TRUE(ReadCliSettings(d.str())->Blocked.empty());

  for (int i = 0; i < 256; ++i) ASSERT_TRUE(BlockCli(d.str(), delegID("k" + std::to_string(i))));
  const std::string full = readText(d / "cli.json");
  EXPECT_EQ(BlockCli(d.str(), delegID("one more")).error(), "block list full");
  EXPECT_EQ(readText(d / "cli.json"), full);
  ASSERT_TRUE(BlockCli(d.str(), delegID("k7"))) << "already listed";
}

TEST(CliSettingsFile, UnreadableFileIsNeverReplaced) {
  TempDir d;
  std::ofstream(d / "cli.json") << "{\"enabled\": tru";
  EXPECT_FALSE(BlockCli(d.str(), delegID("x")));
  EXPECT_FALSE(UnblockCli(d.str(), delegID("x")));
  EXPECT_EQ(readText(d / "cli.json"), "{\"enabled\": tru");

  std::ofstream(d / "cli.json", std::ios::trunc) << "{\"enabled\": true}";
  auto r = UpdateCliSettings(d.str(), [](CliSettings& s) -> std::expected<void, std::string> {
    s.Enabled = false;
    return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(r.error(), "no");
  EXPECT_EQ(readText(d / "cli.json"), "{\"enabled\": true}");
}

constexpr int kBlockRounds = 120;

// Blocks prefix's ids, then unblocks the even ones.
int blockRounds(const std::string& dir, const std::string& prefix) {
  int failures = 0;
  for (int i = 0; i < kBlockRounds; ++i) {
    if (!BlockCli(dir, delegID(prefix + std::to_string(i)))) ++failures;
    sched_yield();
  }
  for (int i = 0; i < kBlockRounds; i += 2) {
    if (!UnblockCli(dir, delegID(prefix + std::to_string(i)))) ++failures;
    sched_yield();
  }
  return failures;
}

TEST(CliSettingsHelper, Role) {
  const char* dir = std::getenv("MG_CLI_DIR");
  if (!dir) GTEST_SKIP() << "runs only as a helper process";
  const std::filesystem::path d(dir);
  testing::touch(d / "child.ready");
  ASSERT_TRUE(testing::waitForFile(d / "go", 30s));
  EXPECT_EQ(blockRounds(dir, "child"), 0);
}

TEST(CliSettingsProcesses, InterleavedBlocksLoseNothing) {
  TempDir d;
  ASSERT_TRUE(WriteCliSettings(d.str(), CliSettings{.Enabled = true}));
  testing::HelperProcess child("CliSettingsHelper.Role", {{"MG_CLI_DIR", d.str()}},
                               (d / "child.log").string());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testing::waitForFile(d / "child.ready", 30s));
  testing::touch(d / "go");
  EXPECT_EQ(blockRounds(d.str(), "parent"), 0);
  EXPECT_EQ(child.wait(60s), 0) << readText(d / "child.log");

  auto s = ReadCliSettings(d.str());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Enabled);
  std::vector<std::string> want;
  for (const char* p : {"parent", "child"})
    for (int i = 1; i < kBlockRounds; i += 2) want.push_back(delegID(p + std::to_string(i)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(s->Blocked, want);
}

TEST(CliSettingsFile, WriterWaitsForAnotherHolderOfTheLock) {
  TempDir d;
  auto held = lockFile((d / "cli.lock").string(), 1s);  // another open file: a second holder
  ASSERT_TRUE(held.has_value());
  setCliLockWaitForTesting(100ms);
  auto r = BlockCli(d.str(), delegID("x"));
  setCliLockWaitForTesting(kStateLockWait);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cli.lock"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(d / "cli.json"));
  held->release();
  EXPECT_TRUE(BlockCli(d.str(), delegID("x")));
}

// --- "cli_keys.json" -----------------------------------------------------------------------

TEST(CliKeysFile, RoundTripAndZeroTimes) {
  TempDir d;
  std::vector<CliKeySeen> keys(2);
  keys[0].ID = delegID("a");
  keys[0].Name = "laptop";
  keys[0].KeyID = "0123456789abcdef";
  keys[0].Perms = {"shell", "exec"};
  keys[0].Expires = at(1'800'000'000) + 500ms;
  keys[0].LastUsed = at(1'700'000'000);
  keys[0].Revoked = true;
  keys[1].ID = delegID("b");
  ASSERT_TRUE(writeCliKeys(d.str(), keys));
  const std::string text = readText(d / "cli_keys.json");
  EXPECT_NE(text.find("\"expires\": \"2027-01-15T08:00:00.5Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"notified\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  auto back = ReadCliKeys(d.str());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, keys);

  TempDir empty;
  EXPECT_TRUE(ReadCliKeys(empty.str())->empty());
  std::ofstream(empty / "cli_keys.json") << "{}";
  EXPECT_FALSE(ReadCliKeys(empty.str()).has_value());
}

// --- CliState -----------------------------------------------------------------------------

Actor cliActor(const std::string& deleg, base::SysTime expires) {
  Actor a;
  a.Kind = "cli";
  a.DelegID = deleg;
  a.Expires = expires;
  return a;
}

TEST(CliStateRules, Denied) {
  const auto now = at(1'700'000'000);
  const std::string ok = delegID("ok"), revoked = delegID("revoked"), blocked = delegID("blocked");
  CliState on;
  on.ApplySettings(CliSettings{.Enabled = true, .AuditCommands = {}, .Blocked = {blocked}});
  on.AddRevoked({revoked}, now);
  CliState off;
  Actor owner;
  owner.Kind = "wallet";
  Actor code = cliActor("code-0123456789abcdef", {});
  code.Code = true;
  struct Case {
    const char* name;
    CliState* state;
    Actor actor;
    std::string want;
  } cases[] = {
      {"owner", &off, owner, ""},
      {"code client with access off", &off, code, ""},
      {"access off", &off, cliActor(ok, now + 1h), "cli_disabled"},
      {"live key", &on, cliActor(ok, now + 1h), ""},
      {"revoked by the service", &on, cliActor(revoked, now + 1h), "deleg_revoked"},
      {"blocked here", &on, cliActor(blocked, now + 1h), "deleg_revoked"},
      {"expiry equal to now", &on, cliActor(ok, now), "deleg_expired"},
      {"no expiry", &on, cliActor(ok, {}), "deleg_expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state->Denied(now, c.actor), c.want) << c.name;
  EXPECT_TRUE(off.AuditCommands());
  on.ApplySettings(CliSettings{.Enabled = true, .AuditCommands = false, .Blocked = {}});
  EXPECT_FALSE(on.AuditCommands());
}

TEST(CliStateRules, ApplySettingsReportsStricterAccess) {
  const std::string a = delegID("a"), b = delegID("b");
  CliState s;
  struct Step {
    CliSettings settings;
    bool stricter;
  } steps[] = {
      {{true, {}, {}}, false},    // off to on
      {{true, {}, {a}}, true},    // a newly blocked
      {{true, {}, {a}}, false},   // nothing changed
      {{true, {}, {}}, false},    // a unblocked
      {{false, {}, {}}, true},    // on to off
      {{false, {}, {b}}, true},   // b newly blocked, access already off
  };
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(s.ApplySettings(steps[i].settings), steps[i].stricter) << "step " << i;
}

TEST(CliStateRules, AtOnceBlocksSurviveFileRereads) {
  const std::string id = delegID("k");
  CliState s;
  s.ApplySettings(CliSettings{.Enabled = true});
  s.BlockNow(id);
  EXPECT_TRUE(s.Revoked(id));
  EXPECT_FALSE(s.ApplySettings(CliSettings{.Enabled = true}));
  EXPECT_TRUE(s.Revoked(id)) << "the file does not list it yet";
  s.UnpinBlock(id);
  EXPECT_TRUE(s.Revoked(id)) << "still blocked until the next read";
  s.ApplySettings(CliSettings{.Enabled = true});
  EXPECT_FALSE(s.Revoked(id));

  // Once the file lists the id, the pin is gone: unblocking in the file unblocks.
  s.BlockNow(id);
  EXPECT_FALSE(s.ApplySettings(CliSettings{.Enabled = true, .AuditCommands = {}, .Blocked = {id}}));
  s.ApplySettings(CliSettings{.Enabled = true});
  EXPECT_FALSE(s.Revoked(id));
}

TEST(CliStateRules, Revocations) {
  const auto now = at(1'700'000'000);
  CliState s;
  const std::string a = delegID("a"), b = delegID("b");
  EXPECT_EQ(s.AddRevoked({a, "bad", b, a}, now), (std::vector<std::string>{a, b}));
  EXPECT_EQ(s.AddRevoked({b, a}, now), std::vector<std::string>{});
  EXPECT_TRUE(s.Revoked(a));

  // Entries learned more than 91 days ago are forgotten.
  EXPECT_TRUE(s.AddRevoked({}, now + kRevokedKeep).empty());
  EXPECT_TRUE(s.Revoked(a));
  s.AddRevoked({}, now + kRevokedKeep + 1s);
  EXPECT_FALSE(s.Revoked(a));

  // At 4096 entries the earliest learned makes room.
  CliState full;
  full.AddRevoked({delegID("first")}, now);
  std::vector<std::string> many;
  for (int i = 0; i < 4095; ++i) many.push_back(delegID("r" + std::to_string(i)));
  EXPECT_EQ(full.AddRevoked(many, now + 1s).size(), 4095u);
  EXPECT_TRUE(full.Revoked(delegID("first")));
  EXPECT_EQ(full.AddRevoked({delegID("newest")}, now + 2s).size(), 1u);
  EXPECT_FALSE(full.Revoked(delegID("first")));
  EXPECT_TRUE(full.Revoked(delegID("newest")));
  EXPECT_TRUE(full.Revoked(delegID("r0")));
}

TEST(CliStateRules, SeenKeysMergeEvictAndNotifyFirstUseOnce) {
  CliState s;
  std::vector<CliKeySeen> firsts;
  s.setOnFirstUse([&](const CliKeySeen& k) {
    firsts.push_back(k);
    (void)s.SecKeys();  // the state's lock is not held here
  });
  const std::string id = delegID("laptop");
  CliKeySeen notice;
  notice.ID = id;
  notice.Name = std::string(40, 'n');
  notice.KeyID = "0123456789abcdef";
  notice.Notified = at(100);
  s.Seen(notice);
  EXPECT_TRUE(firsts.empty()) << "an announcement is not a use";

  CliKeySeen use;
  use.ID = id;
  use.Perms = {"shell"};
  use.Expires = at(5000);
  use.LastUsed = at(200);
  s.Seen(use);
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(firsts[0].Name, std::string(32, 'n'));
  EXPECT_EQ(firsts[0].KeyID, "0123456789abcdef");
  EXPECT_EQ(firsts[0].LastUsed, at(200));
  use.LastUsed = at(150);
  s.Seen(use);
  EXPECT_EQ(firsts.size(), 1u) << "only the first use notifies";
  CliKeySeen bad;
  bad.ID = "bad";
  bad.LastUsed = at(1);
  s.Seen(bad);
  EXPECT_EQ(firsts.size(), 1u);

  // 64 more keys: the one with the oldest latest activity goes first.
  for (int i = 0; i < 64; ++i) {
    CliKeySeen k;
    k.ID = delegID("k" + std::to_string(i));
    k.Notified = at(1000 + i);
    s.Seen(k);
  }
  auto keys = s.SecKeys();
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_TRUE(std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.ID == id; }));
}

TEST(CliStateRules, SecurityPageKeys) {
  const auto now = at(1'700'000'000);
  CliState s;
  const std::string seen = delegID("seen"), only = delegID("blocked only");
  CliKeySeen k;
  k.ID = seen;
  k.Name = "caf\xc3\xa9\n" + std::string(40, 'x');
  k.KeyID = "0123456789abcdef";
  k.Perms = {"shell"};
  k.Expires = at(1'800'000'000);
  k.LastUsed = now;
  s.Seen(k);
  s.BlockNow(only);
  s.AddRevoked({seen}, now);
  auto keys = s.SecKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].ID < keys[1].ID);
  const AttnSecCliKey& a = keys[0].ID == seen ? keys[0] : keys[1];
  const AttnSecCliKey& b = keys[0].ID == seen ? keys[1] : keys[0];
  // Stored cut to 32 bytes, then one "_" per character that is not printable ASCII.
  EXPECT_EQ(a.Name, "caf__" + std::string(26, 'x'));
  EXPECT_EQ(a.Key, "01234567");
  EXPECT_EQ(a.Expires, 1'800'000'000'000);
  EXPECT_EQ(a.LastUsed, 1'700'000'000'000);
  EXPECT_TRUE(a.Revoked);
  EXPECT_FALSE(a.Blocked);
  EXPECT_EQ(base::marshalJSON(b.toJSON()), "{\"id\":\"" + only + "\",\"blocked\":true}");
}

TEST(CliStateRules, FlushSeenWritesOnlyChangesAndRetriesAfterAFailure) {
  TempDir d;
  CliState s;
  ASSERT_TRUE(s.FlushSeen(d.str()));
  EXPECT_FALSE(std::filesystem::exists(d / "cli_keys.json")) << "nothing to write";

  CliKeySeen k;
  k.ID = delegID("b");
  k.LastUsed = at(10);
  s.Seen(k);
  k.ID = delegID("a");
  s.Seen(k);
  ASSERT_TRUE(s.FlushSeen(d.str()));
  auto keys = ReadCliKeys(d.str()).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_LT(keys[0].ID, keys[1].ID);

  std::filesystem::remove(d / "cli_keys.json");
  ASSERT_TRUE(s.FlushSeen(d.str()));
  EXPECT_FALSE(std::filesystem::exists(d / "cli_keys.json")) << "clean state writes nothing";

  // A failed write keeps the change for the next flush.
  s.AddRevoked({delegID("a")}, at(20));
  std::ofstream(d / "not-a-dir") << "x";
  EXPECT_FALSE(s.FlushSeen((d / "not-a-dir").string()));
  ASSERT_TRUE(s.FlushSeen(d.str()));
  keys = ReadCliKeys(d.str()).value();
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& key : keys) EXPECT_EQ(key.Revoked, key.ID == delegID("a")) << key.ID;
}

// --- lockouts ------------------------------------------------------------------------------

TEST(CliLockouts, FailuresPerDelegation) {
  const std::int64_t now = 1'700'000'000;
  CliLockout l;
  const std::string id = delegID("a");
  for (int i = 0; i < 10; ++i) l.FailureOnce(id, "same nonce", now + 60, now);
  EXPECT_FALSE(l.Locked(id, now)) << "one ticket counts once";
  for (int i = 0; i < 3; ++i) l.FailureOnce(id, "n" + std::to_string(i), now + 60, now);
  l.Success(id);
  for (int i = 3; i < 7; ++i) l.FailureOnce(id, "n" + std::to_string(i), now + 60, now);
  EXPECT_FALSE(l.Locked(id, now)) << "success reset the count";
  l.FailureOnce(id, "n7", now + 60, now);
  EXPECT_TRUE(l.Locked(id, now));
  EXPECT_TRUE(l.Locked(id, now + 599));
  EXPECT_FALSE(l.Locked(id, now + 600));
  EXPECT_FALSE(l.Locked(delegID("b"), now));

  // Failures spread over more than the window do not add up.
  CliLockout slow;
  for (int i = 0; i < 8; ++i) slow.FailureOnce(id, "s" + std::to_string(i), now, now + i * 301);
  EXPECT_FALSE(slow.Locked(id, now + 8 * 301));
}

TEST(CliLockouts, FullTableOfLockedEntriesCountsNothingNew) {
  const std::int64_t now = 1'700'000'000;
  CliLockout l;
  for (int i = 0; i < 1024; ++i) {
    const std::string id = "id" + std::to_string(i);
    for (int j = 0; j < 5; ++j) l.FailureOnce(id, "n" + std::to_string(j), now + 60, now);
    ASSERT_TRUE(l.Locked(id, now));
  }
  const std::string fresh = delegID("fresh");
  for (int j = 0; j < 5; ++j) l.FailureOnce(fresh, "n" + std::to_string(j), now + 60, now + 1);
  EXPECT_FALSE(l.Locked(fresh, now + 1));

  // Once the locks and windows have run out, the sweep makes room.
  const std::int64_t later = now + 601;
  for (int j = 0; j < 5; ++j) l.FailureOnce(fresh, "m" + std::to_string(j), later + 60, later);
  EXPECT_TRUE(l.Locked(fresh, later));
}

}  // namespace
}  // namespace mossgate::termhost
