#include "pkg/termhost/share/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

const base::SysTime kT0{std::chrono::seconds(1'800'000'000)};
constexpr std::int64_t kT0s = 1'800'000'000;

std::string id32(int n, char fill = 'a') {
  char head[9];
  std::snprintf(head, sizeof head, "%08x", n);
  return std::string(head) + std::string(24, fill);
}

// What Python's json module writes for the file's own content: the format oracle.
std::string pythonDump(const fs::path& file) {
  const std::string cmd = "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                          "indent=2) + \"\\n\")' " +
                          file.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// ---- Reading ---------------------------------------------------------------------------------

TEST(ReadShareSettings, NoFileIsOffWithoutRevocations) {
  TempDir d;
  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, ShareSettings{});
  ShareStore st(d.str(), [] { return kT0; });
  EXPECT_FALSE(st.Enabled());
  EXPECT_FALSE(st.RevokedInvite(id32(1), kT0s - 60));
}

TEST(ReadShareSettings, Table) {
  const std::string good = id32(7);
  struct Case {
    const char* name;
    std::string text;
    std::optional<ShareSettings> want;  // nullopt: "share.json: corrupt"
  };
  const std::vector<Case> cases = {
      {"full", R"({"enabled":true,"revoke_before":5,"revoked":[{"id":")" + good + R"(","exp":9}]})",
       ShareSettings{true, 5, {{good, 9}}}},
      {"upper case id dropped", R"({"enabled":true,"revoked":[{"id":"ABCDEF00ABCDEF00ABCDEF00ABCDEF00","exp":9}]})",
       ShareSettings{true, 0, {}}},
      {"short and empty ids dropped, expiry ignored",
       R"({"revoked":[{"id":")" + good.substr(1) + R"(","exp":9},{"exp":1},null,{"id":")" + good + R"(","exp":1}]})",
       ShareSettings{false, 0, {{good, 1}}}},
      {"unknown keys and nulls ignored", R"({"x":[1],"enabled":null,"revoked":null})", ShareSettings{}},
      {"null", "null", ShareSettings{}},
      {"not json", "{", std::nullopt},
      {"array", "[]", std::nullopt},
      {"enabled a string", R"({"enabled":"yes"})", std::nullopt},
      {"revoke_before a fraction", R"({"revoke_before":1.5})", std::nullopt},
      {"revoked an object", R"({"revoked":{}})", std::nullopt},
      {"entry exp a string", R"({"revoked":[{"id":")" + good + R"(","exp":"9"}]})", std::nullopt},
      {"entry a number", R"({"revoked":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir d;
    writeText(d / "share.json", c.text);
    auto s = ReadShareSettings(d.str());
    if (c.want) {
      ASSERT_TRUE(s) << c.name << ": " << s.error();
      EXPECT_EQ(*s, *c.want) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), "share.json: corrupt") << c.name;
    }
  }
}

