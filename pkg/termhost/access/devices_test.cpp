#include "pkg/termhost/access/devices.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/termhost/store/store.h"
#include "test/support/devices_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;

using namespace std::chrono_literals;
using testing::deviceKey;
using testsupport::TempDir;

constexpr std::string_view kOwnerA = "0xAAaaAAaaAAaaAAaaAAaaAAaaAAaaAAaaAAaaAAaa";
constexpr std::string_view kOwnerB = "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::int64_t kStart = 1'700'000'000'000;  // Unix ms
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = makeStore(); }

  std::unique_ptr<DeviceStore> makeStore() {
    auto s = std::make_unique<DeviceStore>(dir_.str());
    s->Now = [this] { return base::fromUnixMillis(now_); };
    return s;
  }
  std::filesystem::path file() const { return dir_ / std::string(kDevicesFile); }
  devicesFileT onDisk() const {
    auto f = decodeDevicesFile(readText(file()));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    return f.value_or(devicesFileT{});
  }
  void writeDisk(const devicesFileT& f) {
    ASSERT_TRUE(writeFileAtomic(file().string(), encodeDevicesFile(f), 0600));
  }
  // Admits a device the way authentication does: check, then commit when allowed.
  std::string admit(const base::Bytes& key, std::string_view name = "phone",
                    std::string_view owner = kOwnerA) {
    auto r = store_->Check(owner, key, name);
    if (r.reason.empty()) store_->Commit(owner, key, name);
    return r.reason;
  }
  // count live devices, each approved, with distinct Last times.
  void fillApproved(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(admit(deviceKey("fill" + std::to_string(i))), "");
      now_ += 1;
    }
  }

  TempDir dir_;
  std::int64_t now_ = kStart;
  std::unique_ptr<DeviceStore> store_;
};

