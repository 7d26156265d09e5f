#include "pkg/termhost/store/store.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::HasSubstr;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

std::vector<std::string> tempLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Runs a shell command line; returns its exit status and combined output.
std::pair<int, std::string> run(const std::string& cmd) {
  auto r = platform::RunCombined({"/bin/sh", "-c", cmd});
  return {r.exitCode, r.out};
}

std::string sq(const fs::path& p) { return "'" + p.string() + "'"; }

// ---- state directory ----

TEST(StateDir, DefaultDirResolution) {
  struct Case {
    std::optional<std::string> hostDir, xdg, home;
    std::string want;
  } cases[] = {
      {"/srv/state", "/x", "/home/u", "/srv/state"},
      {"rel/state/./", "/x", "/home/u", "rel/state/./"},  // used exactly as given
      {"", "/cfg", "/home/u", "/cfg/mossgate-host"},
      {std::nullopt, "/cfg/", "/home/u", "/cfg/mossgate-host"},
      {std::nullopt, "relative/cfg", "/home/u", "/home/u/.config/mossgate-host"},
      {std::nullopt, "", "/home/u", "/home/u/.config/mossgate-host"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/mossgate-host"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("MOSSGATE_HOST_DIR", c.hostDir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = DefaultDir();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StateDir, EnsureDirCreatesParentsAndForcesMode) {
  TempDir t;
  auto nested = t / "a/b/state";
  ASSERT_TRUE(EnsureDir(nested.string()).has_value());
  EXPECT_EQ(modeOf(nested), 0700u);

  auto loose = t / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(EnsureDir(loose.string()).has_value());
  EXPECT_EQ(modeOf(loose), 0700u);

  writeText(t / "file", "x", 0600);
  auto err = EnsureDir((t / "file").string());
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error(), HasSubstr("not a directory"));
  EXPECT_FALSE(EnsureDir((t / "file/sub").string()).has_value());
}

TEST(StateDir, CheckPrivate) {
  TempDir t;
  auto f = t / "secret";
  struct Case {
    mode_t mode;
    bool ok;
    const char* text;
  } cases[] = {
      {0600, true, ""},  {0400, true, ""},  {0700, true, ""},
      {0640, false, ": permissions 640, want 600 (fix with chmod 600)"},
      {0604, false, ": permissions 604, want 600 (fix with chmod 600)"},
      {0610, false, ": permissions 610, want 600 (fix with chmod 600)"},
      {0777, false, ": permissions 777, want 600 (fix with chmod 600)"},
  };
  for (const auto& c : cases) {
    writeText(f, "k", c.mode);
    auto got = checkPrivate(f.string(), 0600);
    EXPECT_EQ(got.has_value(), c.ok) << std::oct << c.mode;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error(), f.string() + c.text);
    }
  }
  auto missing = checkPrivate((t / "absent").string(), 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "stat " + (t / "absent").string() + ": no such file or directory");
}

// ---- atomic writes ----

TEST(WriteFileAtomic, WritesReplacesAndSetsMode) {
  TempDir t;
  auto f = t / "state.json";
  ASSERT_TRUE(writeFileAtomic(f.string(), "first", 0600).has_value());
  EXPECT_EQ(readText(f), "first");
  EXPECT_EQ(modeOf(f), 0600u);

  ASSERT_TRUE(writeFileAtomic(f.string(), std::string(100000, 'z'), 0644).has_value());
  EXPECT_EQ(readText(f), std::string(100000, 'z'));
  EXPECT_EQ(modeOf(f), 0644u);  // the mode asked for, whatever the umask

  ASSERT_TRUE(writeFileAtomic(f.string(), "", 0600).has_value());
  EXPECT_EQ(readText(f), "");
  EXPECT_TRUE(tempLeftovers(t.path()).empty());
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir t;
  // Missing directory: nothing can be created.
  auto missing = writeFileAtomic((t / "nodir/f").string(), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("no such file or directory"));

  // The rename fails (the target is a non-empty directory): the target stays as it was
  // and the temporary file is gone.
  auto target = t / "busy";
  fs::create_directory(target);
  writeText(target / "inside", "keep", 0600);
  auto err = writeFileAtomic(target.string(), "new", 0600);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error(), HasSubstr("rename"));
  EXPECT_EQ(readText(target / "inside"), "keep");
  EXPECT_TRUE(tempLeftovers(t.path()).empty());
}

