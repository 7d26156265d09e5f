#include "pkg/aicu/macscreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/aicu/exec_test_support.h"
#include "pkg/aicu/task_test_support.h"
#include "pkg/aicu/typing.h"

namespace mossgate::aicu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AicuMacScreen : public ::testing::Test {
 protected:
  void use(unsigned parts) {
    agent = FakeMacAgent::make(parts);
    screen = std::make_shared<MacScreen>(agent);
  }
  std::shared_ptr<FakeMacAgent> agent = FakeMacAgent::make();
  std::shared_ptr<MacScreen> screen = std::make_shared<MacScreen>(agent);
  base::ContextPtr ctx = base::Context::background();
};

TEST_F(AicuMacScreen, MoveSendsFractionsAndRefusesOutsideTheDisplay) {
  ASSERT_TRUE(screen->Move(ctx, 1, 1));
  ASSERT_TRUE(screen->Move(ctx, 0, 0.25));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [x, y] : std::vector<std::pair<double, double>>{
           {1.0001, 0.5}, {0.5, -0.0001}, {nan, 0.5}, {0.5, nan}, {std::numeric_limits<double>::infinity(), 0}}) {
    auto r = screen->Move(ctx, x, y);
    ASSERT_FALSE(r) << x << " " << y;
    EXPECT_EQ(r.error(), "aicu: position outside the display");
  }
  EXPECT_THAT(agent->calls(), ElementsAre("abs 1 1", "abs 0 0.25"));

  // An agent's refusal passes through unchanged and leaves the last position.
  agent->set([](auto& s) { s.fail["abs 0.5 0.5"] = "agentsock: agent: busy"; });
  auto r = screen->Move(ctx, 0.5, 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agentsock: agent: busy");
  auto c = screen->Cursor(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->X, 0);
  EXPECT_EQ(c->Y, 0.25);
}

TEST_F(AicuMacScreen, CursorFromTheAgentElseTheLastMove) {
  auto c = screen->Cursor(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "aicu: cursor unknown");

  agent->set([](auto& s) { s.cursor = {639, 399, 1280, 800}; });
  c = screen->Cursor(ctx);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->X, 639.5 / 1280);
  EXPECT_DOUBLE_EQ(c->Y, 399.5 / 800);

  agent->set([](auto& s) { s.cursor = {639, 399, 0, 800}; });
  c = screen->Cursor(ctx);
  ASSERT_FALSE(c);
  ASSERT_TRUE(screen->Move(ctx, 0.25, 0.75));
  c = screen->Cursor(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->X, 0.25);
  EXPECT_EQ(c->Y, 0.75);

  // The last Move survives an agent that comes back without a pointer position.
  agent->set([](auto& s) { s.connected = false; });
  EXPECT_FALSE(screen->Cursor(ctx));
  agent->set([](auto& s) {
    s.connected = true;
    s.cursor = {};
  });
  c = screen->Cursor(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->X, 0.25);
}