TEST_F(DeviceStoreTest, FirstUseIsRecordedOnceAndLastUseRefreshedAfterTenMinutes) {
  auto key = deviceKey("phone");
  auto r = store_->Check(kOwnerA, key, "  My Phone\u200b ");
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.kid, DeviceKID(key));
  EXPECT_EQ(r.kid.size(), 16u);
  store_->Commit(kOwnerA, key, "  My Phone\u200b ");

  auto f = onDisk();
  EXPECT_EQ(f.Owner, "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_EQ(f.Devices.size(), 1u);
  EXPECT_EQ(f.Devices[0].Name, "My Phone");
  EXPECT_EQ(f.Devices[0].Key, base::encodeBase64(key, base::Base64::Std));
  EXPECT_EQ(f.Devices[0].First, kStart);
  EXPECT_EQ(f.Devices[0].Last, kStart);
  EXPECT_EQ(readText(file()).find("pending"), std::string::npos);
  EXPECT_EQ(readText(file()).substr(0, 9), "{\n \"v\": 1");
  EXPECT_NE(readText(file()).back(), '\n');

  const std::string before = readText(file());
  now_ += 10 * kMinute - 1;
  EXPECT_EQ(admit(key), "");
  EXPECT_EQ(readText(file()), before) << "a use within ten minutes writes nothing";

  now_ += 1;
  EXPECT_EQ(admit(key), "");
  EXPECT_EQ(onDisk().Devices[0].Last, kStart + 10 * kMinute);
  EXPECT_EQ(onDisk().Devices[0].First, kStart);

  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / std::string(kDevicesLockFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeviceStoreTest, StrictModeEnrolsPendingApprovesAndExpires) {
  fillApproved(2);
  ASSERT_TRUE(store_->SetStrict(true, false));

  auto tablet = deviceKey("tablet");
  auto r = store_->Check(kOwnerA, tablet, "tablet");
  EXPECT_EQ(r.reason, "device_pending");
  auto f = onDisk();
  ASSERT_EQ(f.Devices.size(), 3u);
  EXPECT_TRUE(f.Devices[2].Pending);
  EXPECT_EQ(f.Devices[2].Name, "tablet");
  EXPECT_EQ(store_->Allowed(r.kid), "device_pending");
  EXPECT_EQ(store_->Check(kOwnerA, tablet, "tablet").reason, "device_pending") << "no second record";
  EXPECT_EQ(onDisk().Devices.size(), 3u);

  // A second process sees the pending record and approves it.
  auto other = makeStore();
  EXPECT_EQ(other->Approve(r.kid), true);
  EXPECT_EQ(other->Approve(r.kid), false) << "approving twice does nothing";
  EXPECT_EQ(admit(tablet, "tablet"), "");
  EXPECT_EQ(store_->Allowed(r.kid), "");

  // A device left pending for more than seven days disappears at the next check.
  auto laptop = deviceKey("laptop");
  auto lr = store_->Check(kOwnerA, laptop, "laptop");
  EXPECT_EQ(lr.reason, "device_pending");
  now_ += 7 * kDay;
  EXPECT_EQ(store_->Check(kOwnerA, {}, "").reason, "device_unregistered");
  EXPECT_NE(store_->Name(lr.kid), "") << "exactly seven days is not yet expired";
  now_ += 1;
  EXPECT_EQ(store_->Check(kOwnerA, {}, "").reason, "device_unregistered");
  EXPECT_EQ(store_->Name(lr.kid), "");
  for (const auto& d : onDisk().Devices) EXPECT_NE(d.KID, lr.kid);

  // Idle expiry: an approved device unused for more than 90 days goes too.
  now_ += 91 * kDay;
  EXPECT_EQ(store_->Check(kOwnerA, {}, "").reason, "device_unregistered");
  EXPECT_EQ(store_->Enrolled(), 0u);
}

TEST_F(DeviceStoreTest, DeviceListLimits) {
  struct Case {
    const char* name;
    bool strict;
    int pending;  // pending records among the 64 live ones (strict only)
    std::string want;
  };
  const Case cases[] = {
      {"strict, full of approved devices", true, 0, "device_full"},
      {"strict, one pending evicted", true, 1, "device_pending"},
      {"open mode evicts the least recently used", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    DeviceStore s(d.str());
    std::int64_t now = kStart;
    s.Now = [&] { return base::fromUnixMillis(now); };
    for (int i = 0; i < 64 - c.pending; ++i) {
      auto k = deviceKey("d" + std::to_string(i));
      ASSERT_EQ(s.Check(kOwnerA, k, "").reason, "");
      s.Commit(kOwnerA, k, "");
      now += 1;
    }
    if (c.strict) {
      ASSERT_TRUE(s.SetStrict(true, true));
    }
    for (int i = 0; i < c.pending; ++i)
      ASSERT_EQ(s.Check(kOwnerA, deviceKey("p" + std::to_string(i)), "").reason, "device_pending");
    now += 1;
    const std::string before = readText(d / std::string(kDevicesFile));
    auto k = deviceKey("newcomer");
    auto r = s.Check(kOwnerA, k, "new");
    EXPECT_EQ(r.reason, c.want);
    if (r.reason.empty()) s.Commit(kOwnerA, k, "new");
    auto f = decodeDevicesFile(readText(d / std::string(kDevicesFile))).value();
    if (c.want == "device_full") {
      EXPECT_EQ(readText(d / std::string(kDevicesFile)), before) << "file unchanged";
      continue;
    }
    ASSERT_EQ(f.Devices.size(), 64u);
    EXPECT_EQ(f.Devices.back().KID, r.kid);
    if (c.pending) {
      EXPECT_TRUE(std::none_of(f.Devices.begin(), f.Devices.end() - 1,
                               [](const auto& x) { return x.Pending; }));
    } else {
      EXPECT_EQ(f.Devices.front().KID, DeviceKID(deviceKey("d1"))) << "d0 was least recently used";
    }
  }
}

TEST_F(DeviceStoreTest, GrantLimitEvictsLeastRecentlyUsed) {
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(store_->CheckGrant(kOwnerA, "cli", "deleg" + std::to_string(i), "k"), "");
    now_ += 1;
  }
  EXPECT_EQ(store_->CheckGrant(kOwnerA, "guest", "invite", "0xabcd..1234"), "");
  auto f = onDisk();
  ASSERT_EQ(f.Grants.size(), 256u);
  EXPECT_EQ(f.Grants.front().Ref, "deleg1");
  EXPECT_EQ(f.Grants.back().Kind, "guest");
  EXPECT_EQ(f.Grants.back().KID, grantKID("guest", "invite"));
}

TEST_F(DeviceStoreTest, KeyCollisionAndRevocation) {
  auto key = deviceKey("phone");
  auto other = deviceKey("other");
  devicesFileT f;
  f.Owner = "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  f.Devices.push_back(ControllerDevice{.KID = DeviceKID(key),
                                       .Key = base::encodeBase64(other, base::Base64::Std),
                                       .Name = "x", .First = kStart, .Last = kStart});
  writeDisk(f);
  EXPECT_EQ(store_->Check(kOwnerA, key, "").reason, "device_collision");

  ASSERT_TRUE(std::filesystem::remove(file()));
  ASSERT_EQ(admit(key, "phone"), "");
  const std::string kid = DeviceKID(key);
  EXPECT_EQ(store_->Revoke(kid), true);
  EXPECT_EQ(store_->Revoke(kid), false) << "already revoked";
  EXPECT_EQ(store_->Revoke("0000000000000000"), false) << "unknown";

  const std::string text = readText(file());
  auto j = base::parseJSON(text).value();
  const auto& rec = j["devices"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kid", "name", "first", "revoked"}));
  EXPECT_EQ(rec["name"], "");
  EXPECT_EQ(rec["first"], 0);
  EXPECT_EQ(rec["revoked"], kStart);
  EXPECT_EQ(store_->Check(kOwnerA, key, "phone").reason, "device_revoked");
  EXPECT_EQ(store_->Allowed(kid), "device_revoked");
  store_->Commit(kOwnerA, key, "phone");
  EXPECT_EQ(readText(file()), text) << "a revoked device is not re-enrolled";
}

