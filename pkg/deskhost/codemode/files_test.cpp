#include "pkg/deskhost/codemode/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/codemode/labels.h"
#include "test/support/tempdir.h"

namespace mossgate::deskhost::codemode {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;

void writeText(const fs::path& p, std::string_view text, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

const std::string kOwnerJSON =
    R"({"v":1,"code":"abcD1234","rotate_each":true,"paused":true,"paused_at":1700000000,"paused_why":"too_many_wrong_codes"})"
    "\n";

TEST(CodeModeLabels, Lengths) {
  EXPECT_EQ(kGeneratedLabel.size(), 24u);
  EXPECT_EQ(kGeneratedLabel.back(), ':');
  EXPECT_EQ(kTermConfirmHost.size(), 31u);
  EXPECT_EQ(kTermConfirmController.size(), 37u);
}

TEST(CodeModeSwitch, EncodeOmitsTermWhenOff) {
  EXPECT_EQ(*EncodeSwitch("123456", true, false, false), "{\"device_id\":\"123456\",\"enabled\":true,\"prompt\":false}\n");
  EXPECT_EQ(*EncodeSwitch("123456789012", false, true, true),
            "{\"device_id\":\"123456789012\",\"enabled\":false,\"prompt\":true,\"term\":true}\n");
  for (std::string_view bad : {"12345", "1234567890123", "12345a", ""})
    EXPECT_EQ(EncodeSwitch(bad, true, true, true).error(), kErrMalformed) << bad;
  // What the encoder writes reads back.
  EXPECT_EQ(*ParseSwitch(*EncodeSwitch("654321", true, true, true)), (Switch{"654321", true, true, true}));
}

TEST(CodeModeSwitch, ParseIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"device_id":"123456","enabled":true,"prompt":false,"term":false})", true},  // by hand
      {R"({"prompt":true,"enabled":true,"device_id":"123456"})", true},
      {R"({"device_id":"123456","enabled":true,"prompt":false,"x":1})", false},
      {R"({"device_id":"123456","enabled":true,"enabled":true,"prompt":false})", false},
      {R"({"device_id":"123456","enabled":"true","prompt":false})", false},
      {R"({"device_id":"123456","enabled":true})", false},
      {R"({"device_id":123456,"enabled":true,"prompt":false})", false},
      {R"({"device_id":"12345","enabled":true,"prompt":false})", false},
      {R"({"device_id":"123456","enabled":true,"prompt":null})", false},
      {R"({"device_id":"123456","enabled":true,"prompt":false} {})", false},
      {"", false},
      {R"({"device_id":"123456","enabled":true,"prompt":false})" + std::string(1000, ' '), false},  // > 1024
  };
  for (const Case& c : cases) {
    auto s = ParseSwitch(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) {
      EXPECT_EQ(s.error(), kErrMalformed);
    }
  }
}

TEST(CodeModeSwitch, ReadFollowsTheRootFileRules) {
  testsupport::TempDir dir;
  EXPECT_EQ(RootPath((dir / "owner_pin").string()), (dir / "code_mode").string());
  // A missing root support directory: no file.
  EXPECT_EQ(ReadSwitch((dir / "absent" / "code_mode").string()).error(), kErrNoFile);
  // A missing switch in an existing folder: no file when the folder is root's; a folder of
  // another user is not trusted before the file is looked for.
  EXPECT_EQ(ReadSwitch((dir / "code_mode").string()).error(), ::geteuid() == 0 ? kErrNoFile : kErrUntrusted);
}

TEST(CodeModeSwitch, ReadTrustsOnlyRootOwnedPrivateFilesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "trust rules need a root-owned directory";
  testsupport::TempDir dir;

  const std::string good = *EncodeSwitch("123456", true, false, true);
  writeText(dir / "code_mode", good, 0644);
  auto s = ReadSwitch((dir / "code_mode").string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->Term);

  writeText(dir / "code_mode", "{}", 0644);
  EXPECT_EQ(ReadSwitch((dir / "code_mode").string()).error(), kErrMalformed);

  writeText(dir / "code_mode", good, 0664);  // group-writable
  EXPECT_EQ(ReadSwitch((dir / "code_mode").string()).error(), kErrUntrusted);

  writeText(dir / "real", good, 0644);
  fs::remove(dir / "code_mode");
  fs::create_symlink(dir / "real", dir / "code_mode");
  EXPECT_EQ(ReadSwitch((dir / "code_mode").string()).error(), kErrUntrusted);
}