TEST_F(AicuMacScreen, ShiftedKeysPressAndReleaseShiftOnce) {
  ASSERT_TRUE(screen->Key(ctx, "!", true));
  ASSERT_TRUE(screen->Key(ctx, "!", false));
  ASSERT_TRUE(screen->Key(ctx, "!", false));  // a second release sends no shift
  EXPECT_THAT(agent->calls(), ElementsAre("key 16 down", "key 49 down", "key 49 up", "key 16 up", "key 49 up"));

  // A failed shift press sends no key and leaves nothing to release.
  agent->clearCalls();
  agent->set([](auto& s) { s.fail["key 16 down"] = std::string(kAgentNoAnswer); });
  auto r = screen->Key(ctx, "~", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kAgentNoAnswer);
  ASSERT_TRUE(screen->Key(ctx, "~", false));
  EXPECT_THAT(agent->calls(), ElementsAre("key 16 down", "key 192 up"));

  // A failed key release still releases shift and reports the key's error.
  agent->clearCalls();
  agent->set([](auto& s) {
    s.fail.clear();
    s.fail["key 187 up"] = "agentsock: agent: stuck";
  });
  ASSERT_TRUE(screen->Key(ctx, "+", true));
  r = screen->Key(ctx, "+", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agentsock: agent: stuck");
  EXPECT_THAT(agent->calls(), ElementsAre("key 16 down", "key 187 down", "key 187 up", "key 16 up"));

}

TEST_F(AicuMacScreen, KeyCodes) {
  struct row {
    std::string name;
    std::optional<VK> vk;
  };
  const std::vector<row> rows = {
      {"f1", VK{112, false}},  {"f12", VK{123, false}}, {"f13", std::nullopt},     {"f0", std::nullopt},
      {"f01", VK{112, false}}, {"f", VK{70, false}},   {"f1a", std::nullopt},     {"a", VK{65, false}},
      {"Z", VK{90, false}},    {"0", VK{48, false}},    {"9", VK{57, false}},      {"+", VK{187, true}},
      {"~", VK{192, true}},    {"!", VK{49, true}},     {")", VK{48, true}},       {"_", VK{189, true}},
      {"\"", VK{222, true}},   {"'", VK{222, false}},   {"enter", VK{13, false}},  {"super", VK{91, false}},
      {"capslock", VK{20, false}}, {"Enter", std::nullopt}, {"", std::nullopt},    {"é", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(MacVK(r.name), r.vk) << r.name;

  for (std::string name : {"f13", "f0", "meta"}) {
    auto res = screen->Key(ctx, name, true);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "aicu: no key code for " + name);
  }
  EXPECT_THAT(agent->calls(), IsEmpty());
}

TEST(AicuMacVK, ShiftedBaseIsTheInverseOfTheTypingGuards) {
  int listed = 0;
  for (char c = '!'; c <= '~'; ++c) {
    if (auto s = shiftedOf(c)) {
      ++listed;
      auto it = std::find_if(shiftedBase.begin(), shiftedBase.end(), [&](auto& p) { return p.first == *s; });
      ASSERT_NE(it, shiftedBase.end()) << *s;
      EXPECT_EQ(it->second, c) << *s;
    }
  }
  EXPECT_EQ(listed, static_cast<int>(shiftedBase.size()));
  // Every base of a shifted symbol has a code of its own.
  for (auto [sym, base] : shiftedBase) {
    auto v = MacVK(std::string(1, base));
    ASSERT_TRUE(v) << base;
    EXPECT_FALSE(v->Shift);
  }
}

TEST_F(AicuMacScreen, ScrollAndButtons) {
  ASSERT_TRUE(screen->Scroll(ctx, "left", 3));
  ASSERT_TRUE(screen->Scroll(ctx, "up", 2));
  ASSERT_TRUE(screen->Scroll(ctx, "down", 15));
  ASSERT_TRUE(screen->Scroll(ctx, "right", 1));
  for (int n : {0, 16, -1}) {
    auto r = screen->Scroll(ctx, "up", n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "aicu: bad scroll amount");
  }
  auto r = screen->Scroll(ctx, "sideways", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aicu: bad scroll direction");

  ASSERT_TRUE(screen->Button(ctx, Button::ButtonLeft, true));
  ASSERT_TRUE(screen->Button(ctx, Button::ButtonMiddle, false));
  r = screen->Button(ctx, static_cast<Button>(3), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aicu: unknown button");
  EXPECT_THAT(agent->calls(), ElementsAre("hwheel -360", "wheel 240", "wheel -1800", "hwheel 120", "button 0 down",
                                          "button 2 up"));
}

TEST_F(AicuMacScreen, ShotChecksTheAgentsAnswer) {
  auto s = screen->Shot(ctx, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->W, 1280);
  EXPECT_EQ(s->H, 800);
  EXPECT_FALSE(s->JPEG.empty());
  ASSERT_TRUE(screen->Shot(ctx, Rect{0, 0, 0.5, 0.25}));
  EXPECT_THAT(agent->calls(), ElementsAre("snap 1280 1280", "snap 0 0 0.5 0.25 1280 1280"));

  struct row {
    MacSnapshot snap;
    bool ok;
  };
  const auto jpeg = makeJPEG(4, 4);
  const std::vector<row> rows = {
      {{jpeg, 0, 800}, false},    {{jpeg, 1281, 800}, false}, {{jpeg, 1280, 1281}, false},
      {{jpeg, 800, 0}, false},    {{{}, 1280, 800}, false},   {{jpeg, -1, 5}, false},
      {{jpeg, 1, 1}, true},       {{jpeg, 1280, 1280}, true},
  };
  for (const auto& r : rows) {
    agent->set([&](auto& st) { st.snap = r.snap; });
    auto got = screen->Shot(ctx, std::nullopt);
    EXPECT_EQ(got.has_value(), r.ok) << r.snap.W << "x" << r.snap.H << " " << r.snap.JPEG.size();
    if (!r.ok && !got) {
      EXPECT_EQ(got.error(), "aicu: bad snapshot");
    }
  }

  agent->set([](auto& st) { st.fail["snap 1280 1280"] = std::string(kAgentNoAnswer); });
  auto got = screen->Shot(ctx, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kAgentNoAnswer);
}

TEST_F(AicuMacScreen, WithoutComputerUseEverythingFails) {
  for (bool connected : {true, false}) {
    agent->set([&](auto& s) {
      s.connected = connected;
      s.aicu = false;
    });
    std::vector<std::string> errs;
    auto add = [&](auto r) { errs.push_back(r ? "ok" : r.error()); };
    add(screen->Move(ctx, 0.5, 0.5));
    add(screen->Button(ctx, Button::ButtonLeft, true));
    add(screen->Key(ctx, "a", true));
    add(screen->Scroll(ctx, "up", 1));
    add(screen->Type(ctx, "hi"));
    add(screen->Shot(ctx, std::nullopt));
    add(screen->Cursor(ctx));
    add(screen->ElementAt(ctx, 0.5, 0.5));
    add(screen->FocusedElement(ctx));
    add(screen->ClipboardText(ctx));
    for (const auto& e : errs) EXPECT_EQ(e, kErrNoAgent);
    EXPECT_EQ(screen->Focus(ctx), FocusState::FocusUnclear);
    EXPECT_FALSE(screen->Available());
    EXPECT_FALSE(screen->InspectorAvailable());
    auto d = screen->DefaultButton(ctx);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), kErrNoDefaultButton);
    EXPECT_FALSE(screen->TypeNeedsApproval(ctx));
    EXPECT_THAT(agent->calls(), IsEmpty());
  }

  MacScreen none(nullptr);
  EXPECT_FALSE(none.Available());
  EXPECT_EQ(none.Focus(ctx), FocusState::FocusUnclear);
  EXPECT_EQ(none.Move(ctx, 0, 0).error(), kErrNoAgent);
  EXPECT_FALSE(none.InspectorAvailable());
  EXPECT_EQ(none.DefaultButton(ctx).error(), kErrNoDefaultButton);
}

TEST_F(AicuMacScreen, FocusFailsClosed) {
  EXPECT_TRUE(screen->Available());
  EXPECT_EQ(screen->Focus(ctx), FocusState::FocusNormal);
  agent->set([](auto& s) { s.secure = true; });
  EXPECT_EQ(screen->Focus(ctx), FocusState::FocusPassword);
  agent->set([](auto& s) {
    s.secure = false;
    s.fail["focus_q"] = std::string(kAgentNoAnswer);
  });
  EXPECT_EQ(screen->Focus(ctx), FocusState::FocusUnclear);
}

TEST(AicuMacElement, EditableAndLines) {
  struct row {
    MacAXAnswer a;
    EditFlag edit;
    LineFlag lines;
  };
  const std::vector<row> rows = {
      {{"AXTextField", "To", "Mail", 1}, EditFlag::EditYes, LineFlag::LinesSingle},
      {{"AXTextField", "To", "Mail", -1}, EditFlag::EditNo, LineFlag::LinesSingle},
      {{"AXTextField", "To", "Mail", 0}, EditFlag::EditNo, LineFlag::LinesSingle},
      {{"AXTextArea", "", "", 1}, EditFlag::EditYes, LineFlag::LinesMulti},
      {{"AXSecureTextField", "", "", 1}, EditFlag::EditNo, LineFlag::LinesSingle},  // not a text-entry role of the rules
      {{"AXSearchField", "", "", -1}, EditFlag::EditNo, LineFlag::LinesSingle},
      {{"AXComboBox", "", "", -1}, EditFlag::EditNo, LineFlag::LinesSingle},
      {{"AXButton", "Send", "Mail", 1}, EditFlag::EditNo, LineFlag::LinesUnset},
      {{"", "", "", 1}, EditFlag::EditNo, LineFlag::LinesUnset},
  };
  for (const auto& r : rows) {
    Element e = macElement(r.a);
    EXPECT_EQ(e.Role, r.a.Role);
    EXPECT_EQ(e.Name, r.a.Name);
    EXPECT_EQ(e.App, r.a.App);
    EXPECT_FALSE(e.Bounds);
    EXPECT_EQ(e.Edit, r.edit) << r.a.Role << " " << r.a.Settable;
    EXPECT_EQ(e.Lines, r.lines) << r.a.Role;
  }
}

TEST_F(AicuMacScreen, TheRichestAccessibilityQuery) {
  struct row {
    unsigned parts;
    std::string atCall, focusCall;
    std::string app;
    EditFlag edit;
  };
  const std::vector<row> rows = {
      {kMacAllParts, "ax_at_full 0.5 0.25", "ax_focused_full", "Mail", EditFlag::EditYes},
      {kMacAX | kMacAXApp, "ax_at_app 0.5 0.25", "ax_focused_app", "Mail", EditFlag::EditNo},
      {kMacAX, "ax_at 0.5 0.25", "ax_focused", "", EditFlag::EditNo},
  };
  for (const auto& r : rows) {
    use(r.parts);
    agent->set([](auto& s) { s.at = s.focused = {"AXTextField", "To", "Mail", 1}; });
    ASSERT_TRUE(screen->InspectorAvailable());
    auto e = screen->ElementAt(ctx, 0.5, 0.25);
    ASSERT_TRUE(e) << r.atCall;
    EXPECT_EQ(e->App, r.app);
    EXPECT_EQ(e->Edit, r.edit);
    EXPECT_EQ(e->Lines, LineFlag::LinesSingle);
    auto f = screen->FocusedElement(ctx);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Name, "To");
    EXPECT_THAT(agent->calls(), ElementsAre(r.atCall, r.focusCall));
  }

  // The agent's error passes through.
  agent->set([](auto& s) { s.fail["ax_focused"] = std::string(kAgentNoAnswer); });
  auto f = screen->FocusedElement(ctx);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), kAgentNoAnswer);

  // Computer use without accessibility: no inspector, no default button.
  for (unsigned parts : {unsigned{kMacNoParts}, unsigned{kMacAXFull | kMacAXDefault | kMacClipboard}}) {
    use(parts);
    EXPECT_TRUE(screen->Available());
    EXPECT_FALSE(screen->InspectorAvailable());
    EXPECT_EQ(screen->ElementAt(ctx, 0.5, 0.5).error(), kErrNoAgent);
    EXPECT_EQ(screen->DefaultButton(ctx).error(), kErrNoDefaultButton);
  }
  use(kMacAllParts);
  agent->set([](auto& s) { s.axq = false; });
  EXPECT_FALSE(screen->InspectorAvailable());
  EXPECT_EQ(screen->DefaultButton(ctx).error(), kErrNoDefaultButton);
  EXPECT_THAT(agent->calls(), IsEmpty());
}