std::string gSeenTemp, gSeenText;
unsigned gSeenMode = 0;
bool gTargetAtHook = false;
fs::path gTarget;
void recordTemp(const std::string& tmp) {
  gSeenTemp = tmp;
  gSeenText = readText(tmp);
  gSeenMode = modeOf(tmp);
  gTargetAtHook = fs::exists(gTarget);
}

TEST(WriteFileAtomic, TemporaryFileIsCompleteAndPrivateBeforeRename) {
  TempDir t;
  auto f = t / "x.json";
  gTarget = f;
  setBeforeRenameHookForTesting(recordTemp);
  gSeenTemp.clear();
  auto ok = writeFileAtomic(f.string(), "payload", 0640);
  setBeforeRenameHookForTesting(nullptr);
  ASSERT_TRUE(ok.has_value());
  ASSERT_FALSE(gSeenTemp.empty());
  EXPECT_EQ(gSeenText, "payload");  // complete before it becomes visible
  EXPECT_EQ(gSeenMode, 0640u);
  EXPECT_FALSE(gTargetAtHook);
  EXPECT_EQ(fs::path(gSeenTemp).parent_path(), t.path());
  EXPECT_THAT(fs::path(gSeenTemp).filename().string(), ::testing::MatchesRegex("\\.tmp-[0-9]+"));
  EXPECT_FALSE(fs::exists(gSeenTemp));
  EXPECT_EQ(modeOf(f), 0640u);
}

[[noreturn]] void killSelf(const std::string&) {
  ::kill(::getpid(), SIGKILL);
  ::_exit(99);
}

TEST(WriteFileAtomic, CrashBetweenWriteAndRenameKeepsOldFileWhole) {
  TempDir t;
  auto f = t / "config.json";
  const std::string oldText = "{\n  \"deviceId\": \"111111\"\n}\n";
  ASSERT_TRUE(writeFileAtomic(f.string(), oldText, 0600).has_value());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setBeforeRenameHookForTesting(killSelf);
    (void)writeFileAtomic(f.string(), "{\n  \"deviceId\": \"222222\"\n}\n", 0600);
    ::_exit(0);  // not reached: the hook kills the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(readText(f), oldText);
  auto left = tempLeftovers(t.path());
  ASSERT_EQ(left.size(), 1u);  // the crash leaves the finished temporary file behind
  EXPECT_EQ(modeOf(left[0]), 0600u);
  auto [cfg, err] = LoadConfig(t.str());
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg.DeviceID, "111111");

  // The next write goes through despite the leftover.
  ASSERT_TRUE(writeFileAtomic(f.string(), "after", 0600).has_value());
  EXPECT_EQ(readText(f), "after");
}

// ---- config.json ----