TEST(ReadShareSettings, SizeCapAndReadErrors) {
  TempDir d;
  std::string body = R"({"enabled":true})";
  writeText(d / "share.json", body + std::string(65536 - body.size(), ' '));
  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->Enabled);

  writeText(d / "share.json", body + std::string(65537 - body.size(), ' '));
  s = ReadShareSettings(d.str());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "share.json: corrupt");

  // Another read error comes back with its cause, not as "corrupt".
  fs::remove(d / "share.json");
  fs::create_directory(d / "share.json");
  s = ReadShareSettings(d.str());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("is a directory"), std::string::npos) << s.error();
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(WriteShareSettings, CleansTheList) {
  const std::string a = id32(1), b = id32(2), c = id32(3);
  ShareSettings in{true, 77,
                   {{a, kT0s + 10},
                    {"ABCDEF00ABCDEF00ABCDEF00ABCDEF00", kT0s + 99},  // upper case
                    {b, kT0s},                                        // expires now
                    {c, kT0s + 5},
                    {a, kT0s + 500},  // a later duplicate loses to the first
                    {b, kT0s + 20}}};  // the first b was not kept, so this one is
  TempDir d;
  ASSERT_TRUE(WriteShareSettings(d.str(), in, kT0));
  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (ShareSettings{true, 77, {{b, kT0s + 20}, {a, kT0s + 10}, {c, kT0s + 5}}}));

  struct stat st {};
  ASSERT_EQ(::stat((d / "share.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteShareSettings, KeepsThe512Latest) {
  ShareSettings in{false, 0, {}};
  for (int i = 0; i < 600; ++i) in.Revoked.push_back({id32(i), kT0s + 1 + i});
  TempDir d;
  ASSERT_TRUE(WriteShareSettings(d.str(), in, kT0));
  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->Revoked.size(), 512u);
  EXPECT_EQ(s->Revoked.front(), (ShareRevoked{id32(599), kT0s + 600}));
  EXPECT_EQ(s->Revoked.back(), (ShareRevoked{id32(88), kT0s + 89}));
}

TEST(WriteShareSettings, BytesEqualPythonsDump) {
  const std::vector<ShareSettings> cases = {
      {},
      {true, 1'700'000'000, {{id32(1), kT0s + 3}}},
      {false, 0, {{id32(1), kT0s + 3}, {id32(2), kT0s + 9}, {id32(3, '0'), kT0s + 1}}},
  };
  for (const ShareSettings& c : cases) {
    TempDir d;
    ASSERT_TRUE(WriteShareSettings(d.str(), c, kT0));
    const std::string bytes = readText(d / "share.json");
    EXPECT_EQ(bytes, pythonDump(d / "share.json"));
    EXPECT_EQ(bytes.back(), '\n');
  }
  EXPECT_EQ(encodeShareSettings({}), "{\n  \"enabled\": false,\n  \"revoke_before\": 0,\n  \"revoked\": []\n}\n");
}

TEST(UpdateShareSettings, ReadErrorWritesNothing) {
  TempDir d;
  writeText(d / "share.json", "{not json");
  bool called = false;
  auto r = UpdateShareSettings(d.str(), kT0, [&](ShareSettings&) -> std::expected<void, std::string> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "share.json: corrupt");
  EXPECT_FALSE(called);
  EXPECT_EQ(readText(d / "share.json"), "{not json");
}

// ---- The store -------------------------------------------------------------------------------

struct FakeClock {
  std::atomic<std::int64_t> ns{kT0.time_since_epoch().count()};
  std::function<base::SysTime()> fn() {
    return [this] { return base::SysTime(std::chrono::nanoseconds(ns.load())); };
  }
  void add(std::chrono::nanoseconds d) { ns += d.count(); }
  base::SysTime now() const { return base::SysTime(std::chrono::nanoseconds(ns.load())); }
};

TEST(ShareStore, RevokeExpiryAndIds) {
  TempDir d;
  FakeClock clk;
  ShareStore st(d.str(), clk.fn());
  const std::int64_t full = kT0s + 24 * 3600 + 60;
  struct Case {
    const char* name;
    base::SysTime expiry;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"in range", kT0 + 1h, kT0s + 3600},
      {"upper end", kT0 + kShareRevokeTTL, full},
      {"25 hours ahead", kT0 + 25h, full},
      {"past", kT0 - 1s, full},
      {"zero", base::SysTime{}, full},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = id32(static_cast<int>(i));
    ASSERT_TRUE(st.Revoke(id, cases[i].expiry)) << cases[i].name;
    auto s = ReadShareSettings(d.str());
    ASSERT_TRUE(s);
    auto it = std::find_if(s->Revoked.begin(), s->Revoked.end(), [&](auto& e) { return e.ID == id; });
    ASSERT_NE(it, s->Revoked.end()) << cases[i].name;
    EXPECT_EQ(it->Exp, cases[i].want) << cases[i].name;
    EXPECT_TRUE(st.RevokedInvite(id, kT0s)) << cases[i].name;
  }

  // The same id again keeps its first expiry.
  ASSERT_TRUE(st.Revoke(id32(0), kT0 + 2h));
  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s);
  EXPECT_EQ(std::count_if(s->Revoked.begin(), s->Revoked.end(), [](auto& e) { return e.ID == id32(0); }), 1);
  for (auto& e : s->Revoked) {
    if (e.ID == id32(0)) {
      EXPECT_EQ(e.Exp, kT0s + 3600);
    }
  }

  for (std::string bad : {id32(1).substr(1), std::string("ABCDEF00ABCDEF00ABCDEF00ABCDEF00"), id32(1) + "0",
                          std::string()}) {
    auto r = st.Revoke(bad, kT0 + 1h);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "share: bad invite id");
  }

  // An entry stops counting once its expiry passes.
  EXPECT_TRUE(st.RevokedInvite(id32(0), kT0s));
  clk.add(1h + 1s);
  EXPECT_FALSE(st.RevokedInvite(id32(0), kT0s));
}

