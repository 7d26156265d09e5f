#include "pkg/aicu/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/aicu/exec_test_support.h"

namespace mossgate::aicu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Element textField(std::string name) {
  return element("entry", std::move(name), Rect{0.1, 0.1, 0.4, 0.15}, "Firefox", EditFlag::EditYes,
                 LineFlag::LinesSingle);
}
Element fileRow(std::string name) {
  return element("table cell", std::move(name), Rect{0.2, 0.3, 0.6, 0.34}, "Files", EditFlag::EditUnset,
                 LineFlag::LinesUnset);
}

class AicuGuards : public ExecFixture {
 protected:
  AicuGuards() {
    screen->set([](FakeScreen::Settings& s) { s.recordQueries = true; });
  }
  // The task's settled focus, with the fake clock's time of every focus reading.
  std::expected<Element, std::string> settle() { return t().focusSettled(ctx, *asInspector(*screen)); }
  void recordReads() {
    screen->set([this](FakeScreen::Settings& s) {
      s.onQuery = [this](const base::ContextPtr&, const std::string& line) {
        if (line == "focused_element") reads.push_back(clock.Now());
      };
    });
  }
  std::vector<Time> reads;
};

// ---------------------------------------------------------------------------------
// Focus

TEST_F(AicuGuards, FocusLongAfterAnInputIsReadOnce) {
  screen->set([](FakeScreen::Settings& s) { s.focused = {textField("Search")}; });
  t().markFocusMove();
  clock.Advance(2s);
  recordReads();
  const Time before = clock.Now();
  auto f = settle();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->Name, "Search");
  EXPECT_THAT(reads, ElementsAre(before));
  EXPECT_EQ(t().movePending(), Time{});  // the old marker is forgotten
}

TEST_F(AicuGuards, FocusSoonAfterAClickWaitsFirst) {
  screen->set([](FakeScreen::Settings& s) { s.focused = {textField("Search")}; });
  t().markFocusMove();
  const Time moved = clock.Now();
  clock.Advance(30ms);
  recordReads();
  auto f = settle();
  ASSERT_TRUE(f) << f.error();
  // The first reading at 120 ms, then one 50 ms later that agrees.
  EXPECT_THAT(reads, ElementsAre(moved + 120ms, moved + 170ms));
  EXPECT_EQ(t().movePending(), Time{});
  EXPECT_THAT(audits("aicu_risky"), IsEmpty());
}

TEST_F(AicuGuards, FocusThatKeepsChangingFails) {
  int n = 0;
  screen->set([&](FakeScreen::Settings& s) {
    s.onQuery = [&](const base::ContextPtr&, const std::string& line) {
      if (line != "focused_element") return;
      reads.push_back(clock.Now());
      screen->set([&](FakeScreen::Settings& s2) { s2.focused = {textField("frame " + std::to_string(n++))}; });
    };
  });
  t().markFocusMove();
  const Time moved = clock.Now();
  auto f = settle();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "the focus did not settle");
  EXPECT_GE(clock.Now(), moved + 1500ms);
  EXPECT_EQ(reads.front(), moved + 120ms);
  auto ev = audits("aicu_risky");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fields, Json::parse(R"({"id":"t1","rule":"focus_unsettled"})"));
  EXPECT_EQ(t().movePending(), Time{});
}

// A reading that fails never counts as agreeing with the next one.
TEST_F(AicuGuards, FailedReadingsDoNotSettle) {
  screen->set([](FakeScreen::Settings& s) { s.focusedErr = "no accessibility"; });
  t().markFocusMove();
  auto f = settle();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "the focus did not settle");
  // Without a pending move a failed reading is returned as it is.
  auto once = settle();
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), "no accessibility");
}

TEST_F(AicuGuards, NewerInputSurvivesTheFirstSettling) {
  screen->set([](FakeScreen::Settings& s) { s.focused = {textField("Search")}; });
  t().markFocusMove();
  bool again = true;
  Time second{};
  screen->set([&](FakeScreen::Settings& s) {
    s.onQuery = [&](const base::ContextPtr&, const std::string&) {
      if (!std::exchange(again, false)) return;
      t().markFocusMove();  // another input lands while the first one settles
      second = clock.Now();
    };
  });
  ASSERT_TRUE(settle());
  EXPECT_NE(second, Time{});
  EXPECT_EQ(t().movePending(), second);
  t().clearMove(second - 1ms);  // only the marker's own time clears it
  EXPECT_EQ(t().movePending(), second);
  t().clearMove(second);
  EXPECT_EQ(t().movePending(), Time{});
}