TEST(ConfigFile, SaveWritesRequiredKeysOnlyAndTrailingNewline) {
  TempDir t;
  auto dir = t / "state";
  Config c;
  c.DeviceID = "123456";
  ASSERT_TRUE(SaveConfig(dir.string(), c).has_value());
  EXPECT_EQ(readText(dir / "config.json"),
            "{\n"
            "  \"deviceId\": \"123456\",\n"
            "  \"wallet\": \"\",\n"
            "  \"ticketPublicKey\": \"\",\n"
            "  \"issuerUrl\": \"\"\n"
            "}\n");
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(ConfigFile, RoundTripKeepsDeclarationOrder) {
  TempDir t;
  Config c{"123456", "0xAbC0000000000000000000000000000000000001", "a2V5", "http://127.0.0.1:9000",
           "https://ky.example/<x>&y", "0xabc0000000000000000000000000000000000001", true};
  ASSERT_TRUE(SaveConfig(t.str(), c).has_value());
  std::string text = readText(t / "config.json");
  const char* order[] = {"deviceId", "wallet", "ticketPublicKey", "issuerUrl", "serverUrl",
                         "expectWallet", "enableAfterPairing"};
  std::size_t last = 0;
  for (const char* k : order) {
    auto at = text.find(std::string("\"") + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_THAT(text, HasSubstr("\\u003cx\\u003e\\u0026y"));
  auto [back, err] = LoadConfig(t.str());
  EXPECT_EQ(err, "");
  EXPECT_EQ(back, c);
}

Config cfg(std::string device, std::string wallet = "", std::string issuer = "", bool enableAfter = false) {
  Config c;
  c.DeviceID = std::move(device);
  c.Wallet = std::move(wallet);
  c.IssuerURL = std::move(issuer);
  c.EnableAfterPairing = enableAfter;
  return c;
}

TEST(ConfigFile, LoadIsLenientAndReportsDecodeErrors) {
  struct Case {
    const char* text;
    Config want;
    bool wantErr;
  } cases[] = {
      {R"({"deviceid":"777777","WALLET":"0xw","unknown":[1,2]})", cfg("777777", "0xw"), false},
      {R"({"deviceId":"1","deviceid":"2"})", cfg("1"), false},  // the exact key wins
      {R"({"enableAfterPairing":true,"serverUrl":null})", cfg("", "", "", true), false},
      {R"(null)", {}, false},
      // A wrong type is an error, but the fields around it are still decoded.
      {R"({"deviceId":"123456","wallet":5,"issuerUrl":"http://i"})",
       cfg("123456", "", "http://i"), true},
      {R"({"deviceId":"123456")", {}, true},
      {R"([1])", {}, true},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    writeText(t / "config.json", c.text, 0600);
    auto [got, err] = LoadConfig(t.str());
    EXPECT_EQ(!err.empty(), c.wantErr) << c.text << " -> " << err;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ConfigFile, MissingIsEmptyUnreadableIsError) {
  TempDir t;
  auto [cfg, err] = LoadConfig(t.str());
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg, Config{});
  fs::create_directory(t / "config.json");  // a directory cannot be read as the file
  auto [cfg2, err2] = LoadConfig(t.str());
  EXPECT_NE(err2, "");
}

// ---- opt-in switch ----

TEST(OptIn, ReadTable) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"on\n", true}, {"on", true},    {"  on \n\t", true}, {"ON\n", false},
               {"off\n", false}, {"yes", false}, {"", false},         {"on on", false}};
  for (const auto& c : cases) {
    TempDir t;
    writeText(t / "enabled", c.text, 0600);
    EXPECT_EQ(ReadOptIn(t.str()), c.want) << '"' << c.text << '"';
  }
  TempDir t;
  EXPECT_FALSE(ReadOptIn(t.str()));                   // absent
  EXPECT_FALSE(ReadOptIn((t / "missing").string()));  // no directory
}

TEST(OptIn, WriteExactBytes) {
  TempDir t;
  auto dir = t / "new";
  ASSERT_TRUE(WriteOptIn(dir.string(), true).has_value());
  EXPECT_EQ(readText(dir / "enabled"), "on\n");
  EXPECT_EQ(modeOf(dir / "enabled"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(ReadOptIn(dir.string()));
  ASSERT_TRUE(WriteOptIn(dir.string(), false).has_value());
  EXPECT_EQ(readText(dir / "enabled"), "off\n");
  EXPECT_FALSE(ReadOptIn(dir.string()));
}

// ---- host_key.pem ----

TEST(HostKey, CreatedOnceThenLoaded) {
  TempDir t;
  auto dir = t / "state";
  auto first = LoadOrCreateIdentity(dir.string());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(modeOf(dir / "host_key.pem"), 0600u);
  std::string pem = readText(dir / "host_key.pem");
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_THAT(pem, HasSubstr("-----END EC PRIVATE KEY-----\n"));
  EXPECT_THAT(pem, ::testing::Not(HasSubstr("Proc-Type")));

  auto second = LoadOrCreateIdentity(dir.string());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->identity.PublicPoint(), first->identity.PublicPoint());
  EXPECT_EQ(readText(dir / "host_key.pem"), pem);  // never rewritten
}

TEST(HostKey, LooseDirectoryIsTightenedLooseKeyIsRefused) {
  TempDir t;
  auto dir = t / "state";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(LoadOrCreateIdentity(dir.string()).has_value());
  EXPECT_EQ(modeOf(dir), 0700u);

  auto key = dir / "host_key.pem";
  ::chmod(key.c_str(), 0640);
  auto refused = LoadOrCreateIdentity(dir.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), key.string() + ": permissions 640, want 600 (fix with chmod 600)");
  EXPECT_EQ(modeOf(key), 0640u);  // the key file is left for the owner to fix
}