TEST(CodeModeOwner, EncodeWritesAllSixKeysInOrder) {
  Owner o{.V = 7, .Code = "abcD1234", .RotateEach = true, .Paused = true, .PausedAt = 1700000000,
          .PausedWhy = "too_many_wrong_codes"};
  EXPECT_EQ(*EncodeOwner(o), kOwnerJSON);  // V is always written as 1
  EXPECT_EQ(*EncodeOwner(Owner{.V = 1, .Code = "abcdEFGH", .RotateEach = false, .Paused = false, .PausedAt = 0,
                               .PausedWhy = ""}),
            "{\"v\":1,\"code\":\"abcdEFGH\",\"rotate_each\":false,\"paused\":false,\"paused_at\":0,\"paused_why\":\"\"}\n");
  o.Code = "abc1234";
  EXPECT_EQ(EncodeOwner(o).error(), kErrMalformed);
  o.Code = "abcD1234";
  o.PausedWhy = std::string(33, 'x');
  EXPECT_EQ(EncodeOwner(o).error(), kErrMalformed);
}

TEST(CodeModeOwner, ParseIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {kOwnerJSON, true},
      {R"({"v":1,"code":"abcD1234"})", true},
      {R"({"v":2,"code":"abcD1234"})", false},
      {R"({"v":1.0,"code":"abcD1234"})", false},
      {R"({"code":"abcD1234"})", false},  // "v" missing reads as 0
      {R"({"v":1,"code":"abcD123"})", false},
      {R"({"v":1,"code":"abcdefgh"})", false},  // one class only
      {R"({"v":1,"code":"abcD1234abcD12345"})", false},
      {R"({"v":1,"code":"abcD1234","paused_why":")" + std::string(33, 'x') + "\"}", false},
      {R"({"v":1,"code":"abcD1234","paused_why":")" + std::string(32, 'x') + "\"}", true},
      {R"({"v":1,"code":"abcD1234","paused":{"a":1}})", false},
      {R"({"v":1,"code":"abcD1234","extra":1})", false},
      {R"({"v":1,"code":"abcD1234","paused_at":1.5})", false},
  };
  for (const Case& c : cases) {
    auto o = ParseOwner(c.text);
    EXPECT_EQ(o.has_value(), c.ok) << c.text;
    if (!o) {
      EXPECT_EQ(o.error(), kErrMalformed);
    }
  }
  auto o = ParseOwner(R"({"v":1,"code":"abcD1234","paused":true})");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->RotateEach);
  EXPECT_TRUE(o->Paused);
}

TEST(CodeModeOwner, ReadRefusesFilesOthersCouldRead) {
  testsupport::TempDir dir;
  EXPECT_EQ(ReadOwner(dir.str()).error(), kErrNoFile);
  EXPECT_EQ(ReadOwner((dir / "absent").string()).error(), kErrNoFile);
  writeText(dir / "code.json", kOwnerJSON, 0600);
  auto o = ReadOwner(dir.str());
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->PausedWhy, "too_many_wrong_codes");
  ::chmod((dir / "code.json").c_str(), 0640);
  EXPECT_EQ(ReadOwner(dir.str()).error(), kErrUntrusted);
  ::chmod((dir / "code.json").c_str(), 0600);
  writeText(dir / "code.json", kOwnerJSON + std::string(1024, ' '), 0600);
  EXPECT_EQ(ReadOwner(dir.str()).error(), kErrUntrusted);
  fs::remove(dir / "code.json");
  writeText(dir / "other.json", kOwnerJSON, 0600);
  fs::create_symlink(dir / "other.json", dir / "code.json");
  EXPECT_EQ(ReadOwner(dir.str()).error(), kErrUntrusted);
  fs::remove(dir / "code.json");
  ::mkfifo((dir / "code.json").c_str(), 0600);  // must not hang
  EXPECT_EQ(ReadOwner(dir.str()).error(), kErrUntrusted);
}

TEST(CodeModeOwner, WriteCreatesPrivateFiles) {
  testsupport::TempDir dir;
  const fs::path state = dir / "state";
  ASSERT_TRUE(WriteOwner(state.string(), *ParseOwner(kOwnerJSON)));
  EXPECT_EQ(readText(state / "code.json"), kOwnerJSON);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state / "code.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A record that does not encode leaves the file alone.
  EXPECT_EQ(WriteOwner(state.string(), Owner{.V = 1, .Code = "short", .RotateEach = false, .Paused = false,
                                             .PausedAt = 0, .PausedWhy = ""})
                .error(),
            kErrMalformed);
  EXPECT_EQ(readText(state / "code.json"), kOwnerJSON);
}