TEST_F(AicuGuards, SettleMinWait) {
  EXPECT_EQ(t().settleMinWait(ctx), "");  // no move: no wait
  const Time start = clock.Now();
  EXPECT_EQ(clock.Now(), start);
  t().markFocusMove();
  clock.Advance(100ms);
  EXPECT_EQ(t().settleMinWait(ctx), "");
  EXPECT_EQ(clock.Now(), start + 120ms);
  clock.Advance(1380ms);  // the marker expires 1.5 s after the move
  EXPECT_EQ(t().movePending(), Time{});
}

TEST_F(AicuGuards, StopEndsTheSettling) {
  screen->set([](FakeScreen::Settings& s) { s.focused = {textField("Search")}; });
  t().markFocusMove();
  ASSERT_TRUE(t().Stop("stopped"));
  auto f = settle();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "stopped");
  EXPECT_EQ(t().settleMinWait(ctx), "stopped");
}

// A query that answers only after its time limit counts as failed.
TEST_F(AicuGuards, QueryOverItsTimeLimit) {
  screen->set([](FakeScreen::Settings& s) {
    s.focused = {textField("Search")};
    s.defaultButton = element("push button", "OK");
    s.onQuery = [](const base::ContextPtr& c, const std::string&) { c->wait(); };
  });
  const auto began = std::chrono::steady_clock::now();
  auto f = t().readFocus(ctx, *asInspector(*screen));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  auto d = t().readDefault(ctx);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "context deadline exceeded");
}

// ---------------------------------------------------------------------------------
// Elements

TEST(AicuSameElement, Table) {
  const Element base = element("push button", "Send", Rect{0.40, 0.40, 0.50, 0.44}, "Mail");
  auto with = [&](auto change) {
    Element e = base;
    change(e);
    return e;
  };
  struct Case {
    std::string what;
    Element other;
    bool same;
  } cases[] = {
      {"itself", base, true},
      {"moved by 0.01", with([](Element& e) { e.Bounds = Rect{0.41, 0.41, 0.51, 0.45}; }), true},
      {"moved by 0.03", with([](Element& e) { e.Bounds = Rect{0.43, 0.40, 0.53, 0.44}; }), false},
      {"moved down by 0.03", with([](Element& e) { e.Bounds = Rect{0.40, 0.43, 0.50, 0.47}; }), false},
      {"a fifth wider", with([](Element& e) { e.Bounds = Rect{0.39, 0.40, 0.51, 0.44}; }), true},
      {"half as high", with([](Element& e) { e.Bounds = Rect{0.40, 0.41, 0.50, 0.43}; }), false},
      {"no bounds", with([](Element& e) { e.Bounds.reset(); }), true},
      {"app in other case", with([](Element& e) { e.App = "MAIL"; }), true},
      {"empty app", with([](Element& e) { e.App.clear(); }), true},
      {"other app", with([](Element& e) { e.App = "Slack"; }), false},
      {"other name", with([](Element& e) { e.Name = "send"; }), false},
      {"other role", with([](Element& e) { e.Role = "link"; }), false},
      {"edit and lines ignored", with([](Element& e) {
         e.Edit = EditFlag::EditYes;
         e.Lines = LineFlag::LinesMulti;
       }),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameElement(base, c.other), c.same) << c.what;
    EXPECT_EQ(sameElement(c.other, base), c.same) << c.what;
  }
  // Readings of the focus agree only when every field is equal.
  EXPECT_TRUE(identicalReading(base, base));
  EXPECT_FALSE(identicalReading(base, with([](Element& e) { e.Bounds = Rect{0.41, 0.41, 0.51, 0.45}; })));
  EXPECT_FALSE(identicalReading(base, with([](Element& e) { e.Bounds.reset(); })));
  EXPECT_FALSE(identicalReading(base, with([](Element& e) { e.Lines = LineFlag::LinesSingle; })));
}

