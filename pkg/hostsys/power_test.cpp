// The power settings' pure parts: the tools' output readers, item states, commands, the
// strict record reader and writer, the apply and undo plans, prompts and the status JSON.
#include "pkg/hostsys/power.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {
namespace {

const std::string kPmset = platform::sysPath(kSysPmset);
const std::string kSystemsetup = platform::sysPath(kSysSystemsetup);

TEST(PowerTables, EveryItemHasKeysTargetsAndALabel) {
  for (auto id : powerItemOrder) {
    ASSERT_TRUE(powerItemKeys.contains(id)) << id;
    EXPECT_TRUE(powerLabels.contains(id)) << id;
    for (auto key : powerItemKeys.at(id)) {
      ASSERT_TRUE(powerTargets.contains(key)) << key;
      EXPECT_TRUE(validPowerValue(key, powerTargets.at(key))) << key;
    }
  }
  EXPECT_EQ(powerItemKeys.size(), powerItemOrder.size());
}

TEST(PowerTables, ValueValidity) {
  struct Case {
    std::string_view key, value;
    bool ok;
  } cases[] = {
      {"sleep", "0", true},         {"sleep", "999999", true},     {"sleep", "1000000", false},
      {"sleep", "", false},         {"sleep", "-1", false},        {"sleep", "1.5", false},
      {"womp", "on", false},        {"restartfreeze", "on", true}, {"restartfreeze", "off", true},
      {"restartfreeze", "1", false}, {"restartfreeze", "On", false}, {"restartfreeze", "unsupported", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPowerValue(c.key, c.value), c.ok) << c.key << "=" << c.value;
}

TEST(ParsePmsetCustom, OnlyTheACSectionFirstValueWinsRemarksIgnored) {
  const std::string out =
      "Battery Power:\n"
      " sleep                1\n"
      " womp                 0\n"
      " autorestart          0\n"
      "AC Power:\r\n"
      " sleep                0 (sleep prevented by powerd)\r\n"
      " disksleep            10\n"
      "\twomp\t1\n"
      " sleep                5\n"
      " hibernatemode        3\n"
      " autorestart          1234567\n"
      " standby\n"
      "UPS Power:\n"
      " autorestart          1\n";
  const PowerValues v = ParsePmsetCustom(out);
  EXPECT_EQ(v, (PowerValues{{"sleep", "0"}, {"disksleep", "10"}, {"womp", "1"}}));
}

TEST(ParsePmsetCustom, NothingWithoutAnACSection) {
  EXPECT_TRUE(ParsePmsetCustom("Battery Power:\n sleep 1\n").empty());
  EXPECT_TRUE(ParsePmsetCustom("").empty());
  // A header must stand at the line's start; an indented one is a value line.
  EXPECT_TRUE(ParsePmsetCustom(" AC Power:\n sleep 1\n").empty());
}

TEST(ParseRestartFreeze, Cases) {
  struct Case {
    std::string_view out, want;
  } cases[] = {
      {"Restart After Freeze: On\n", "on"},
      {"  Restart After Freeze:   off  \n", "off"},
      {"Restart After Freeze: Not Supported\n", "unsupported"},
      {"Restart After Freeze: NOT SUPPORTED on this machine.\n", "unsupported"},
      {"Restart After Freeze: not supported\n", "unsupported"},
      {"Restart After Freeze: maybe\n", ""},
      {"You need administrator access to run this tool... exiting!\n", ""},
      {"", ""},
      {"restart after freeze: on\n", ""},
      // The first matching line decides.
      {"Restart After Freeze: ?\nRestart After Freeze: on\n", ""},
      {"noise\nRestart After Freeze: on\r\n", "on"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRestartFreeze(c.out), c.want) << c.out;
}

TEST(PowerItemOf, States) {
  const PowerValues v{{"sleep", "0"},   {"disksleep", "10"},          {"autorestart", "1"},
                      {"womp", "abc"}, {"restartfreeze", "unsupported"}};
  EXPECT_EQ(PowerItemOf("nosleep", v), (PowerItem{"nosleep", "off", "sleep=0 disksleep=10"}));
  EXPECT_EQ(PowerItemOf("autorestart", v), (PowerItem{"autorestart", "on", "autorestart=1"}));
  EXPECT_EQ(PowerItemOf("womp", v), (PowerItem{"womp", "unknown", ""}));
  EXPECT_EQ(PowerItemOf("restartfreeze", v), (PowerItem{"restartfreeze", "unsupported", ""}));
  EXPECT_EQ(PowerItemOf("nosleep", {{"sleep", "0"}}), (PowerItem{"nosleep", "unknown", ""}));
  EXPECT_EQ(PowerItemOf("nosleep", {{"sleep", "0"}, {"disksleep", "0"}}),
            (PowerItem{"nosleep", "on", "sleep=0 disksleep=0"}));
  EXPECT_EQ(PowerItemOf("restartfreeze", {{"restartfreeze", "off"}}),
            (PowerItem{"restartfreeze", "off", "restartfreeze=off"}));
}

TEST(PowerCommands, ForEachItem) {
  EXPECT_EQ(ApplyCommand("nosleep"), (PowerCmd{kPmset, {"-c", "sleep", "0", "disksleep", "0"}}));
  EXPECT_EQ(ApplyCommand("autorestart"), (PowerCmd{kPmset, {"-c", "autorestart", "1"}}));
  EXPECT_EQ(ApplyCommand("womp"), (PowerCmd{kPmset, {"-c", "womp", "1"}}));
  EXPECT_EQ(ApplyCommand("restartfreeze"), (PowerCmd{kSystemsetup, {"-setrestartfreeze", "on"}}));
  EXPECT_FALSE(ApplyCommand("hibernate"));
  EXPECT_EQ(commandFor("nosleep", {{"sleep", "10"}, {"disksleep", "10"}}),
            (PowerCmd{kPmset, {"-c", "sleep", "10", "disksleep", "10"}}));
  // Values that could become options or words of the tool never make a command.
  EXPECT_FALSE(commandFor("nosleep", {{"sleep", "10"}}));
  EXPECT_FALSE(commandFor("womp", {{"womp", "-a"}}));
  EXPECT_FALSE(commandFor("restartfreeze", {{"restartfreeze", "unsupported"}}));
  EXPECT_EQ(powerCmdText(*ApplyCommand("womp")), kPmset + " -c womp 1");
}

TEST(ParsePowerRecord, ReadsAValidRecordAndWritesItBack) {
  const std::string bytes =
      R"({"v":1,"items":{"nosleep":{"disksleep":"10","sleep":"0"},"restartfreeze":{"restartfreeze":"off"}}})"
      "\n";
  auto r = ParsePowerRecord(bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Items.at("nosleep").at("disksleep"), "10");
  EXPECT_EQ(r->Recorded(), (std::vector<std::string>{"nosleep", "restartfreeze"}));
  EXPECT_EQ(r->Encode(), bytes);
  EXPECT_EQ(PowerRecord{}.Encode(), "{\"v\":1,\"items\":{}}\n");
  auto empty = ParsePowerRecord(" {\"v\": 1}\n\t ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
}

TEST(ParsePowerRecord, StrictCases) {
  const char* bad[] = {
      R"({"v":1,"items":{},"extra":1})",
      R"({"v":2,"items":{}})",
      R"({"items":{}})",
      R"({"v":"1","items":{}})",
      R"({"v":1.0,"items":{}})",
      R"({"V":1,"items":{}})",
      R"({"v":1,"items":{"hibernate":{"hibernatemode":"3"}}})",
      R"({"v":1,"items":{"nosleep":{"sleep":"0"}}})",
      R"({"v":1,"items":{"nosleep":{"sleep":"0","disksleep":"10","womp":"1"}}})",
      R"({"v":1,"items":{"nosleep":{"sleep":"0","womp":"10"}}})",
      R"({"v":1,"items":{"womp":{"womp":"abc"}}})",
      R"({"v":1,"items":{"womp":{"womp":1}}})",
      R"({"v":1,"items":{"restartfreeze":{"restartfreeze":"unsupported"}}})",
      R"({"v":1,"items":[]})",
      R"({"v":1,"items":{"womp":"1"}})",
      R"({"v":1,"items":{}} x)",
      R"({"v":1,"items":{}}{})",
      R"([])",
      "",
      "{\"v\":1,\"items\":{\"womp\":{\"womp\":\"1\"}}",
  };
  for (const char* b : bad) {
    auto r = ParsePowerRecord(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error(), kErrPowerRecordMalformed);
  }
}

TEST(PlanApply, RecordsBeforeChangingAndCommandsOnlyWhatIsOff) {
  const PowerValues v{{"sleep", "0"}, {"disksleep", "10"}, {"autorestart", "1"}, {"womp", "0"},
                      {"restartfreeze", "unsupported"}};
  const ApplyPlan p = PlanApply(PowerRecord{}, {"restartfreeze", "womp", "autorestart", "nosleep", "bogus"}, v);
  EXPECT_EQ(p.Record.Items, (std::map<std::string, std::map<std::string, std::string>>{
                                {"nosleep", {{"sleep", "0"}, {"disksleep", "10"}}},
                                {"autorestart", {{"autorestart", "1"}}},
                                {"womp", {{"womp", "0"}}},
                            }));
  ASSERT_EQ(p.Cmds.size(), 2u);
  EXPECT_EQ(p.Cmds[0], (PowerCmd{kPmset, {"-c", "sleep", "0", "disksleep", "0"}}));
  EXPECT_EQ(p.Cmds[1], (PowerCmd{kPmset, {"-c", "womp", "1"}}));
  EXPECT_EQ(p.Skipped, (std::vector<std::string>{"restartfreeze"}));
}

TEST(PlanApply, NeverReplacesAnEntry) {
  PowerRecord rec;
  rec.Items["womp"] = {{"womp", "0"}};
  const PowerRecord before = rec;
  const ApplyPlan p = PlanApply(rec, {"womp"}, {{"womp", "1"}});
  EXPECT_EQ(p.Record, before);
  EXPECT_TRUE(p.Cmds.empty());
  EXPECT_EQ(rec, before);  // the caller's record is left alone
}

TEST(PlanUndo, RestoresSkipsAndLeaves) {
  PowerRecord rec;
  rec.Items["nosleep"] = {{"sleep", "10"}, {"disksleep", "10"}};  // on now: restore
  rec.Items["autorestart"] = {{"autorestart", "0"}};              // off, as recorded: nothing
  rec.Items["womp"] = {{"womp", "0"}};                            // off, changed by hand: skip
  rec.Items["restartfreeze"] = {{"restartfreeze", "off"}};        // unknown now: keep
  const PowerValues v{{"sleep", "0"}, {"disksleep", "0"}, {"autorestart", "0"}, {"womp", "5"}};
  const UndoPlan p = PlanUndo(rec, v);
  EXPECT_EQ(p.Steps, (std::vector<UndoStep>{{"nosleep", PowerCmd{kPmset, {"-c", "sleep", "10", "disksleep", "10"}}}}));
  EXPECT_EQ(p.Skips, (std::vector<UndoSkip>{{"womp", true}, {"restartfreeze", false}}));
}

TEST(PowerPrompt, ApplyInTableOrderAndUndo) {
  EXPECT_EQ(PowerPrompt({"womp", "nosleep"}, false, "alice"),
            "Mossgate: change this Mac's power settings for always-on use: never sleep on AC power, wake for "
            "network access. Asked by the macOS user \"alice\".");
  EXPECT_EQ(PowerPrompt({}, true, "alice"),
            "Mossgate: put this Mac's power settings back to how they were before Mossgate changed them. Asked by "
            "the macOS user \"alice\".");
}

TEST(BuildPowerStatus, JSONShape) {
  PowerRecord rec;
  rec.Items["womp"] = {{"womp", "0"}};
  const PowerStatus s =
      BuildPowerStatus({{"sleep", "0"}, {"disksleep", "0"}, {"womp", "1"}}, rec, {"womp", "autorestart"});
  EXPECT_EQ(base::marshalJSON(powerStatusJSON(s)),
            R"({"items":[{"id":"nosleep","state":"on","value":"sleep=0 disksleep=0"},)"
            R"({"id":"autorestart","state":"unknown"},{"id":"womp","state":"on","value":"womp=1"},)"
            R"({"id":"restartfreeze","state":"unknown"}],"recorded":["womp"],"failed":["autorestart","womp"]})");
  EXPECT_EQ(base::marshalJSON(powerStatusJSON(BuildPowerStatus({}, PowerRecord{}, {}))).find("\"recorded\":[]") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace mossgate::hostsys