TEST(CodeModeOps, RotateReplacesAMalformedFileAndMarksTheCode) {
  testsupport::TempDir dir;
  writeText(dir / "code.json", "{\"v\":1,\"code\":\"abcD1234\",\"rotate_each\":true}", 0600);
  writeText(dir / "code.custom", "x", 0600);
  auto r1 = Rotate(dir.str());
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_TRUE(r1->MarkerError.empty());
  auto o = ReadOwner(dir.str());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Code, r1->Code);
  EXPECT_TRUE(o->RotateEach);  // kept
  EXPECT_FALSE(fs::exists(dir / "code.custom"));
  EXPECT_TRUE(IsGenerated(dir.str(), r1->Code));
  EXPECT_EQ(readText(dir / "code.generated"), codeDigest(r1->Code) + "\n");

  auto r2 = Rotate(dir.str());
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->Code, r1->Code);
  EXPECT_TRUE(IsGenerated(dir.str(), r2->Code));
  EXPECT_FALSE(IsGenerated(dir.str(), r1->Code));
  EXPECT_FALSE(IsGenerated("", r2->Code));
  EXPECT_FALSE(IsGenerated(dir.str(), ""));

  // Garbage over a file: replaced, and flags start at zero.
  writeText(dir / "code.json", "not json", 0600);
  auto r3 = Rotate(dir.str());
  ASSERT_TRUE(r3);
  EXPECT_FALSE(ReadOwner(dir.str())->RotateEach);
  // An untrusted file is not replaced.
  ::chmod((dir / "code.json").c_str(), 0644);
  EXPECT_EQ(Rotate(dir.str()).error(), kErrUntrusted);
}

TEST(CodeModeOps, MarkerThroughALinkDoesNotCount) {
  testsupport::TempDir dir;
  auto r = Rotate(dir.str());
  ASSERT_TRUE(r);
  fs::rename(dir / "code.generated", dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "code.generated");
  EXPECT_FALSE(IsGenerated(dir.str(), r->Code));
}

TEST(CodeModeOps, SetRotateEach) {
  testsupport::TempDir dir;
  writeText(dir / "code.json", "{\"v\":1}", 0600);
  EXPECT_EQ(SetRotateEach(dir.str(), true).error(), kErrMalformed);
  EXPECT_EQ(readText(dir / "code.json"), "{\"v\":1}");
  fs::remove(dir / "code.json");
  ASSERT_TRUE(SetRotateEach(dir.str(), true));
  auto o = ReadOwner(dir.str());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->RotateEach);
  EXPECT_FALSE(IsGenerated(dir.str(), o->Code));  // a new file's code is not marked
  ASSERT_TRUE(SetRotateEach(dir.str(), false));
  EXPECT_EQ(ReadOwner(dir.str())->Code, o->Code);
  EXPECT_FALSE(ReadOwner(dir.str())->RotateEach);
}

TEST(CodeModeOps, SetCodeTakesAnOwnersCode) {
  testsupport::TempDir dir;
  auto r = Rotate(dir.str());
  ASSERT_TRUE(r);
  ASSERT_TRUE(Pause(dir.str(), "x", std::chrono::system_clock::now(), r->Code));
  EXPECT_EQ(SetCode(dir.str(), "abcDE12345x").error(), kErrMalformed);  // 11
  EXPECT_EQ(SetCode(dir.str(), "abcdefghij").error(), kErrMalformed);   // one class
  EXPECT_EQ(ReadOwner(dir.str())->Code, r->Code);
  ASSERT_TRUE(SetCode(dir.str(), "abcDE12345"));  // 10
  auto o = ReadOwner(dir.str());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Code, "abcDE12345");
  EXPECT_FALSE(o->Paused);
  EXPECT_EQ(o->PausedWhy, "");
  EXPECT_FALSE(IsGenerated(dir.str(), "abcDE12345"));
  EXPECT_FALSE(IsGenerated(dir.str(), r->Code));
  EXPECT_FALSE(fs::exists(dir / "code.generated"));
}

