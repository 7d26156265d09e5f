#include "pkg/termhost/exec/grant_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;

TEST(Under, ComparesElementsWithoutCase) {
  struct Case {
    std::string_view path, dir;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", true},     {"/a", "/a", true},      {"/ab", "/a", false},
      {"/A/B/c", "/a/b", true}, {"/a/b", "/A/B", true},  {"/a", "/a/b", false},
      {"/", "/", true},         {"//x", "/", true},      {"/x", "/", false},
      {"/a", "", false},        {"", "", false},         {"/a/", "/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(under(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(SecretFileName, Table) {
  for (std::string_view n :
       {".env", ".env.local", ".ENV.production", ".env.", "id_rsa", "id_ed25519.pub", "ID_ECDSA",
        "id_dsa.PUB", "server.PEM", "a.key", "x.p12", "x.pfx", "db.kdbx", "login.keychain",
        "login.keychain-db", "k.asc", "k.gpg", ".pem", "my.keystore.bak", "KeyStore",
        "Wallet.dat", "wallet", "wallet.dat", "mywallet-1.json", "a.wallet.db", "WALLET.bak",
        "credentials", "credentials.json", "Credentials.toml", ".htpasswd", "authorized_keys",
        "known_hosts", "hosts.yml", "rclone.conf", "line\nbreak.pem"})
    EXPECT_TRUE(secretFileName(n)) << n;
  for (std::string_view n :
       {"", "env", ".envrc", "x.env", "id_rsa2", "id_rsa.pub.bak", "id_ed448", "pem", "keyfile",
        "a.keys", "key", "wallets.txt", "wallet.txt", "walle.dat", "mywallet", "credential",
        "credentials.yaml", "hosts.yaml", "known_hosts2", "rclone.config", "main.go",
        "README.md"})
    EXPECT_FALSE(secretFileName(n)) << n;
}

// The file-name rule against GNU grep's reading of the same pattern, over generated
// names (no newlines: grep reads lines).
TEST(SecretFileName, MatchesGrepOnGeneratedNames) {
  testsupport::TempDir tmp;
  const std::vector<std::string> parts = {".env", ".", "env", "id_", "rsa", "ed25519", "dsa",
                                          "ecdsa", ".pub", "PUB", "key", ".key", "x", "KEY",
                                          ".pem", "keystore", "Key", "Store", "wallet", "WAL",
                                          "let", ".dat", ".json", ".db", ".bak", "credentials",
                                          ".toml", "-", "known_hosts", "authorized_keys",
                                          ".htpasswd", "hosts", ".yml", "rclone", ".conf",
                                          "keychain", "-db", ".gpg", "\xc3\xa9", " "};
  std::mt19937 rng(7);
  std::set<std::string> names;
  for (int i = 0; i < 4000; ++i) {
    std::string n;
    const int k = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int j = 0; j < k; ++j)
      n += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    names.insert(n);
  }
  {
    std::ofstream f(tmp / "names");
    for (const std::string& n : names) f << n << "\n";
    std::ofstream p(tmp / "pattern");
    p << "^(\\.env(\\..*)?|id_(rsa|ed25519|ecdsa|dsa)(\\.pub)?|.*\\.(pem|key|p12|pfx|kdbx|keychain|"
         "keychain-db|asc|gpg)|.*keystore.*|.*wallet.*\\.(dat|json|db|bak)|wallet(\\.dat)?|"
         "credentials(\\.json|\\.toml)?|\\.htpasswd|authorized_keys|known_hosts|hosts\\.yml|"
         "rclone\\.conf)$\n";
  }
  const std::string cmd = "LC_ALL=C grep -Ei -f '" + (tmp / "pattern").string() + "' '" +
                          (tmp / "names").string() + "'";
  FILE* grep = ::popen(cmd.c_str(), "r");
  ASSERT_NE(grep, nullptr);
  std::set<std::string> byGrep;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, grep)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    byGrep.insert(line);
  }
  ASSERT_NE(::pclose(grep), -1);
  int matched = 0;
  for (const std::string& n : names) {
    EXPECT_EQ(secretFileName(n), byGrep.count(n) == 1) << n;
    matched += byGrep.count(n) == 1;
  }
  EXPECT_GT(matched, 100);  // the generator reaches both sides
  EXPECT_LT(matched, static_cast<int>(names.size()) - 100);
}

