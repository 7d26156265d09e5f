#include "cmd/mossgate-host/update_on.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/taskgroup.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 1

AutoUpdateFacts goodFacts(const testsupport::TempDir& dir) {
  AutoUpdateFacts f;
  f.executable = std::string(kAppProgram);
  f.releaseKeys = kKey;
  f.updateDir = (dir / "home/.config/mossgate-host/updates").string();
  f.defaultManifestURL = "https://updates.example/host/mac/manifest.json";
  f.version = "1.0.0";
  return f;
}

TEST(StartAutoUpdate, ReasonsTable) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(AutoUpdateFacts&)> facts;
    std::optional<std::string> updateJSON;
    std::string reason;  // empty: a checker
  } cases[] = {
      {"other program", [](AutoUpdateFacts& f) { f.executable = "/usr/bin/mossgate-host"; }, std::nullopt, "not_bundle"},
      {"unknown program", [](AutoUpdateFacts& f) { f.executable.clear(); }, std::nullopt, "not_bundle"},
      {"no keys", [](AutoUpdateFacts& f) { f.releaseKeys = ""; }, std::nullopt, "no_release_key"},
      {"bad key", [](AutoUpdateFacts& f) { f.releaseKeys = "AQID,"; }, std::nullopt, "no_release_key"},
      {"bad settings", [](AutoUpdateFacts&) {}, "{\"enabled\": 1}", "update_json_malformed"},
      {"big settings", [](AutoUpdateFacts&) {}, std::string(4097, ' '), "update_json_malformed"},
      {"disabled", [](AutoUpdateFacts&) {}, "{\"enabled\": false}", "disabled"},
      {"no home", [](AutoUpdateFacts& f) { f.updateDir.reset(); }, std::nullopt, "no_home"},
      {"bad url", [](AutoUpdateFacts&) {}, "{\"manifest_url\": \"http://updates.example/m.json\"}",
       "config: \"hostupdate: manifest URL must be https\""},
      {"no host", [](AutoUpdateFacts& f) { f.defaultManifestURL = "https:///host/mac/manifest.json"; }, std::nullopt,
       "config: \"hostupdate: bad manifest URL\""},
      {"on", [](AutoUpdateFacts&) {}, "{\"enabled\": true}", ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "update.json");
    if (c.updateJSON) testsupport::writeText(dir / "update.json", *c.updateJSON);
    AutoUpdateFacts f = goodFacts(dir);
    c.facts(f);
    auto plan = planAutoUpdate(f, dir.str(), [](std::string_view) {}, nullptr, nullptr);
    EXPECT_EQ(plan.offReason, c.reason) << c.name;
    EXPECT_EQ(plan.checker != nullptr, c.reason.empty()) << c.name;
  }
}

TEST(StartAutoUpdate, SettingsURLReplacesTheDefault) {
  testsupport::TempDir dir;
  testsupport::writeText(dir / "update.json", R"({"manifest_url":"https://mirror.example/u/m.json"})");
  auto plan = planAutoUpdate(goodFacts(dir), dir.str(), [](std::string_view) {}, nullptr, nullptr);
  ASSERT_TRUE(plan.checker) << plan.offReason;
  EXPECT_EQ(plan.checker->config().ManifestURL, "https://mirror.example/u/m.json");
  EXPECT_EQ(plan.checker->config().Dir, (dir / "home/.config/mossgate-host/updates").string());
  EXPECT_EQ(plan.checker->config().Current, "1.0.0");

  fs::remove(dir / "update.json");
  plan = planAutoUpdate(goodFacts(dir), dir.str(), [](std::string_view) {}, nullptr, nullptr);
  ASSERT_TRUE(plan.checker);
  EXPECT_EQ(plan.checker->config().ManifestURL, "https://updates.example/host/mac/manifest.json");
}

// This program never lies at the package's app path: one line, and no task.
TEST(StartAutoUpdate, ThisProgramIsNotTheBundle) {
  testsupport::TempDir dir;
  std::vector<std::string> lines;
  base::TaskGroup tasks;
  startAutoUpdate(base::Context::background(), dir.str(), [&](std::string_view l) { lines.emplace_back(l); },
                  nullptr, nullptr, tasks);
  EXPECT_EQ(lines, std::vector<std::string>{"event=autoupdate_off reason=not_bundle"});
  EXPECT_EQ(tasks.Size(), 0u);
  EXPECT_EQ(defaultManifestURL().substr(0, 8), "https://");
  EXPECT_TRUE(defaultManifestURL().ends_with("/host/mac/manifest.json"));
}

}  // namespace
}  // namespace mossgate::cmd