TEST_F(AicuMacScreen, DefaultButtonAndClipboard) {
  auto d = screen->DefaultButton(ctx);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  agent->set([](auto& s) { s.defaultButton = MacAXAnswer{"AXButton", "Delete", "Finder", 0}; });
  d = screen->DefaultButton(ctx);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Name, "Delete");
  EXPECT_EQ((*d)->Edit, EditFlag::EditNo);
  agent->set([](auto& s) { s.axdef = false; });
  EXPECT_EQ(screen->DefaultButton(ctx).error(), kErrNoDefaultButton);
  agent->set([](auto& s) {
    s.axdef = true;
    s.fail["ax_def"] = std::string(kAgentNoAnswer);
  });
  EXPECT_EQ(screen->DefaultButton(ctx).error(), kAgentNoAnswer);

  agent->set([](auto& s) { s.clipboard = "copied"; });
  EXPECT_EQ(screen->ClipboardText(ctx), "copied");
  use(kMacAX);
  EXPECT_EQ(screen->ClipboardText(ctx).error(), kErrNoAgent);

  // The X11 desktop pastes on a middle click.
  EXPECT_TRUE(screen->MiddleClickPastes());
  EXPECT_NE(asMiddlePaster(*screen), nullptr);
}

// The real executor over a MacScreen over the fake agent.
class AicuMacScreenExec : public ExecFixture {
 protected:
  AicuMacScreenExec() {
    cfg.Screen = mac;
    // A named window under the pointer and a text area with the focus: nothing risky.
    agent->set([](FakeMacAgent::Settings& s) {
      s.at = MacAXAnswer{"AXWindow", "Mail", "Mail", 0};
      s.focused = MacAXAnswer{"AXTextArea", "Body", "Mail", 1};
      s.cursor = MacCursor{640, 400, 1280, 800};  // a pointer whose element can be looked up
    });
  }
  std::shared_ptr<FakeMacAgent> agent = FakeMacAgent::make();
  std::shared_ptr<MacScreen> mac = std::make_shared<MacScreen>(agent);
};