TEST(HostKey, BadKeyFiles) {
  TempDir t;
  ASSERT_EQ(run("openssl ecparam -name secp256k1 -genkey -noout -out " + sq(t / "k1.pem")).first, 0);
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + sq(t / "ed.pem")).first, 0);
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "host_key.pem: not an EC private key"},
      {"not pem", "hello\n", "host_key.pem: not an EC private key"},
      {"pkcs8 type", readText(t / "ed.pem"), "host_key.pem: not an EC private key"},
      {"garbage body", "-----BEGIN EC PRIVATE KEY-----\nAAECAwQF\n-----END EC PRIVATE KEY-----\n",
       "host_key.pem: unreadable"},
      {"other curve", readText(t / "k1.pem"), "identity: not a P-256 key"},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeText(d / "host_key.pem", c.text, 0600);
    auto got = LoadOrCreateIdentity(d.str());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(readText(d / "host_key.pem"), c.text) << c.name;  // never replaced
  }
}

std::string gRivalPem;
fs::path gRivalPath;
void rivalCreatesKey(const std::string&) { writeText(gRivalPath, gRivalPem, 0600); }

TEST(HostKey, ConcurrentCreationKeepsTheFirstKey) {
  // Another process stores its key between this one's generation and placement: the
  // stored key stays and is the one returned.
  TempDir t;
  auto rival = GenerateIdentity();
  ASSERT_TRUE(rival.has_value());
  gRivalPem = encodeHostKeyPEM(*rival).value();
  gRivalPath = t / "host_key.pem";
  setBeforeRenameHookForTesting(rivalCreatesKey);
  auto got = LoadOrCreateIdentity(t.str());
  setBeforeRenameHookForTesting(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->created);
  EXPECT_EQ(got->identity.PublicPoint(), rival->PublicPoint());
  EXPECT_EQ(readText(t / "host_key.pem"), gRivalPem);
  EXPECT_TRUE(tempLeftovers(t.path()).empty());
}

TEST(HostKey, OpensslAcceptsTheKeyAndVerifiesSignatures) {
  TempDir t;
  auto id = LoadOrCreateIdentity(t.str());
  ASSERT_TRUE(id.has_value()) << id.error();
  auto key = t / "host_key.pem";
  auto check = run("openssl ec -in " + sq(key) + " -check -noout");
  EXPECT_EQ(check.first, 0) << check.second;
  EXPECT_THAT(check.second, HasSubstr("EC Key valid"));

  // Public key as openssl derives it: the last 65 bytes of the DER SubjectPublicKeyInfo.
  auto pub = t / "pub.pem";
  ASSERT_EQ(run("openssl ec -in " + sq(key) + " -pubout -out " + sq(pub)).first, 0);
  ASSERT_EQ(run("openssl pkey -pubin -in " + sq(pub) + " -outform DER -out " + sq(t / "pub.der")).first, 0);
  std::string der = readText(t / "pub.der");
  ASSERT_GE(der.size(), 65u);
  auto point = id->identity.PublicPoint();
  EXPECT_EQ(der.substr(der.size() - 65), std::string(point.begin(), point.end()));

  const std::string msg = "mossgate-term-e2e:v1:host-sig:0123456789abcdef0123456789abcdef";
  writeText(t / "msg", msg, 0600);
  auto sig = id->identity.Sign(base::asBytes(msg));
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->size(), 64u);
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(sig->data(), 32, nullptr), BN_bin2bn(sig->data() + 32, 32, nullptr));
  unsigned char* sigDer = nullptr;
  int len = i2d_ECDSA_SIG(es, &sigDer);
  ECDSA_SIG_free(es);
  ASSERT_GT(len, 0);
  writeText(t / "sig.der", std::string(reinterpret_cast<char*>(sigDer), static_cast<std::size_t>(len)), 0600);
  OPENSSL_free(sigDer);
  auto verify = run("openssl dgst -sha256 -verify " + sq(pub) + " -signature " + sq(t / "sig.der") + " " +
                    sq(t / "msg"));
  EXPECT_EQ(verify.first, 0) << verify.second;
  EXPECT_THAT(verify.second, HasSubstr("Verified OK"));

  // And the other way: a key that openssl generated loads as the host key.
  TempDir other;
  ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out " + sq(other / "host_key.pem")).first, 0);
  ::chmod((other / "host_key.pem").c_str(), 0600);
  auto loaded = LoadOrCreateIdentity(other.str());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->created);
}

}  // namespace
}  // namespace mossgate::termhost