TEST(ShareStore, RevokeNeverOverwritesACorruptFile) {
  TempDir d;
  writeText(d / "share.json", "[1,2");
  ShareStore st(d.str(), [] { return kT0; });
  auto r = st.Revoke(id32(1), kT0 + 1h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "share.json: corrupt");
  EXPECT_EQ(readText(d / "share.json"), "[1,2");
}

TEST(ShareStore, CachesTwoSecondsAndFailsClosed) {
  TempDir d;
  FakeClock clk;
  ShareStore st(d.str(), clk.fn());
  ASSERT_TRUE(WriteShareSettings(d.str(), {true, kT0s, {}}, kT0));
  EXPECT_TRUE(st.Enabled());
  EXPECT_TRUE(st.RevokedInvite(id32(1), kT0s - 1));  // issued before revoke_before
  EXPECT_FALSE(st.RevokedInvite(id32(1), kT0s));

  ASSERT_TRUE(WriteShareSettings(d.str(), {false, 0, {}}, kT0));
  clk.add(1999ms);
  EXPECT_TRUE(st.Enabled());  // still the cached read
  clk.add(1ms);
  EXPECT_FALSE(st.Enabled());

  // A clock that goes back reads again.
  ASSERT_TRUE(WriteShareSettings(d.str(), {true, 0, {}}, kT0));
  clk.add(-1s);
  EXPECT_TRUE(st.Enabled());

  // An unreadable file turns sharing off and revokes every invite.
  writeText(d / "share.json", "{\"enabled\":true,");
  clk.add(2s);
  EXPECT_FALSE(st.Enabled());
  EXPECT_TRUE(st.RevokedInvite(id32(1), kT0s + 100));
}

// The daemon's Revoke and another process's read-modify-write (the share command) run
// at the same time: every revocation of both stays listed.
TEST(ShareStore, RevocationsOfTwoProcessesAreNotLost) {
  TempDir d;
  constexpr int kEach = 40;
  ASSERT_TRUE(WriteShareSettings(d.str(), {true, 0, {}}, base::SysTime(std::chrono::system_clock::now())));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) {
      const base::SysTime now(std::chrono::system_clock::now());
      auto r = UpdateShareSettings(d.str(), now, [&](ShareSettings& s) -> std::expected<void, std::string> {
        s.Revoked.push_back({id32(i, 'b'), std::chrono::duration_cast<std::chrono::seconds>(
                                                  (now + 1h).time_since_epoch()).count()});
        return {};
      });
      if (!r) ::_exit(1);
    }
    ::_exit(0);
  }
  ShareStore st(d.str());
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(st.Revoke(id32(i, 'c'), base::SysTime{}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto s = ReadShareSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->Enabled);
  std::set<std::string> ids;
  for (auto& e : s->Revoked) ids.insert(e.ID);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(ids.contains(id32(i, 'b'))) << i;
    EXPECT_TRUE(ids.contains(id32(i, 'c'))) << i;
  }
}

}  // namespace
}  // namespace mossgate::termhost