TEST_F(DeviceStoreTest, TombstonesArePrunedOldestFirst) {
  devicesFileT f;
  f.Owner = "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  for (int i = 0; i < 4096; ++i)
    f.Devices.push_back(ControllerDevice{.KID = "t" + std::to_string(i), .Revoked = 4096 - i});
  auto key = deviceKey("phone");
  f.Devices.push_back(ControllerDevice{.KID = DeviceKID(key),
                                       .Key = base::encodeBase64(key, base::Base64::Std),
                                       .First = kStart, .Last = kStart});
  writeDisk(f);
  ASSERT_EQ(store_->Revoke(DeviceKID(key)), true);
  auto g = onDisk();
  ASSERT_EQ(g.Devices.size(), 4096u);
  EXPECT_EQ(g.Devices.front().KID, "t0");
  EXPECT_EQ(std::count_if(g.Devices.begin(), g.Devices.end(),
                          [](const auto& d) { return d.KID == "t4095"; }),
            0)
      << "the tombstone revoked at 1 went";
  EXPECT_EQ(g.Devices.back().KID, DeviceKID(key));
}

TEST_F(DeviceStoreTest, GrantsFollowStrictModeAndRevocationKeepsFields) {
  const std::string deleg = testing::delegID("laptop key");
  EXPECT_EQ(store_->CheckGrant(kOwnerA, "cli", deleg, "laptop"), "");
  EXPECT_EQ(store_->GrantAllowed("cli", deleg), "");
  EXPECT_EQ(store_->GrantAllowed("cli", "unknown"), "");
  fillApproved(2);
  ASSERT_TRUE(store_->SetStrict(true, false));
  EXPECT_EQ(store_->GrantAllowed("cli", "unknown"), "grant_pending");
  EXPECT_EQ(store_->CheckGrant(kOwnerA, "guest", "inv1", "0x1234..abcd"), "grant_pending");
  EXPECT_EQ(store_->GrantAllowed("guest", "inv1"), "grant_pending");

  auto list = store_->List();
  EXPECT_TRUE(list.strict);
  ASSERT_EQ(list.records.size(), 3u) << "two devices and the pending grant";
  for (const auto& r : list.records) {
    EXPECT_EQ(r.Key, "");
    EXPECT_EQ(r.Ref, "");
  }
  EXPECT_EQ(list.records[0].Kind, "guest") << "latest use first";

  EXPECT_EQ(store_->Approve(grantKID("guest", "inv1")), true);
  EXPECT_EQ(store_->GrantAllowed("guest", "inv1"), "");
  EXPECT_EQ(store_->Revoke(grantKID("cli", deleg)), true);
  EXPECT_EQ(store_->CheckGrant(kOwnerA, "cli", deleg, "laptop"), "grant_revoked");
  EXPECT_EQ(store_->GrantAllowed("cli", deleg), "grant_revoked");
  auto f = onDisk();
  ASSERT_EQ(f.Grants.size(), 2u);
  EXPECT_EQ(f.Grants[0].Ref, deleg);
  EXPECT_EQ(f.Grants[0].Name, "laptop");
  EXPECT_EQ(f.Grants[0].Revoked, now_);
  EXPECT_EQ(store_->Rename(grantKID("guest", "inv1"), "x"), false) << "grants keep their names";
}

