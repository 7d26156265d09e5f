// The approver store: its file, its limits, the owner binding and the lock directory,
// with a second process of this program contending for the lock.
#include "pkg/termhost/owner/approvers.h"

#include <openssl/core_names.h>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/attnact/keys.h"
#include "pkg/base/base64.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"

extern char** environ;

namespace mossgate::termhost {
namespace {

constexpr std::string_view kOwner = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";
constexpr std::string_view kOther = "0x1111111111111111111111111111111111111111";

// A fresh P-256 approver key.
attnact::Approver newKey(std::string name = "Pixel 8") {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  std::uint8_t buf[65];
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n);
  EVP_PKEY_free(k);
  attnact::Approver a;
  a.Pub.assign(buf, buf + n);
  a.Kid = attnact::KeyID(a.Pub);
  a.Name = std::move(name);
  a.Platform = "android";
  return a;
}

std::string readText(const std::string& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

class ApproverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("appr-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    st_ = std::make_unique<AttnApprovers>(dir_.string() + "/state");
    st_->Now = [this] { return now_; };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return st_->dir() + "/attn_approvers.json"; }
  void at(std::int64_t sec) { now_ = base::fromUnixMillis(sec * 1000); }

  std::filesystem::path dir_;
  std::unique_ptr<AttnApprovers> st_;
  base::SysTime now_ = base::fromUnixMillis(1'700'000'000'000);
};

TEST_F(ApproverStore, EnrolListUseAndTheFileForm) {
  auto a = newKey("Pixel 8 (work)");
  ASSERT_TRUE(st_->Add(kOwner, {"att1", std::string(8193, 'x'), "att2"}, a));
  struct stat sb {};
  ASSERT_EQ(::stat(file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const std::string text = readText(file());
  EXPECT_EQ(text, "{\"v\":1,\"wallet\":\"0xabcdef0123456789abcdef0123456789abcdef01\",\"approvers\":[{\"kid\":\"" +
                      a.Kid + "\",\"pub\":\"" + base::encodeBase64(a.Pub, base::Base64::RawURL) +
                      "\",\"name\":\"Pixel 8 (work)\",\"platform\":\"android\",\"added\":1700000000,"
                      "\"attest\":[\"att1\",\"att2\"]}]}\n");
  EXPECT_FALSE(std::filesystem::exists(st_->dir() + "/attn_approvers.lock"));

  // Listing and the usable map follow the wallet, not its letter case.
  EXPECT_EQ(st_->List(" 0xABCDEF0123456789ABCDEF0123456789ABCDEF01 ").size(), 1u);
  EXPECT_EQ(st_->List("").size(), 1u);
  EXPECT_TRUE(st_->List(kOther).empty());
  EXPECT_EQ(st_->Owner(), "0xabcdef0123456789abcdef0123456789abcdef01");
  bool ran = false;
  ASSERT_TRUE(st_->Use(kOwner, [&](const ApproverMap& m) {
    ran = true;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at(a.Kid).Pub, a.Pub);
    EXPECT_EQ(m.at(a.Kid).Name, "Pixel 8 (work)");
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(st_->Lookup(kOther).empty());
  EXPECT_TRUE(st_->Lookup("").empty());
  EXPECT_EQ(st_->List(kOwner)[0].toJson().dump(),
            "{\"kid\":\"" + a.Kid + "\",\"name\":\"Pixel 8 (work)\",\"platform\":\"android\",\"added\":1700000000}");
}

TEST_F(ApproverStore, AFifthKeyIsFullAndReEnrolmentMovesAKeyToTheEnd) {
  std::vector<attnact::Approver> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(newKey("phone " + std::to_string(i)));
    at(1'700'000'000 + i);
    ASSERT_TRUE(st_->Add(kOwner, {}, keys.back()));
  }
  auto fifth = st_->Add(kOwner, {}, newKey());
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), kErrApprFull);
  at(1'700'000'100);
  ASSERT_TRUE(st_->Add(kOwner, {}, keys[0]));
  auto l = st_->List(kOwner);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l.back().Kid, keys[0].Kid);
  EXPECT_EQ(l.back().Added, 1'700'000'100);

  // Errors before any change.
  attnact::Approver bad = keys[1];
  bad.Kid = "0000000000000000";
  EXPECT_EQ(st_->Add(kOwner, {}, bad).error(), kErrApprBadKey);
  EXPECT_EQ(st_->Add("  ", {}, keys[1]).error(), kErrApprNoOwner);
  EXPECT_EQ(st_->AddIf(kOwner, {}, [] { return false; }, keys[1]).error(), kErrApprOwnerChanged);
  EXPECT_EQ(st_->List(kOwner).size(), 4u);
}

TEST_F(ApproverStore, ANewOwnerDropsThePreviousKeys) {
  ASSERT_TRUE(st_->Add(kOwner, {}, newKey()));
  ASSERT_TRUE(st_->Add(kOwner, {}, newKey()));
  auto b = newKey();
  ASSERT_TRUE(st_->Add(kOther, {}, b));
  auto l = st_->List("");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Kid, b.Kid);
  EXPECT_TRUE(st_->Lookup(kOwner).empty());

  // ClearUnless: the file's own wallet changes nothing; another one or none clears.
  EXPECT_EQ(*st_->ClearUnless(kOther), 0);
  EXPECT_EQ(st_->List(kOther).size(), 1u);
  EXPECT_EQ(*st_->ClearUnless(kOwner), 1);
  EXPECT_TRUE(st_->List("").empty());
  EXPECT_EQ(st_->Owner(), "");
  EXPECT_EQ(*st_->ClearUnless(""), 0);
  ASSERT_TRUE(st_->Add(kOwner, {}, newKey()));
  EXPECT_EQ(*st_->ClearUnless(""), 1);
  EXPECT_EQ(readText(file()), "{\"v\":1,\"wallet\":\"\",\"approvers\":[]}\n");
}

TEST_F(ApproverStore, EntriesWhoseKidDoesNotMatchAreListedButNeverUsed) {
  auto a = newKey();
  auto b = newKey();
  ASSERT_TRUE(st_->Add(kOwner, {}, a));
  ASSERT_TRUE(st_->Add(kOwner, {}, b));
  std::string text = readText(file());
  text.replace(text.find(b.Kid), 16, "0123456789abcdef");
  ASSERT_TRUE(base::writeFileAtomic(file(), text, 0600));
  EXPECT_EQ(st_->List(kOwner).size(), 2u);
  auto m = st_->Lookup(kOwner);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains(a.Kid));
}

TEST_F(ApproverStore, ACorruptFileHasNoKeysAndTheNextEnrolmentReplacesIt) {
  for (const char* text : {"not json", "{\"v\":2,\"wallet\":\"\",\"approvers\":[]}",
                           "{\"v\":1,\"wallet\":5,\"approvers\":[]}",
                           "{\"v\":1,\"wallet\":\"\",\"approvers\":[{\"kid\":1}]}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::EnsureDir(st_->dir()));
    ASSERT_TRUE(base::writeFileAtomic(file(), text, 0600));
    EXPECT_TRUE(st_->List("").empty());
    EXPECT_EQ(st_->Owner(), "");
    bool empty = false;
    ASSERT_TRUE(st_->Use(kOwner, [&](const ApproverMap& m) { empty = m.empty(); }));
    EXPECT_TRUE(empty);
    EXPECT_EQ(*st_->Clear(), 0);  // left as it is
    EXPECT_EQ(readText(file()), text);
    auto a = newKey();
    ASSERT_TRUE(st_->Add(kOwner, {}, a));
    EXPECT_EQ(st_->List(kOwner).size(), 1u);
  }
}

TEST_F(ApproverStore, TouchWritesAtMostOnceAMinuteAndRevokeDropsOneKey) {
  auto a = newKey();
  ASSERT_TRUE(st_->Add(kOwner, {}, a));
  const std::int64_t t0 = 1'700'000'500;
  ASSERT_TRUE(st_->Touch(a.Kid, base::fromUnixMillis(t0 * 1000)));
  EXPECT_EQ(st_->List(kOwner)[0].LastUsed, t0);
  ASSERT_TRUE(st_->Touch(a.Kid, base::fromUnixMillis((t0 + 59) * 1000)));
  EXPECT_EQ(st_->List(kOwner)[0].LastUsed, t0);
  ASSERT_TRUE(st_->Touch(a.Kid, base::fromUnixMillis((t0 + 60) * 1000)));
  EXPECT_EQ(st_->List(kOwner)[0].LastUsed, t0 + 60);
  EXPECT_NE(readText(file()).find("\"last_used\":1700000560"), std::string::npos);

  EXPECT_FALSE(*st_->Revoke("0123456789abcdef"));
  EXPECT_TRUE(*st_->Revoke(a.Kid));
  EXPECT_TRUE(st_->List(kOwner).empty());
  EXPECT_EQ(st_->Owner(), "0xabcdef0123456789abcdef0123456789abcdef01");
}

TEST_F(ApproverStore, AHeldLockDirectoryBlocksChangesAndAStaleOneIsTakenOver) {
  ASSERT_TRUE(base::EnsureDir(st_->dir()));
  const std::string lp = st_->dir() + "/attn_approvers.lock";
  ASSERT_EQ(::mkdir(lp.c_str(), 0700), 0);
  st_->lockWait = std::chrono::milliseconds(100);
  auto r = st_->Add(kOwner, {}, newKey());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrApprLocked);
  EXPECT_FALSE(st_->Use(kOwner, [](const ApproverMap&) { ADD_FAILURE() << "ran under a held lock"; }));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Lookups read without the lock directory.
  EXPECT_TRUE(st_->Lookup(kOwner).empty());

  // A lock older than 30 seconds belongs to a holder that crashed.
  const timespec old[2] = {{::time(nullptr) - 31, 0}, {::time(nullptr) - 31, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lp.c_str(), old, 0), 0);
  ASSERT_TRUE(st_->Add(kOwner, {}, newKey()));
  EXPECT_FALSE(std::filesystem::exists(lp));

  // An old file in the lock's place cannot be taken over: the change waits and fails
  // instead of spinning.
  ASSERT_TRUE(base::writeFileAtomic(lp, "x", 0600));
  ASSERT_EQ(::utimensat(AT_FDCWD, lp.c_str(), old, 0), 0);
  r = st_->Add(kOwner, {}, newKey());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrApprLocked);
  EXPECT_EQ(st_->List(kOwner).size(), 1u);
}

// ---- Two processes ----

constexpr const char* kHelperEnv = "MG_APPR_HELPER";

// The other process: enrols and revokes its own two keys over and over; a revocation
// that finds its key gone means a change of the other process overwrote it.
TEST(ApproverStoreHelper, Contend) {
  const char* dir = std::getenv(kHelperEnv);
  if (!dir) GTEST_SKIP() << "runs as the second process only";
  AttnApprovers st(dir);
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto a = newKey("helper");
      ASSERT_TRUE(st.Add(kOwner, {}, a));
      auto gone = st.Revoke(a.Kid);
      ASSERT_TRUE(gone);
      ASSERT_TRUE(*gone) << "lost key " << a.Kid;
    }
  }
}

TEST_F(ApproverStore, TwoProcessesContendingLoseNothing) {
  ASSERT_TRUE(base::EnsureDir(st_->dir()));
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kHelperEnv) + "=" + st_->dir());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ApproverStoreHelper.Contend";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  st_->Now = nullptr;
  std::vector<std::string> kept;
  for (int i = 0; i < 40; ++i) {
    auto a = newKey("main");
    ASSERT_TRUE(st_->Add(kOwner, {}, a));
    auto b = newKey("main");
    ASSERT_TRUE(st_->Add(kOwner, {}, b));
    auto gone = st_->Revoke(a.Kid);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone) << "lost key " << a.Kid;
    gone = st_->Revoke(b.Kid);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone) << "lost key " << b.Kid;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(st_->List("").empty());
  EXPECT_FALSE(std::filesystem::exists(st_->dir() + "/attn_approvers.lock"));
}

}  // namespace
}  // namespace mossgate::termhost
