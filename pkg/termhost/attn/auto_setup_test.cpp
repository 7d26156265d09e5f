#include "pkg/termhost/attn/auto_setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::map<std::string, std::string>, std::string>;

std::string fileText(const std::string& dir) {
  auto t = base::readFileErrno(base::joinPath(dir, kAttnAutoFile));
  return t ? *t : "<missing>";
}

class AutoSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Dir = dir_.str();
    a_.Now = [this] { return now_; };
    a_.Audit = [this](std::string_view l) { lines_.emplace_back(l); };
    a_.Setup = [this](const std::vector<std::string>& agents) -> Answer {
      calls_.push_back(agents);
      if (answers_.empty()) return std::map<std::string, std::string>{};
      Answer a = answers_.front();
      answers_.erase(answers_.begin());
      return a;
    };
  }
  void tick(std::string_view mode = "auto") { a_.Tick(AttnSettings{.Mode = std::string(mode)}); }

  testsupport::TempDir dir_;
  AttnAuto a_;
  base::SysTime now_ = base::SysTime{} + 1700000000s;
  std::vector<std::vector<std::string>> calls_;
  std::vector<Answer> answers_;
  std::vector<std::string> lines_;
};

TEST_F(AutoSetup, FirstTickSetsUpEveryAgentAndRetriesTheDeferredOnes) {
  answers_ = {std::map<std::string, std::string>{{"claude", "claude_running"}, {"codex", ""}},
              std::map<std::string, std::string>{{"claude", ""}}};
  tick();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].empty());
  EXPECT_EQ(fileText(dir_.str()),
            "{\"v\":1,\"setup\":\"partial\",\"deferred\":{\"claude\":\"claude_running\"},\"notice\":\"pending\","
            "\"at\":1700000000000}\n");
  EXPECT_EQ(lines_.back(), "event=attn_auto_setup state=partial deferred=1");

  now_ += 599s;
  tick();
  EXPECT_EQ(calls_.size(), 1u) << "at most one retry per 600 s";
  now_ += 1s;
  tick();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"claude"}));
  EXPECT_EQ(fileText(dir_.str()), "{\"v\":1,\"setup\":\"done\",\"notice\":\"pending\",\"at\":1700000600000}\n");
  EXPECT_EQ(lines_.back(), "event=attn_auto_setup state=done deferred=0");
  now_ += 1h;
  tick();
  EXPECT_EQ(calls_.size(), 2u) << "done is final";

  EXPECT_TRUE(AckAttnNotice(dir_.str()));
  EXPECT_EQ(ReadAttnAuto(dir_.str()).first.Notice, "shown");
}

TEST_F(AutoSetup, ARetryAnsweredInPartKeepsTheOthers) {
  (void)WriteAttnAuto(dir_.str(), AttnAutoState{.Setup = "partial",
                                          .Deferred = {{"claude", "claude_running"}, {"codex", "error: x"}},
                                          .Notice = "shown"});
  answers_ = {std::map<std::string, std::string>{{"claude", ""}}};
  tick();  // the first retry after a start comes at once
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{"claude", "codex"}));
  auto [s, ok] = ReadAttnAuto(dir_.str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.Setup, "partial");
  EXPECT_EQ(s.Deferred, (std::map<std::string, std::string>{{"codex", "error: x"}}));
  EXPECT_EQ(s.Notice, "shown") << "later attempts leave the notice alone";
}

TEST_F(AutoSetup, AWholeSetupFailureIsRetriedForEveryAgent) {
  answers_ = {std::unexpected(std::string(200, 'e'))};
  tick();
  auto [s, ok] = ReadAttnAuto(dir_.str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.Setup, "partial");
  EXPECT_EQ(s.Deferred.at("*"), std::string(120, 'e'));
  EXPECT_EQ(lines_.back(), "event=attn_auto_setup_failed");
  now_ += 600s;
  tick();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].empty());
  EXPECT_EQ(ReadAttnAuto(dir_.str()).first.Setup, "done");
  EXPECT_TRUE(ReadAttnAuto(dir_.str()).first.Deferred.empty());
}

TEST_F(AutoSetup, PartialWithNothingDeferredIsDoneWithoutSetup) {
  (void)WriteAttnAuto(dir_.str(), AttnAutoState{.Setup = "partial"});
  tick();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ReadAttnAuto(dir_.str()).first.Setup, "done");
}

TEST_F(AutoSetup, OnlyModeAutoWithASetupFunctionRuns) {
  tick("on");
  tick("off");
  EXPECT_TRUE(calls_.empty());
  a_.Setup = nullptr;
  tick();
  EXPECT_EQ(fileText(dir_.str()), "<missing>");
}

TEST_F(AutoSetup, ForeignOrOddFilesCountAsNoState) {
  struct Case {
    std::string text;
    bool valid;
    std::string setup, notice;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"v":2,"setup":"done"})", false, "", ""},
           {R"({"setup":"done"})", false, "", ""},
           {"[]", false, "", ""},
           {R"({"v":1,"setup":"pending","notice":"later"})", true, "", ""},
           {R"({"v":1,"setup":"weird","notice":"shown"})", true, "", "shown"},
           {R"({"v":1,"setup":"done","deferred":{"a":1}})", false, "", ""},
       }) {
    SCOPED_TRACE(c.text);
    std::ofstream(base::joinPath(dir_.str(), kAttnAutoFile)) << c.text;
    auto [s, ok] = ReadAttnAuto(dir_.str());
    EXPECT_EQ(ok, c.valid);
    EXPECT_EQ(s.Setup, c.setup);
    EXPECT_EQ(s.Notice, c.notice);
  }
  // A file with "v" 2 is ignored: the setup runs and writes a fresh state.
  std::ofstream(base::joinPath(dir_.str(), kAttnAutoFile)) << R"({"v":2,"setup":"done"})";
  tick();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(ReadAttnAuto(dir_.str()).first.Setup, "done");
}

TEST_F(AutoSetup, AckWithoutAPendingNoticeWritesNothing) {
  EXPECT_TRUE(AckAttnNotice(dir_.str()));
  EXPECT_EQ(fileText(dir_.str()), "<missing>");
  (void)WriteAttnAuto(dir_.str(), AttnAutoState{.Setup = "done", .Notice = "shown"});
  const std::string before = fileText(dir_.str());
  EXPECT_TRUE(AckAttnNotice(dir_.str()));
  EXPECT_EQ(fileText(dir_.str()), before);
}

}  // namespace
}  // namespace mossgate::termhost