TEST_F(DeviceStoreTest, OwnerSwitchSavesAndRestoresLists) {
  fillApproved(2);
  ASSERT_TRUE(store_->SetStrict(true, false));
  auto b1 = deviceKey("b1");
  EXPECT_EQ(store_->Check(kOwnerB, b1, "b").reason, "") << "owner B starts open";
  store_->Commit(kOwnerB, b1, "b");
  auto f = onDisk();
  EXPECT_EQ(f.Owner, std::string(kOwnerB));
  EXPECT_FALSE(f.Strict);
  ASSERT_EQ(f.Devices.size(), 1u);
  ASSERT_EQ(f.OldOwners.size(), 1u);
  const auto& saved = f.OldOwners.at("0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_TRUE(saved.Strict);
  EXPECT_EQ(saved.Devices.size(), 2u);

  EXPECT_EQ(store_->Check(kOwnerA, deviceKey("fill0"), "").reason, "");
  f = onDisk();
  EXPECT_TRUE(f.Strict);
  EXPECT_EQ(f.Devices.size(), 2u);
  EXPECT_EQ(f.OldOwners.size(), 1u);
  EXPECT_TRUE(f.OldOwners.contains(std::string(kOwnerB)));
}

TEST_F(DeviceStoreTest, SavedOwnersAreCappedAtSixteen) {
  for (int i = 0; i < 20; ++i) {
    char w[43];
    std::snprintf(w, sizeof w, "0x%040d", i);
    ASSERT_EQ(admit(deviceKey("k" + std::to_string(i)), "", w), "");
  }
  auto f = onDisk();
  EXPECT_EQ(f.OldOwners.size(), 16u);
  EXPECT_FALSE(f.OldOwners.contains(f.Owner));
}

TEST_F(DeviceStoreTest, OldRevokedBecomesTombstones) {
  std::ofstream(file()) << R"({"v":1,"Old_Revoked":{"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":["1111111111111111","2222222222222222"]},"devices":null})";
  EXPECT_EQ(store_->Check(kOwnerA, {}, "").reason, "");
  auto f = onDisk();
  ASSERT_EQ(f.Devices.size(), 2u);
  EXPECT_EQ(f.Devices[0].KID, "1111111111111111");
  EXPECT_EQ(f.Devices[0].Revoked, 1);
  EXPECT_TRUE(f.OldRevoked.empty());
  EXPECT_EQ(readText(file()).find("old_revoked"), std::string::npos);
  EXPECT_EQ(store_->Allowed("2222222222222222"), "device_revoked");
}

// Times in the file can be any integer: records from the far past expire, records from
// the far future stay, and nothing overflows on the way.
TEST_F(DeviceStoreTest, ExtremeTimesInTheFileExpireOrStayWithoutOverflow) {
  std::ofstream(file())
      << R"({"v":1,"owner":"0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","devices":[)"
      << R"({"kid":"1111111111111111","first":-9223372036854775808,"last":1,"pending":true},)"
      << R"({"kid":"2222222222222222","first":1,"last":-9223372036854775807},)"
      << R"({"kid":"3333333333333333","first":9223372036854775807,"last":9223372036854775807}]})";
  EXPECT_EQ(store_->Check(kOwnerA, {}, "").reason, "");
  auto f = onDisk();
  ASSERT_EQ(f.Devices.size(), 1u);
  EXPECT_EQ(f.Devices[0].KID, "3333333333333333");
}

// A file the store cannot use is refused everywhere and never replaced.
TEST_F(DeviceStoreTest, UnusableFileIsRefusedAndKept) {
  const std::string big = "{\"v\":1,\"devices\":[]" + std::string(kMaxDevicesFileSize, ' ') + "}";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"v\":1,"},
      {"version 2", R"({"v":2,"devices":[]})"},
      {"no version", R"({"devices":[]})"},
      {"wrong member type", R"({"v":1,"devices":{"kid":"x"}})"},
      {"array", "[]"},
      {"larger than 4 MiB", big},
  };
  auto key = deviceKey("phone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text; }
    auto s = makeStore();
    EXPECT_TRUE(s->Bad());
    EXPECT_EQ(s->Check(kOwnerA, key, "").reason, "device_revoked");
    EXPECT_EQ(s->Check(kOwnerA, {}, "").reason, "device_unregistered");
    s->Commit(kOwnerA, key, "");
    EXPECT_EQ(s->CheckGrant(kOwnerA, "cli", "d", ""), "grant_pending");
    EXPECT_EQ(s->GrantAllowed("cli", "d"), "grant_pending");
    EXPECT_EQ(s->Allowed(DeviceKID(key)), "device_revoked");
    EXPECT_EQ(s->Allowed(""), "device_unregistered");
    EXPECT_TRUE(s->List().strict);
    EXPECT_EQ(s->Revoke("x").error(), "invalid argument");
    EXPECT_EQ(s->Approve("x").error(), "invalid argument");
    EXPECT_EQ(s->Rename("x", "y").error(), "invalid argument");
    EXPECT_EQ(s->SetStrict(false, true).error(), "invalid argument");
    EXPECT_EQ(readText(file()), c.text) << "file left untouched";
  }
  // Exactly 4 MiB is still read.
  std::string exact = R"({"v":1,"devices":[]})";
  exact += std::string(kMaxDevicesFileSize - exact.size(), ' ');
  { std::ofstream(file(), std::ios::binary | std::ios::trunc) << exact; }
  EXPECT_FALSE(makeStore()->Bad());

  // The store recovers by itself once the file is gone.
  { std::ofstream(file(), std::ios::trunc) << R"({"v":2})"; }
  EXPECT_TRUE(store_->Bad());
  std::filesystem::remove(file());
  EXPECT_FALSE(store_->Bad());
  EXPECT_EQ(admit(key), "");
}