// A temp HOME with a grant folder, a folder outside it and a state directory elsewhere.
class GrantPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    home_ = root_ + "/home";
    folder_ = home_ + "/proj";
    outside_ = root_ + "/outside";
    state_ = root_ + "/var/state/mossgate-host";
    for (const std::string& d : {folder_ + "/src", outside_, state_, home_ + "/.ssh"})
      fs::create_directories(d);
    touch(folder_ + "/src/a.c");
    touch(outside_ + "/f");
    ctx_.home = home_;
    ctx_.folder = folder_;
    ctx_.mode = "normal";
    ctx_.cwd = folder_;
    ctx_.stateDir = state_;
    ctx_.rootDir = root_ + "/etc/mossgate-host";
  }

  static void touch(const std::string& p) { std::ofstream(p) << "x"; }

  testsupport::TempDir tmp_;
  std::string root_, home_, folder_, outside_, state_;
  grantCtx ctx_;
};

TEST_F(GrantPaths, ResolveAtFollowsLinksAndRefusesDotDot) {
  fs::create_symlink(outside_, folder_ + "/out");
  fs::create_symlink("src", folder_ + "/rel");
  fs::create_symlink(root_ + "/missing", folder_ + "/dangling");
  fs::create_symlink(folder_ + "/loop2", folder_ + "/loop1");
  fs::create_symlink(folder_ + "/loop1", folder_ + "/loop2");
  fs::create_symlink(folder_, root_ + "/folderlink");
  struct Case {
    std::string base, word;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {folder_, "src/a.c", folder_ + "/src/a.c"},
      {folder_, "./src//a.c/.", folder_ + "/src/a.c"},
      {folder_, "src", folder_ + "/src"},
      {folder_, ".", folder_},
      {folder_, folder_ + "/src/a.c", folder_ + "/src/a.c"},
      {"", folder_ + "/src", folder_ + "/src"},
      {folder_, "/dev/null", "/dev/null"},
      // A missing tail is appended as written.
      {folder_, "new/deep/x.txt", folder_ + "/new/deep/x.txt"},
      {folder_, "src/a.c/x", folder_ + "/src/a.c/x"},
      // Links are followed to their real place; the base is resolved too.
      {folder_, "out/f", outside_ + "/f"},
      {folder_, "out", outside_},
      {folder_, "out/new", outside_ + "/new"},
      {folder_, "rel/a.c", folder_ + "/src/a.c"},
      {root_ + "/folderlink", "src", folder_ + "/src"},
      // Refused.
      {folder_, "", std::nullopt},
      {folder_, "..", std::nullopt},
      {folder_, "src/../src/a.c", std::nullopt},
      {folder_, "new/../x", std::nullopt},
      {folder_, "/tmp/..", std::nullopt},
      {folder_, "~/x", std::nullopt},
      {folder_, "~", std::nullopt},
      {folder_, std::string("a\0b", 3), std::nullopt},
      {folder_, "dangling", std::nullopt},
      {folder_, "dangling/x", std::nullopt},
      {folder_, "loop1", std::nullopt},
      {"", "src", std::nullopt},
      {"relative/base", "src", std::nullopt},
      {root_ + "/nonexistent", "x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ctx_.resolveAt(c.base, c.word), c.want) << c.base << " + " << c.word;
}

TEST_F(GrantPaths, LinkOutOfTheFolderIsJudgedAtItsTarget) {
  fs::create_symlink(outside_ + "/f", folder_ + "/inside");
  fs::create_symlink(home_ + "/.ssh", folder_ + "/keys");
  auto judged = [&](const std::string& word, bool write) {
    auto p = ctx_.resolveAt(folder_, word);
    EXPECT_TRUE(p.has_value()) << word;
    return std::string(p ? ctx_.pathWhy(*p, write) : "unresolved");
  };
  EXPECT_EQ(judged("inside", false), "outside_folder");
  EXPECT_EQ(judged("inside", true), "outside_folder");
  EXPECT_EQ(judged("keys/id_x", false), "secret");
  EXPECT_EQ(judged("src/a.c", true), "");
  EXPECT_EQ(judged("src/new.c", true), "");
}

TEST_F(GrantPaths, NormalGrantTable) {
  struct Case {
    std::string path;
    std::string read, write;
  };
  const std::string f = folder_;
  const std::vector<Case> cases = {
      {f + "/src/a.c", "", ""},
      {f, "", ""},
      {f + "/new/file", "", ""},
      {"/dev/null", "", ""},
      {"/dev/stdout", "", ""},
      {"/dev/stderr", "", ""},
      {"/dev/zero", "outside_folder", "outside_folder"},
      {outside_ + "/f", "outside_folder", "outside_folder"},
      {root_, "mossgate", "mossgate"},  // an ancestor of the state directory
      // Secrets anywhere, by name or by place.
      {f + "/.env.local", "secret", "secret"},
      {f + "/id_ed25519.pub", "secret", "secret"},
      {f + "/server.PEM", "secret", "secret"},
      {f + "/Wallet.dat", "secret", "secret"},
      {home_ + "/.ssh", "secret", "secret"},
      {home_ + "/.ssh/config", "secret", "secret"},
      {home_ + "/.SSH/config", "secret", "secret"},
      {home_ + "/.config/git/config", "secret", "secret"},
      {home_ + "/.cargo/credentials.toml", "secret", "secret"},
      {home_ + "/Library/Application Support/x", "secret", "secret"},
      {home_ + "/.local/share/keyrings/login", "secret", "secret"},
      {"/etc/shadow", "secret", "secret"},
      {"/etc/sudoers.d/x", "secret", "secret"},
      {"/var/spool/cron/crontabs/u", "secret", "secret"},
      // The home directory's dot files, also for reading.
      {home_ + "/.zshrc", "tamper", "tamper"},
      {home_ + "/.bashrc", "tamper", "tamper"},
      // Agent and repository configuration: writing only.
      {f + "/.git", "", "agent_config"},
      {f + "/.git/config", "", "agent_config"},
      {f + "/.GIT/hooks/pre-commit", "", "agent_config"},
      {f + "/CLAUDE.md", "", "agent_config"},
      {f + "/src/Agents.md", "", "agent_config"},
      {f + "/.mossgate", "", "agent_config"},
      {f + "/.github/workflows/ci.yml", "", "agent_config"},
      {f + "/.vscode/settings.json", "", "agent_config"},
      {f + "/.envrc", "", "agent_config"},
      {f + "/src/.gitattributes", "", "agent_config"},
      {f + "/gitconfig", "", ""},
      // System directories: outside the folder for reading, tamper for writing.
      {"/etc/hosts", "outside_folder", "tamper"},
      {"/Library/x", "outside_folder", "tamper"},
      {"/System/x", "outside_folder", "tamper"},
      {home_ + "/Library/Preferences/x", "outside_folder", "tamper"},
      // The product's own places.
      {home_ + "/.local/state/mossgate-host/x", "mossgate", "mossgate"},
      {home_ + "/Library/Containers/cloud.Mossgate.mac/x", "mossgate", "mossgate"},
      {"/opt/mossgate", "mossgate", "mossgate"},
      {"/var/lib/MossgateHost/db", "mossgate", "mossgate"},
      {"/usr/local/mossgate-host/bin/x", "mossgate", "mossgate"},
      {"/Library/Application Support/Mossgate Host/owner", "mossgate", "mossgate"},
      {"/Applications/Mossgate.app/Contents/MacOS/x", "mossgate", "mossgate"},
      {root_ + "/etc/mossgate-host", "mossgate", "mossgate"},
      {root_ + "/etc/mossgate-host/owner", "mossgate", "mossgate"},
      {"/usr/local/bin/mossgate-host", "outside_folder", "outside_folder"},
      {"/opt/other/mossgate", "outside_folder", "outside_folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctx_.pathWhy(c.path, false), c.read) << "read " << c.path;
    EXPECT_EQ(ctx_.pathWhy(c.path, true), c.write) << "write " << c.path;
  }
}

// On this platform letter case tells two folders apart: a folder spelt in other letters
// is another folder, outside the grant. The rules that refuse still ignore case.
TEST_F(GrantPaths, FolderBoundaryKeepsLetterCase) {
  fs::create_directories(home_ + "/PROJ");
  EXPECT_EQ(ctx_.pathWhy(home_ + "/PROJ/x", true), "outside_folder");
  EXPECT_EQ(ctx_.pathWhy(home_ + "/projx", true), "outside_folder");
  EXPECT_EQ(ctx_.pathWhy(folder_ + "/x", true), "");
  ctx_.folder = folder_ + "/";
  EXPECT_EQ(ctx_.pathWhy(folder_ + "/x", true), "");
  EXPECT_EQ(ctx_.pathWhy(folder_ + "/CLAUDE.MD", true), "agent_config");
}

TEST_F(GrantPaths, StateDirectoryAndItsAncestors) {
  ctx_.folder.clear();
  ctx_.mode = "trust";
  EXPECT_EQ(ctx_.tamperPath(state_, false), "mossgate");
  EXPECT_EQ(ctx_.tamperPath(state_ + "/attn.json", false), "mossgate");
  EXPECT_EQ(ctx_.tamperPath(state_ + "/keeper-bin/x", true), "mossgate");
  int ancestors = 0;
  for (std::string p = base::dirOf(state_); p != "/"; p = base::dirOf(p)) {
    EXPECT_EQ(ctx_.tamperPath(p, false), "mossgate") << p;
    EXPECT_EQ(ctx_.pathWhy(p, false), "mossgate") << p;
    ++ancestors;
  }
  EXPECT_GE(ancestors, 3);
  EXPECT_EQ(ctx_.tamperPath("/", false), "");
  EXPECT_EQ(ctx_.tamperPath(state_ + "x", false), "");  // a sibling

  // Reached through a link, the state directory is judged at its real place.
  fs::create_symlink(state_, root_ + "/statelink");
  ctx_.stateDir = root_ + "/statelink";
  EXPECT_EQ(ctx_.tamperPath(state_ + "/attn.json", false), "mossgate");
  // One that does not resolve is taken as written.
  ctx_.stateDir = root_ + "/nostate";
  EXPECT_EQ(ctx_.tamperPath(root_ + "/nostate/x", false), "mossgate");
  EXPECT_EQ(ctx_.tamperPath(state_, false), "");

  // Inside the home directory, the home directory itself is an ancestor.
  ctx_.stateDir = home_ + "/work/.mg-state";
  EXPECT_EQ(ctx_.pathWhy(home_, false), "mossgate");
  EXPECT_EQ(ctx_.pathWhy(home_ + "/work", false), "mossgate");
  EXPECT_EQ(ctx_.pathWhy(home_ + "/other", false), "");
}

TEST_F(GrantPaths, TrustGrantWithoutFolder) {
  ctx_.folder.clear();
  ctx_.mode = "trust";
  fs::create_directories(root_ + "/bin");
  ctx_.pathDirs = {root_ + "/bin", "", home_ + "/bin", "relbin", "/usr/bin"};
  struct Case {
    std::string path;
    std::string read, write;
  };
  const std::vector<Case> cases = {
      {outside_ + "/f", "", ""},
      {folder_ + "/src/a.c", "", ""},
      {home_ + "/notes.txt", "", ""},
      {"/dev/null", "", ""},
      // The home directory's hidden and Library items count as secrets.
      {home_ + "/.cache/x", "secret", "secret"},
      {home_ + "/.local/bin/tool", "secret", "secret"},
      {home_ + "/library/x", "secret", "tamper"},  // writing: home's Library first
      {home_ + "/LIBRARY", "secret", "tamper"},
      {home_ + "/.zshrc", "tamper", "tamper"},
      // PATH directories and, outside home, the system directories: no writing.
      {root_ + "/bin/tool", "", "tamper"},
      {home_ + "/bin/tool", "", "tamper"},
      {"/usr/bin/ls", "", "tamper"},
      {"/usr/share/x", "", "tamper"},
      {"/var/tmp/x", "", "tamper"},
      {"/opt/x", "", "tamper"},
      {"/bin/x", "", "tamper"},
      {"/sbin/x", "", "tamper"},
      {"/private/var/x", "", "tamper"},
      {"/etc/hosts", "", "tamper"},
      // Secrets and agent configuration as under every grant.
      {"/etc/shadow", "secret", "secret"},
      {outside_ + "/.git/config", "", "agent_config"},
      {state_ + "/x", "mossgate", "mossgate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctx_.pathWhy(c.path, false), c.read) << "read " << c.path;
    EXPECT_EQ(ctx_.pathWhy(c.path, true), c.write) << "write " << c.path;
  }

  // A trust grant with a folder keeps to it like a normal one.
  ctx_.folder = folder_;
  EXPECT_EQ(ctx_.pathWhy(outside_ + "/f", false), "outside_folder");
  EXPECT_EQ(ctx_.pathWhy(home_ + "/.cache/x", false), "outside_folder");
  EXPECT_EQ(ctx_.pathWhy(folder_ + "/x", true), "");
}

TEST_F(GrantPaths, ContextWithOnlyHome) {
  // The gate's check of a proposed folder: secrets and tamper targets, nothing else.
  grantCtx gate;
  gate.home = home_ + "/";
  EXPECT_EQ(gate.secretPath(home_ + "/.ssh"), "secret");
  EXPECT_EQ(gate.tamperPath(home_ + "/.vscode", true), "tamper");
  EXPECT_EQ(gate.tamperPath(folder_ + "/.vscode", true), "agent_config");
  EXPECT_EQ(gate.tamperPath(folder_, true), "");
  EXPECT_EQ(gate.secretPath(folder_), "");
  EXPECT_EQ(gate.tamperPath("/etc", true), "tamper");
  EXPECT_EQ(gate.tamperPath("/", true), "");
  EXPECT_EQ(gate.secretPath("/"), "");
  EXPECT_EQ(gate.pathWhy(outside_ + "/f", true), "");
}

class DirWalk : public ::testing::Test {
 protected:
  std::string dir(const std::string& rel) {
    const fs::path p = tmp_ / rel;
    fs::create_directories(p);
    return p.string();
  }
  void files(const std::string& d, int n) {
    for (int i = 0; i < n; ++i) std::ofstream(d + "/f" + std::to_string(i));
  }
  testsupport::TempDir tmp_;
};

TEST_F(DirWalk, FindsTamperNamesAnywhere) {
  EXPECT_FALSE(dirHasTamper(dir("clean/a/b")));
  files(tmp_.str() + "/clean/a", 20);
  EXPECT_FALSE(dirHasTamper(tmp_.str() + "/clean"));

  dir("deep/a/b/c/.git/objects");
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/deep"));
  EXPECT_FALSE(dirHasTamper(tmp_.str() + "/deep/a/b/c/.git/objects"));
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/deep/a/b/c/.git"));  // the root itself counts

  dir("cased/.GitHub");
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/cased"));
  dir("file");
  std::ofstream(tmp_.str() + "/file/CLAUDE.md");
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/file"));
}

TEST_F(DirWalk, DoesNotFollowLinks) {
  dir("target/.git");
  dir("tree/sub");
  fs::create_symlink(tmp_.str() + "/target", tmp_.str() + "/tree/sub/link");
  EXPECT_FALSE(dirHasTamper(tmp_.str() + "/tree"));
  // A link as the root is one entry without children.
  fs::create_symlink(tmp_.str() + "/target", tmp_.str() + "/rootlink");
  EXPECT_FALSE(dirHasTamper(tmp_.str() + "/rootlink"));
  // A link named like configuration is still a finding.
  fs::create_symlink(tmp_.str() + "/target", tmp_.str() + "/tree/.claude");
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/tree"));
}

TEST_F(DirWalk, ErrorsAreFindings) {
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/missing"));
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  const std::string locked = dir("locked/inner");
  ::chmod(locked.c_str(), 0);
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/locked"));
  ::chmod(locked.c_str(), 0700);
}

TEST_F(DirWalk, StopsAfterTheEntryLimit) {
  // The root counts as one entry: 5000 entries in all are walked, 5001 are too many.
  const std::string d = dir("big");
  files(d + "", kGrantWalkLimit - 2);
  std::ofstream(d + "/last");
  EXPECT_FALSE(dirHasTamper(d));
  std::ofstream(d + "/one-more");
  EXPECT_TRUE(dirHasTamper(d));

  // Spread over nested directories, the count is the same.
  const std::string n = dir("nested/x/y");
  files(tmp_.str() + "/nested", 2000);
  files(tmp_.str() + "/nested/x", 2000);
  files(n, kGrantWalkLimit - 4000 - 3);  // plus root, x and y
  EXPECT_FALSE(dirHasTamper(tmp_.str() + "/nested"));
  std::ofstream(n + "/extra");
  EXPECT_TRUE(dirHasTamper(tmp_.str() + "/nested"));
}

}  // namespace
}  // namespace mossgate::termhost