TEST(AicuEnterHitsDefault, Table) {
  struct Case {
    Element e;
    bool hits;
  } cases[] = {
      {element("check box", "Remember me"), true},
      {element("table cell", "report.pdf"), true},
      {element("", ""), true},
      {element("push button", "Cancel"), false},
      {element("link", "Help"), false},
      {element("menu item", "Open"), false},
      {element("entry", "Name"), false},
      {element("check box", "x", std::nullopt, "", EditFlag::EditYes), false},
      {element("entry", "x", std::nullopt, "", EditFlag::EditNo), true},
      {element("label", "x", std::nullopt, "", EditFlag::EditNo, LineFlag::LinesMulti), false},
  };
  for (const auto& c : cases) EXPECT_EQ(enterHitsDefault(c.e), c.hits) << c.e.Role << " " << c.e.Name;
}

TEST_F(AicuGuards, ApprovedChanged) {
  const Element send = element("push button", "Send", Rect{0.4, 0.4, 0.5, 0.44}, "Mail");
  screen->set([&](FakeScreen::Settings& s) { s.elements = {send}; });
  Inspector* insp = asInspector(*screen);
  EXPECT_EQ(t().approvedChanged(ctx, insp, false, Point{0.45, 0.42}, true, send), "");
  EXPECT_EQ(t().approvedChanged(ctx, insp, false, Point{0.9, 0.9}, false, send), "");  // nothing was known
  EXPECT_THAT(audits("aicu_refused"), IsEmpty());

  screen->set([&](FakeScreen::Settings& s) { s.elements[0].Name = std::string(70, 'x') + "\"Discard\""; });
  EXPECT_EQ(t().approvedChanged(ctx, insp, false, Point{0.45, 0.42}, true, send),
            "the element changed after the owner's approval (now \"" + std::string(60, 'x') +
                "\"); nothing was done. Take a new screenshot.");
  screen->set([](FakeScreen::Settings& s) { s.elementErr = "gone"; });
  EXPECT_EQ(t().approvedChanged(ctx, insp, false, Point{0.45, 0.42}, true, send),
            "the element changed after the owner's approval (now \"\"); nothing was done. Take a new screenshot.");
  auto ev = audits("aicu_refused");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].fields, Json::parse(R"({"id":"t1","rule":"element_changed"})"));
}

TEST_F(AicuGuards, DefaultButtonReader) {
  screen->set([](FakeScreen::Settings& s) { s.defaultButton = element("push button", "Delete"); });
  auto d = t().readDefault(ctx);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Name, "Delete");
  screen->set([](FakeScreen::Settings& s) { s.defaultButton.reset(); });
  d = t().readDefault(ctx);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);

  screen = FakeScreen::make(kInspector);
  cfg.Screen = screen;
  task.reset();
  d = t().readDefault(ctx);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the default button cannot be read on this PC");
}

// ---------------------------------------------------------------------------------
// Delete

TEST_F(AicuGuards, DeleteWindow) {
  EXPECT_FALSE(t().deletePending());
  t().markDelete();
  clock.Advance(9999ms);
  EXPECT_TRUE(t().deletePending());
  clock.Advance(1ms);
  EXPECT_FALSE(t().deletePending());
  t().markDelete();
  t().clearDelete();
  EXPECT_FALSE(t().deletePending());
}

TEST_F(AicuGuards, DeleteKeyInATextFieldEditsText) {
  screen->set([](FakeScreen::Settings& s) { s.focused = {textField("Name")}; });
  auto [refusal, approved] = t().deleteGuard(ctx, {"delete"});
  EXPECT_EQ(refusal, "");
  EXPECT_FALSE(approved);
  const auto from = mark();
  EXPECT_EQ(text(run("key", Json::object({{"text", "Delete"}}))), "OK");
  EXPECT_THAT(callsLike("key", from), ElementsAre("key delete down", "key delete up"));
  EXPECT_FALSE(t().deletePending());
  EXPECT_THAT(audits("aicu_risky"), IsEmpty());
}