TEST_F(DeviceStoreTest, FileTurnedBadBeforeAWriteIsNotOverwritten) {
  ASSERT_EQ(admit(deviceKey("phone")), "");
  const std::string kid = DeviceKID(deviceKey("phone"));
  // Same stamp as far as size goes, but not usable: the writer re-reads under the lock.
  std::string text = readText(file());
  std::replace(text.begin(), text.end(), '1', '9');  // "v": 9
  { std::ofstream(file(), std::ios::trunc) << text; }
  auto r = store_->Revoke(kid);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == "controller device list unreadable" || r.error() == "invalid argument")
      << r.error();
  EXPECT_EQ(readText(file()), text);
}

TEST_F(DeviceStoreTest, RevocationByAnotherStoreReachesRechecks) {
  ASSERT_EQ(admit(deviceKey("phone")), "");
  const std::string kid = DeviceKID(deviceKey("phone"));
  EXPECT_EQ(store_->Allowed(kid), "");
  auto cmd = makeStore();
  ASSERT_EQ(cmd->Revoke(kid), true);
  EXPECT_EQ(store_->Allowed(kid), "device_revoked");
  // And a change made here keeps the other store's revocation.
  ASSERT_EQ(admit(deviceKey("tablet")), "");
  auto f = onDisk();
  ASSERT_EQ(f.Devices.size(), 2u);
  EXPECT_EQ(f.Devices[0].Revoked, kStart);
}

TEST_F(DeviceStoreTest, AllowedOfUnknownKeyDependsOnStrictMode) {
  EXPECT_EQ(store_->Allowed("0123456789abcdef"), "");
  EXPECT_EQ(store_->Allowed(""), "");
  ASSERT_TRUE(store_->SetStrict(true, true));
  EXPECT_EQ(store_->Allowed("0123456789abcdef"), "device_revoked");
  EXPECT_EQ(store_->Allowed(""), "device_unregistered");
}

TEST_F(DeviceStoreTest, SetStrictNeedsTwoApprovedDevicesUnlessForced) {
  fillApproved(1);
  EXPECT_EQ(store_->SetStrict(true, false).error(), "few_devices");
  EXPECT_FALSE(onDisk().Strict);
  EXPECT_TRUE(store_->SetStrict(true, true));
  EXPECT_TRUE(onDisk().Strict);
  EXPECT_TRUE(store_->SetStrict(true, false)) << "setting the current value is no change";
  EXPECT_TRUE(store_->SetStrict(false, false));
  EXPECT_FALSE(onDisk().Strict);
}

