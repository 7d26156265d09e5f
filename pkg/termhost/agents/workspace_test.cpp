#include "pkg/termhost/agents/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testsupport::TempDir;

// A real directory tree: root "ws" with folders a, b and a link to ws.
struct Tree {
  TempDir tmp;
  std::string real, ws, link;
  Tree() {
    real = fs::canonical(tmp.path()).string();
    ws = real + "/ws";
    link = real + "/wslink";
    fs::create_directories(ws + "/a/deep");
    fs::create_directories(ws + "/b");
    fs::create_directories(real + "/outside");
    fs::create_directory_symlink(ws, link);
    fs::create_directory_symlink(real + "/outside", ws + "/escape");
    std::ofstream(ws + "/file") << "x";
  }
};

TEST(Workspace, Under) {
  struct Case {
    std::string p, r;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/a/bc", "/a/", true},     {"/A/b", "/a/b", false},
      {"/a/b/c", "/a/b/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(attnUnder(c.p, c.r), c.want) << c.p << " under " << c.r;
}

TEST(Workspace, ResolvedRoots) {
  Tree t;
  // A root through a link is resolved; "/", relative, "..", doubled and trailing "/",
  // missing folders and files never become roots; duplicates are kept.
  const Strings roots = {t.link, "/",        "rel/ws",        t.ws + "/../ws", t.real + "//ws", t.ws + "/",
                         t.ws,   t.ws + "/x", t.ws + "/file", t.ws};
  EXPECT_EQ(attnResolvedRoots(roots), (Strings{t.ws, t.ws, t.ws}));
  EXPECT_TRUE(attnResolvedRoots({}).empty());
}

TEST(Workspace, ResolveDir) {
  Tree t;
  const Strings roots = attnResolvedRoots({t.link});
  struct Case {
    std::string d, dir, reason;
  };
  const std::vector<Case> cases = {
      {t.ws + "/a", t.ws + "/a", ""},
      {t.link + "/a/deep", t.ws + "/a/deep", ""},  // through the same link, under the root
      {t.ws, t.ws, ""},
      {t.ws + "/a/../b", t.ws + "/b", ""},
      {t.ws + "/escape", "", "outside_roots"},  // a link out of the root
      {t.real + "/outside", "", "outside_roots"},
      {t.real + "/wsx", "", "not_dir"},
      {t.ws + "/file", "", "not_dir"},
      {"a/b", "", "bad_request"},
      {"", "", "bad_request"},
      {t.ws + "/\x01", "", "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    auto r = attnResolveDir(c.d, roots);
    EXPECT_EQ(r.Dir, c.dir);
    EXPECT_EQ(r.Reason, c.reason);
  }
  // "/a/bc" is not under the root "/a/b".
  fs::create_directory(t.real + "/wsx");
  EXPECT_EQ(attnResolveDir(t.real + "/wsx", roots).Reason, "outside_roots");
  EXPECT_EQ(attnResolveDir(t.ws, {}).Reason, "outside_roots");
}

TEST(Workspace, WorkspaceResolve) {
  Tree t;
  auto r = AttnWorkspaceResolve(t.link);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, t.ws);
  EXPECT_EQ(AttnWorkspaceResolve(t.ws + "/file").error(), "not a directory");
  EXPECT_EQ(AttnWorkspaceResolve("/").error(),
            "not usable as a workspace (the filesystem root, or a name with control characters)");
  EXPECT_FALSE(AttnWorkspaceResolve(t.ws + "/missing"));
  // Relative to the current directory.
  const auto before = fs::current_path();
  fs::current_path(t.ws);
  r = AttnWorkspaceResolve("a/deep/..");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, t.ws + "/a");
}

TEST(Workspace, SessionNames) {
  auto none = [](const std::string&) { return false; };
  struct Case {
    std::string agent, dir, want;
  };
  const std::vector<Case> cases = {
      {"codex", "/w/Mon Projet", "codex-Mon_Projet"},
      {"codex", "/w/Été", "codex-t"},
      {"codex", "/w/日本語", "codex"},
      {"claude", "/w/__x.y__", "claude-x_y"},
      {"claude", "/w/proj/", "claude-proj"},
      {"claude", "/", "claude"},
      {"gemini", "/w/a-b_c9", "gemini-a-b_c9"},
      {"claude", "/w/" + std::string(40, 'x'), "claude-" + std::string(22, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(attnSessionName(c.agent, c.dir, none), c.want) << c.dir;

  // Taken names get -2, -3, ...; the 29-byte cut comes before the suffix.
  std::set<std::string> taken = {"codex", "codex-2"};
  auto exists = [&](const std::string& n) { return taken.count(n) > 0; };
  EXPECT_EQ(attnSessionName("codex", "/w/日本語", exists), "codex-3");
  const std::string cut = "claude-" + std::string(22, 'x');
  taken = {cut};
  EXPECT_EQ(attnSessionName("claude", "/w/" + std::string(40, 'x'), exists), cut + "-2");
  EXPECT_EQ((cut + "-2").size(), 31u);
  // After -99 the search stops and -99 is used even when taken.
  auto all = [](const std::string&) { return true; };
  EXPECT_EQ(attnSessionName("codex", "/w/p", all), "codex-p-99");
}

TEST(Workspace, RecentList) {
  Tree t;
  TempDir state;
  const std::string path = attnRecentPath(state.str());
  EXPECT_EQ(attnRecentPath(""), "");
  attnNoteRecent("", t.ws);  // no state directory: nothing
  EXPECT_TRUE(readAttnRecent(path).empty());

  // Twelve folders noted: the newest ten are kept, newest first; noting one again moves
  // it to the front without a repeat.
  Strings dirs;
  for (int i = 0; i < 12; ++i) {
    dirs.push_back(t.ws + "/d" + std::to_string(i));
    fs::create_directory(dirs.back());
    attnNoteRecent(path, dirs.back());
  }
  Strings want(dirs.rbegin(), dirs.rbegin() + 10);
  EXPECT_EQ(readAttnRecent(path), want);
  attnNoteRecent(path, dirs[5]);
  auto got = readAttnRecent(path);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], dirs[5]);
  EXPECT_EQ(std::count(got.begin(), got.end(), dirs[5]), 1);

  auto text = base::readFileErrno(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"v\":1,\"dirs\":[\"")) << *text;
  EXPECT_TRUE(text->ends_with("]}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Offered: only entries that still resolve to themselves under the roots.
  fs::create_directory_symlink(t.ws + "/a", t.ws + "/alink");
  ASSERT_TRUE(base::writeFileAtomic(
      path,
      "{\"v\":7,\"dirs\":[\"" + t.ws + "/a\",\"" + t.ws + "/alink\",\"" + t.real + "/outside\",\"" + t.ws +
          "/gone\",\"rel\",\"" + t.ws + "/a/../b\",\"\",\"" + t.ws + "/b\"]}",
      0600));
  const Strings roots = attnResolvedRoots({t.ws});
  EXPECT_EQ(attnRecent(path, roots), (Strings{t.ws + "/a", t.ws + "/b"}));
  EXPECT_TRUE(attnRecent(path, {}).empty());

  // Bad files read as empty.
  for (const char* bad : {"", "[]", "{\"dirs\":[1]}", "{\"dirs\":\"x\"}", "not json"}) {
    ASSERT_TRUE(base::writeFileAtomic(path, bad, 0600));
    EXPECT_TRUE(readAttnRecent(path).empty()) << bad;
  }
  EXPECT_TRUE(readAttnRecent(state.str() + "/missing.json").empty());
}

TEST(Workspace, FailedRecentSaveWritesAnAuditLine) {
  TempDir state;
  const std::string path = state.str() + "/no/such/dir/attn_recent.json";
  std::vector<std::string> lines;
  attnNoteRecent(path, "/w/a", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("event=attn_recent_save_failed err=\"")) << lines[0];
  // A successful save writes none.
  lines.clear();
  attnNoteRecent(attnRecentPath(state.str()), "/w/a", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(lines.empty());
}

TEST(Workspace, NewConfigReadsSettingsOnEveryCall) {
  TempDir state;
  auto cfg = NewAttnNewConfig(nullptr, state.str());
  EXPECT_EQ(cfg.Dir, state.str());
  EXPECT_FALSE(cfg.Home || cfg.Git || cfg.GitOut);
  ASSERT_TRUE(base::writeFileAtomic(state.str() + "/attn.json", R"({"workspaces":["/w"],"snapshot_max_mb":64})", 0600));
  EXPECT_EQ(cfg.Settings().Workspaces, (Strings{"/w"}));
  EXPECT_EQ(cfg.Settings().SnapshotMaxMB, 64);
  ASSERT_TRUE(base::writeFileAtomic(state.str() + "/attn.json", "[", 0600));
  EXPECT_TRUE(cfg.Settings().Workspaces.empty());
}

}  // namespace
}  // namespace mossgate::termhost
