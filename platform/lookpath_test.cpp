#include "platform/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/base/scope.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRelative = "cannot run executable found relative to current directory";
constexpr const char* kMissing = "executable file not found in $PATH";

void script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
  testsupport::writeText(p, "#!/bin/sh\n" + body, mode);
}

// Run from a folder that holds "prog" itself and in "sub": a match under an empty or
// relative entry is refused, whatever comes after it; only absolute entries give paths.
TEST(LookPath, AbsoluteEntriesOnlyAndTheCurrentFolderRefused) {
  testsupport::TempDir tmp;
  const std::string abs = tmp.str() + "/abs";
  fs::create_directories(abs);
  fs::create_directories(tmp / "cwd/sub");
  script(abs + "/prog", "exit 0\n");
  script(abs + "/plain", "exit 0\n", 0644);
  fs::create_directories(abs + "/dir");
  script(tmp / "cwd/prog", "exit 0\n");
  script(tmp / "cwd/sub/prog", "exit 0\n");
  const fs::path before = fs::current_path();
  fs::current_path(tmp / "cwd");
  auto back = base::Defer([&] { fs::current_path(before); });

  const struct {
    std::string name, path, want, err;
  } cases[] = {
      {"prog", abs, abs + "/prog", ""},
      {"prog", "/nonexistent:" + abs, abs + "/prog", ""},
      {"prog", abs + "::sub", abs + "/prog", ""},
      {"prog", ":" + abs, "", kRelative},
      {"prog", "." + std::string(":") + abs, "", kRelative},
      {"prog", "sub:" + abs, "", kRelative},
      {"prog", "", "", kRelative},
      {"missing", ":sub:" + abs, "", kMissing},
      {"plain", abs, "", kMissing},
      {"dir", abs, "", kMissing},
      {"", abs, "", kMissing},
      {"sub/prog", abs, "sub/prog", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    auto got = LookPathIn(c.name, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), "exec: \"" + c.name + "\": " + c.err);
    }
  }
  // Without PATH the C library's default search path applies.
  testsupport::ScopedEnv noPath("PATH", std::nullopt);
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error();
  EXPECT_EQ(*sh, "/bin/sh");
}

// A folder holding its own "git" (as a repository may): a program started in it by the
// bare name, with an empty or relative entry on PATH, is the git on the absolute entries,
// never the folder's file.
TEST(LookPath, AFoldersOwnProgramNeverRunsThroughARelativeEntry) {
  testsupport::TempDir tmp;
  const std::string repo = tmp.str() + "/repo";
  const std::string marker = tmp.str() + "/ran";
  fs::create_directories(repo + "/bin");
  for (const char* p : {"/git", "/bin/git"}) script(repo + p, "echo \"$0\" >> '" + marker + "'\n");
  for (const char* path : {":/usr/bin:/bin", ".:/usr/bin:/bin", "bin:/usr/bin:/bin", "/usr/bin::/bin"}) {
    SCOPED_TRACE(path);
    testsupport::ScopedEnv env("PATH", path);
    RunRequest req;
    req.argv = {"git", "--version"};
    req.dir = repo;
    const RunResult r = platform::Run(req);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("git version")) << r.out;
    EXPECT_FALSE(fs::exists(marker)) << testsupport::readText(marker);
  }
  // Run from the folder itself, the match is refused rather than run.
  const fs::path before = fs::current_path();
  fs::current_path(repo);
  auto back = base::Defer([&] { fs::current_path(before); });
  testsupport::ScopedEnv env("PATH", ":/usr/bin:/bin");
  RunRequest req;
  req.argv = {"git", "--version"};
  const RunResult r = platform::Run(req);
  EXPECT_EQ(r.err, std::string("exec: \"git\": ") + kRelative);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace mossgate::platform