TEST_F(AicuMacScreenExec, ScreenshotClickAndTypeReachTheAgent) {
  ASSERT_FALSE(run("screenshot").isErr);
  ASSERT_EQ(text(run("left_click", Json::object({{"coordinate", {640, 400}}}))), "OK");
  ASSERT_EQ(text(run("type", Json::object({{"text", "hello"}}))), "OK");
  std::vector<std::string> input;
  for (const auto& c : agent->calls()) {
    if (c.starts_with("snap") || c.starts_with("abs") || c.starts_with("button") || c.starts_with("type"))
      input.push_back(c);
  }
  EXPECT_THAT(input, ElementsAre("snap 1280 1280", "abs 0.500391 0.500625", "button 0 down", "button 0 up",
                                 "type hello"));
}

TEST_F(AicuMacScreenExec, MiddleClickAsksTheOwnerFirst) {
  ASSERT_FALSE(run("screenshot").isErr);
  // Auto clock: the owner's time runs out at once, which denies.
  execOut o = run("middle_click");
  EXPECT_EQ(text(o), "Error: the owner did not allow a middle-click paste");
  for (const auto& c : agent->calls()) EXPECT_FALSE(c.starts_with("button")) << c;

  clock.setAuto(false);
  agent->clearCalls();
  o = aside([&] { return run("middle_click"); },
            [&] {
              Pending p = waitPending();
              EXPECT_EQ(p.Category, "type");
              for (const auto& c : agent->calls()) EXPECT_FALSE(c.starts_with("button")) << c;
              ASSERT_TRUE(t().Confirm(p.CID, true, ""));
            });
  EXPECT_EQ(text(o), "OK");
  std::vector<std::string> buttons;
  for (const auto& c : agent->calls()) {
    if (c.starts_with("button")) buttons.push_back(c);
  }
  EXPECT_THAT(buttons, ElementsAre("button 2 down", "button 2 up"));
}

}  // namespace
}  // namespace mossgate::aicu::testing