TEST_F(AicuGuards, DeleteKeyOnAFileAsks) {
  clock.setAuto(false);
  t().curSay = "Deleting the old report " + std::string(600, '.');
  screen->set([](FakeScreen::Settings& s) { s.focused = {fileRow("report.pdf")}; });
  for (bool approve : {true, false}) {
    t().clearDelete();
    std::pair<std::string, bool> got;
    t();  // made before the second thread uses it
    std::jthread th([&] { got = t().deleteGuard(ctx, {"super", "backspace"}); });
    Pending p = waitPending();
    EXPECT_EQ(p.Category, "delete");
    EXPECT_EQ(p.Summary, "Press super+backspace with the focus on \"report.pdf\" (deletes the selected item)");
    ASSERT_TRUE(p.Element);
    EXPECT_EQ(p.Element->Role, "table cell");
    EXPECT_EQ(p.Element->Name, "report.pdf");
    EXPECT_FALSE(p.Crop.empty());
    EXPECT_EQ(p.AISays, cut(t().curSay, 500));
    ASSERT_TRUE(t().Confirm(p.CID, approve, approve ? "" : "keep it"));
    th.join();
    if (approve) {
      EXPECT_EQ(got.first, "");
      EXPECT_TRUE(got.second);
    } else {
      EXPECT_EQ(got.first, "the owner did not allow pressing super+backspace on \"report.pdf\": keep it");
      EXPECT_FALSE(got.second);
    }
    EXPECT_FALSE(t().deletePending());  // only the executor opens the window, after the press
  }
  auto risky = audits("aicu_risky");
  ASSERT_EQ(risky.size(), 2u);
  EXPECT_EQ(risky[0].fields, Json::parse(R"({"id":"t1","category":"delete","known":true,"rule":"delete_key"})"));
  auto confirms = audits("aicu_confirm");
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[1].fields, Json::parse(R"({"id":"t1","category":"delete","choice":"deny"})"));
}

// The owner approved a delete on one element, but the focus moved on meanwhile.
TEST_F(AicuGuards, DeleteApprovedOnAnotherElement) {
  clock.setAuto(false);
  screen->set([](FakeScreen::Settings& s) { s.focused = {fileRow("report.pdf")}; });
  std::pair<std::string, bool> got;
  t();  // made before the second thread uses it
  std::jthread th([&] { got = t().deleteGuard(ctx, {"delete"}); });
  Pending p = waitPending();
  screen->set([](FakeScreen::Settings& s) { s.focused = {fileRow("thesis.pdf")}; });
  ASSERT_TRUE(t().Confirm(p.CID, true, ""));
  th.join();
  EXPECT_EQ(got.first,
            "the element changed after the owner's approval (now \"thesis.pdf\"); nothing was done. Take a new "
            "screenshot.");
  EXPECT_TRUE(got.second);
}

// Without an element inspector the focus cannot be checked, and the owner decides.
TEST_F(AicuGuards, DeleteKeyWithoutInspectorAsks) {
  for (bool present : {false, true}) {
    task.reset();
    screen = FakeScreen::make(present ? kAllParts : kDefaultButton | kClipboard);
    screen->set([](FakeScreen::Settings& s) { s.inspectorAvailable = false; });
    cfg.Screen = screen;
    clock.setAuto(false);
    std::pair<std::string, bool> got;
    t();  // made before the second thread uses it
    std::jthread th([&] { got = t().deleteGuard(ctx, {"delete"}); });
    Pending p = waitPending();
    EXPECT_EQ(p.Summary, "Press delete with the focus on (the focus could not be checked) (deletes the selected item)");
    ASSERT_TRUE(p.Element);
    EXPECT_EQ(p.Element->Name, "(unknown)");
    EXPECT_EQ(p.Crop, "");
    ASSERT_TRUE(t().Confirm(p.CID, false, ""));
    th.join();
    EXPECT_EQ(got.first, "the owner did not allow pressing delete on (the focus could not be checked)");
    EXPECT_FALSE(got.second);
    EXPECT_THAT(callsLike("focused_element"), IsEmpty());
  }
  auto risky = audits("aicu_risky");
  ASSERT_EQ(risky.size(), 2u);
  EXPECT_EQ(risky[0].fields, Json::parse(R"({"id":"t1","category":"delete","known":false,"rule":"delete_key"})"));
}

}  // namespace
}  // namespace mossgate::aicu::testing