TEST(CodeModeOps, PauseAndResume) {
  testsupport::TempDir dir;
  EXPECT_EQ(Resume(dir.str()).error(), kErrNoFile);
  EXPECT_EQ(Resume((dir / "absent").string()).error(), kErrNoFile);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(Pause(dir.str(), "x", {}, "abcD1234").error(), kErrNoFile);

  auto r = Rotate(dir.str());
  ASSERT_TRUE(r);
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  ASSERT_TRUE(Pause(dir.str(), std::string(40, 'w'), at, r->Code));
  auto o = ReadOwner(dir.str());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Paused);
  EXPECT_EQ(o->PausedAt, 1700000000);
  EXPECT_EQ(o->PausedWhy, std::string(32, 'w'));

  ASSERT_TRUE(Resume(dir.str()));
  o = ReadOwner(dir.str());
  EXPECT_FALSE(o->Paused);
  EXPECT_EQ(o->PausedAt, 0);
  EXPECT_EQ(o->Code, r->Code);

  // Another writer rotated after the caller read the code.
  const std::string seen = o->Code;
  auto r2 = Rotate(dir.str());
  ASSERT_TRUE(r2);
  const std::string before = readText(dir / "code.json");
  EXPECT_EQ(Pause(dir.str(), "too_many_wrong_codes", at, seen).error(), kErrCodeChanged);
  EXPECT_EQ(readText(dir / "code.json"), before);
}

TEST(CodeModeOps, EnsureCodeCreatesOnce) {
  testsupport::TempDir dir;
  auto a = EnsureCode((dir / "state").string());
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(IsGenerated((dir / "state").string(), a->Code));
  auto b = EnsureCode((dir / "state").string());
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  writeText(dir / "state" / "code.json", "{}", 0600);
  EXPECT_EQ(EnsureCode((dir / "state").string()).error(), kErrMalformed);
}

// A second process rotates while this one pauses. Under the file lock a pause never
// puts back a code older than the last rotation: the rotating process checks, before
// each rotation, that the file still holds the code it rotated to last.
TEST(CodeModeOps, PauseNeverUndoesAConcurrentRotation) {
  testsupport::TempDir dir;
  const std::string d = dir.str();
  ASSERT_TRUE(Rotate(d));
  constexpr int kRounds = 200;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string last = ReadOwner(d)->Code;
    for (int i = 0; i < kRounds; ++i) {
      auto now = ReadOwner(d);
      if (!now) ::_exit(2);
      if (now->Code != last) ::_exit(3);
      auto r = Rotate(d);
      if (!r) ::_exit(4);
      last = r->Code;
    }
    ::_exit(0);
  }
  int changed = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto o = ReadOwner(d);
    ASSERT_TRUE(o) << o.error();
    auto p = Pause(d, "too_many_wrong_codes", std::chrono::system_clock::now(), o->Code);
    if (!p) {
      ASSERT_EQ(p.error(), kErrCodeChanged);
      ++changed;
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a pause put back an older code (3) or the file broke (2, 4)";
  auto o = ReadOwner(d);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(IsGenerated(d, o->Code));
  (void)changed;
}

TEST(CodeModeGenerate, CodesAreWellFormedAndVaried) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto c = generate();
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 8u);
    ASSERT_TRUE(auth::codeShape(*c, 8, 16)) << *c;
    seen.insert(*c);
  }
  EXPECT_GT(seen.size(), 9990u);
}

TEST(CodeModeGenerate, ABrokenSourceIsDetected) {
  int draws = 0;
  // Only lower-case letters: no code ever has two classes.
  auto lowerOnly = [&](std::uint32_t bound) -> std::expected<std::uint32_t, std::string> {
    EXPECT_EQ(bound, 62u);
    return static_cast<std::uint32_t>(draws++ % 26);
  };
  EXPECT_EQ(generate(lowerOnly).error(), kErrBrokenRandom);
  EXPECT_EQ(draws, 64 * 8);

  auto failing = [](std::uint32_t) -> std::expected<std::uint32_t, std::string> {
    return std::unexpected(std::string("no entropy"));
  };
  EXPECT_EQ(generate(failing).error(), "no entropy");

  // Indexes map onto a-z, A-Z, 0-9 in that order.
  int i = 0;
  const std::uint32_t picks[] = {0, 25, 26, 51, 52, 61, 1, 2};
  auto fixed = [&](std::uint32_t) -> std::expected<std::uint32_t, std::string> { return picks[i++ % 8]; };
  EXPECT_EQ(*generate(fixed), "azAZ09bc");
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