TEST_F(DeviceStoreTest, RenameAndList) {
  fillApproved(2);
  const std::string kid = DeviceKID(deviceKey("fill0"));
  EXPECT_EQ(store_->Rename(kid, "\x01Kitchen iPad\t"), true);
  EXPECT_EQ(store_->Name(kid), "Kitchen iPad");
  EXPECT_EQ(store_->Rename("ffffffffffffffff", "x"), false);
  auto list = store_->List();
  EXPECT_FALSE(list.strict);
  ASSERT_EQ(list.records.size(), 2u);
  EXPECT_EQ(list.records[0].KID, DeviceKID(deviceKey("fill1")));
  EXPECT_EQ(store_->Enrolled(), 2u);
}

TEST_F(DeviceStoreTest, ResetMovesTheFileAside) {
  EXPECT_EQ(store_->Reset(), "") << "no file";
  fillApproved(2);
  const std::string text = readText(file());
  auto moved = store_->Reset();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, file().string() + ".old-" + std::to_string(now_ / 1000));
  EXPECT_EQ(readText(*moved), text);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(store_->List().records.empty());

  // Reset also rescues a store whose file is unusable.
  { std::ofstream(file()) << "garbage"; }
  EXPECT_TRUE(store_->Bad());
  ASSERT_TRUE(store_->Reset().has_value());
  EXPECT_FALSE(store_->Bad());
}

TEST_F(DeviceStoreTest, MemoryStoreKeepsNoFile) {
  DeviceStore mem;
  std::int64_t now = kStart;
  mem.Now = [&] { return base::fromUnixMillis(now); };
  auto key = deviceKey("phone");
  EXPECT_EQ(mem.Check(kOwnerA, key, "p").reason, "");
  mem.Commit(kOwnerA, key, "p");
  EXPECT_EQ(mem.Enrolled(), 1u);
  EXPECT_EQ(mem.Revoke(DeviceKID(key)), true);
  EXPECT_EQ(mem.Allowed(DeviceKID(key)), "device_revoked");
  EXPECT_EQ(mem.Reset(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(DeviceStoreTest, LockFileThatIsASymbolicLinkIsRefused) {
  const auto target = dir_ / "elsewhere";
  std::filesystem::create_symlink(target, dir_ / std::string(kDevicesLockFile));
  auto key = deviceKey("phone");
  EXPECT_EQ(store_->Check(kOwnerA, key, "").reason, "device_store");
  store_->Commit(kOwnerA, key, "");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(target));
  auto r = store_->SetStrict(true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("controller_devices.lock"), std::string::npos) << r.error();
}

TEST(DeviceFormat, RoundTripKeepsEveryField) {
  devicesFileT f;
  f.Owner = "0xaa";
  f.Strict = true;
  f.Devices.push_back(ControllerDevice{.KID = "k1", .Key = "AAAA", .Name = "n<&>", .First = 1,
                                       .Last = 2, .Pending = true});
  f.Grants.push_back(ControllerDevice{.KID = "g1", .Kind = "cli", .Ref = "r", .Name = "",
                                      .First = 3, .Revoked = 4});
  f.OldRevoked["0xbb"] = {"k9"};
  f.OldOwners["0xcc"] = ownerListT{.Strict = true, .Devices = f.Devices, .Grants = {}};
  const std::string text = encodeDevicesFile(f);
  EXPECT_NE(text.find("\\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(decodeDevicesFile(text).value(), f);
  devicesFileT empty;
  EXPECT_EQ(encodeDevicesFile(empty), "{\n \"v\": 1,\n \"devices\": []\n}");
  EXPECT_EQ(decodeDevicesFile(R"({"V":1,"DEVICES":[{"KID":"x","Pending":true}]})")->Devices[0].KID, "x");
}

TEST(DeviceKeys, MessagesAndKeyIds) {
  base::Bytes th(32, 0xab);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(DeviceKeyMessage("dev-1", 28333333, th), "mossgate-term-devkey:v1:dev-1:28333333:" + hex);
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(DeviceKID({}), "e3b0c44298fc1c14");
  auto sum = termticket::Sha256(base::asBytes("mossgate-term-grant:cli:abc"));
  EXPECT_EQ(grantKID("cli", "abc"), base::LowerHex(base::ByteView(sum.data(), 8)));
  EXPECT_NE(grantKID("cli", "abc"), grantKID("guest", "abc"));
}

TEST(DeviceKeys, AuthDeviceKeyFields) {
  const std::string dk = base::encodeBase64(deviceKey("k"), base::Base64::Std);
  const std::string dks = base::encodeBase64(base::Bytes(64, 7), base::Base64::Std);
  base::Bytes notPoint = deviceKey("k");
  notPoint[0] = 0x02;
  struct Case {
    const char* name;
    std::string record;
    bool present, wellFormed;
    std::string devName;
  } cases[] = {
      {"no dk", R"({"v":1})", false, false, ""},
      {"not an object", "[1]", false, false, ""},
      {"complete", R"({"dk":")" + dk + R"(","dks":")" + dks + R"(","dn":"Phone"})", true, true, "Phone"},
      {"name not a string", R"({"dk":")" + dk + R"(","dks":")" + dks + R"(","dn":5})", true, true, ""},
      {"no signature", R"({"dk":")" + dk + R"("})", true, false, ""},
      {"dk null", R"({"dk":null,"dks":")" + dks + R"("})", true, false, ""},
      {"short key", R"({"dk":"AAAA","dks":")" + dks + R"("})", true, false, ""},
      {"compressed prefix",
       R"({"dk":")" + base::encodeBase64(notPoint, base::Base64::Std) + R"(","dks":")" + dks + R"("})",
       true, false, ""},
      {"short signature", R"({"dk":")" + dk + R"(","dks":"AAAA"})", true, false, ""},
      {"not base64", R"({"dk":")" + dk + R"(","dks":"!!!!"})", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = authDeviceKey(c.record);
    EXPECT_EQ(r.present, c.present);
    EXPECT_EQ(r.wellFormed, c.wellFormed);
    EXPECT_EQ(r.name, c.devName);
    if (c.wellFormed) {
      EXPECT_EQ(r.key, deviceKey("k"));
      EXPECT_EQ(r.sig, base::Bytes(64, 7));
    }
  }
}

TEST(DeviceNames, Cleaning) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(60, 'a'), std::string(48, 'a')},
      {"\x01\x02\x7f\u200b\u2028\u2029\u00ad\u0085", ""},
      {"  \u200bPhone\u200b  ", "Phone"},
      {"caf\xc3\xa9 \xff tab", "caf\xc3\xa9  tab"},
      {"\u00a0 x \u3000", "x"},
      {std::string(47, 'b') + "\u200b" + "  cd", std::string(47, 'b')},
      {"\xef\xbf\xbd" "ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanDeviceName(c.in), c.want) << c.in;
}

TEST(DeviceDeny, PicksTheCheckByActor) {
  DeviceStore s;  // in memory, strict
  ASSERT_TRUE(s.SetStrict(true, true));
  auto grant = std::make_shared<ShareGrant>();
  grant->InviteID = "inv";
  Actor owner, guest, guestNoGrant, cli, code;
  owner.Kind = "wallet";
  guest.Kind = guestNoGrant.Kind = "guest";
  guest.Share = grant;
  cli.Kind = code.Kind = "cli";
  cli.DelegID = "d";
  code.DelegID = "code-1";
  code.Code = true;
  EXPECT_EQ(devicesDeny(&s, owner), "device_unregistered");
  EXPECT_EQ(devicesDeny(&s, guest), "grant_pending");
  EXPECT_EQ(devicesDeny(&s, guestNoGrant), "");
  EXPECT_EQ(devicesDeny(&s, cli), "grant_pending");
  EXPECT_EQ(devicesDeny(&s, code), "");
  EXPECT_EQ(devicesDeny(nullptr, cli), "");
}

// --- two processes on one state directory ----------------------------------------------

// Commits a fresh device and revokes it, rounds times, as one process of the pair.
int commitAndRevokeRounds(const std::string& dir, const std::string& prefix, int rounds) {
  DeviceStore s(dir);
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto key = deviceKey(prefix + std::to_string(i));
    if (!s.Check(kOwnerA, key, prefix).reason.empty()) ++failures;
    s.Commit(kOwnerA, key, prefix);
    auto r = s.Revoke(DeviceKID(key));
    if (!r || !*r) ++failures;
    sched_yield();
  }
  return failures;
}

constexpr int kRounds = 300;

TEST(DeviceStoreHelper, Role) {
  const char* role = std::getenv("MG_DEVICES_HELPER");
  if (!role) GTEST_SKIP() << "runs only as a helper process";
  const std::string dir = std::getenv("MG_DEVICES_DIR");
  const std::filesystem::path d(dir);
  if (std::string(role) == "rounds") {
    testing::touch(d / "child.ready");
    ASSERT_TRUE(testing::waitForFile(d / "go", 30s));
    EXPECT_EQ(commitAndRevokeRounds(dir, "child", kRounds), 0);
  } else if (std::string(role) == "hold") {
    auto lock = lockDevicesFile(dir, 5s);
    ASSERT_TRUE(lock.has_value());
    testing::touch(d / "held");
    ASSERT_TRUE(testing::waitForFile(d / "release", 30s));
    // Change the file just before letting go of the lock, as a writer in another
    // process does: whoever waited must see this change.
    auto text = readFileErrno((d / std::string(kDevicesFile)).string());
    ASSERT_TRUE(text.has_value());
    auto f = decodeDevicesFile(*text);
    ASSERT_TRUE(f.has_value());
    f->Devices.push_back(ControllerDevice{.KID = "holder0000000000", .Name = "holder", .First = 1});
    ASSERT_TRUE(writeFileAtomic((d / std::string(kDevicesFile)).string(), encodeDevicesFile(*f), 0600));
  }
}

TEST(DeviceStoreProcesses, InterleavedCommitsAndRevocationsLoseNothing) {
  TempDir dir;
  testing::HelperProcess child("DeviceStoreHelper.Role",
                               {{"MG_DEVICES_HELPER", "rounds"}, {"MG_DEVICES_DIR", dir.str()}},
                               (dir / "child.log").string());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testing::waitForFile(dir / "child.ready", 30s));
  testing::touch(dir / "go");
  EXPECT_EQ(commitAndRevokeRounds(dir.str(), "parent", kRounds), 0);
  EXPECT_EQ(child.wait(60s), 0) << readText(dir / "child.log");

  auto f = decodeDevicesFile(readText(dir / std::string(kDevicesFile))).value();
  std::set<std::string> tombs;
  for (const auto& d : f.Devices) {
    EXPECT_FALSE(d.live()) << d.KID;
    tombs.insert(d.KID);
  }
  EXPECT_EQ(f.Devices.size(), 2u * kRounds);
  for (const char* p : {"parent", "child"})
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(tombs.contains(DeviceKID(deviceKey(p + std::to_string(i))))) << p << i;
}

class DeviceStoreLockHolder : public DeviceStoreTest {
 protected:
  void SetUp() override {
    DeviceStoreTest::SetUp();
    ASSERT_EQ(admit(deviceKey("phone")), "");
    holder_ = std::make_unique<testing::HelperProcess>(
        "DeviceStoreHelper.Role",
        std::map<std::string, std::string>{{"MG_DEVICES_HELPER", "hold"},
                                           {"MG_DEVICES_DIR", dir_.str()}},
        (dir_ / "holder.log").string());
    ASSERT_TRUE(holder_->started());
    ASSERT_TRUE(testing::waitForFile(dir_ / "held", 30s)) << readText(dir_ / "holder.log");
  }
  void release() {
    testing::touch(dir_ / "release");
    EXPECT_EQ(holder_->wait(30s), 0) << readText(dir_ / "holder.log");
  }
  std::unique_ptr<testing::HelperProcess> holder_;
};

TEST_F(DeviceStoreLockHolder, WriterWaitsAndKeepsTheHoldersChange) {
  const std::string kid = DeviceKID(deviceKey("phone"));
  auto revoke = std::async(std::launch::async, [&] { return store_->Revoke(kid); });
  EXPECT_EQ(revoke.wait_for(300ms), std::future_status::timeout) << "writer waits for the lock";
  release();
  ASSERT_EQ(revoke.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(revoke.get(), true);
  auto f = onDisk();
  ASSERT_EQ(f.Devices.size(), 2u);
  EXPECT_EQ(f.Devices[0].KID, kid);
  EXPECT_EQ(f.Devices[0].Revoked, kStart);
  EXPECT_EQ(f.Devices[1].KID, "holder0000000000");
}

TEST_F(DeviceStoreLockHolder, WriterGivesUpAtItsDeadlineAndWritesNothing) {
  store_->LockWait = 200ms;
  const std::string text = readText(file());
  auto r = store_->Revoke(DeviceKID(deviceKey("phone")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(store_->Check(kOwnerA, deviceKey("tablet"), "").reason, "device_store");
  EXPECT_EQ(readText(file()), text);
  release();
  EXPECT_EQ(onDisk().Devices.size(), 2u) << "the holder's change stands";
}

}  // namespace
}  // namespace mossgate::termhost
