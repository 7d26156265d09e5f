#include "pkg/aicu/screen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::aicu {
namespace {

// A screen with only the required operations: it records what it was asked to do.
class PlainScreen : public Screen {
 public:
  std::vector<std::string> calls;
  Point pos;

  ScreenResult Button(const base::ContextPtr&, aicu::Button b, bool down) override {
    calls.push_back("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
    return {};
  }
  std::expected<Point, std::string> Cursor(const base::ContextPtr&) override { return pos; }
  FocusState Focus(const base::ContextPtr&) override { return FocusState::FocusUnclear; }
  ScreenResult Key(const base::ContextPtr&, std::string_view key, bool down) override {
    calls.push_back("key " + std::string(key) + (down ? " down" : " up"));
    return {};
  }
  ScreenResult Move(const base::ContextPtr&, double x, double y) override {
    if (x < 0 || x > 1 || y < 0 || y > 1) return std::unexpected("position off the screen");
    pos = {x, y};
    return {};
  }
  ScreenResult Scroll(const base::ContextPtr&, std::string_view direction, int notches) override {
    calls.push_back("scroll " + std::string(direction) + " " + std::to_string(notches));
    return {};
  }
  std::expected<aicu::Shot, std::string> Shot(const base::ContextPtr&, const std::optional<Rect>& region) override {
    aicu::Shot s;
    s.W = region ? static_cast<int>((region->X1 - region->X0) * 1280) : 1280;
    s.H = region ? static_cast<int>((region->Y1 - region->Y0) * 800) : 800;
    s.JPEG = {0xff, 0xd8};
    return s;
  }
  ScreenResult Type(const base::ContextPtr&, std::string_view text) override {
    calls.push_back("type " + std::string(text));
    return {};
  }
  bool TypeNeedsApproval(const base::ContextPtr&) override { return false; }
};

// A screen that offers every optional part.
class FullScreen : public PlainScreen,
                   public Inspector,
                   public DefaultButtonReader,
                   public ClipboardReader,
                   public MiddlePaster {
 public:
  std::expected<Element, std::string> ElementAt(const base::ContextPtr&, double, double) override {
    return Element{"AXButton", "Send", Rect{0.1, 0.1, 0.2, 0.15}, "Mail", EditFlag::EditNo, LineFlag::LinesUnset};
  }
  std::expected<Element, std::string> FocusedElement(const base::ContextPtr&) override {
    return Element{"AXTextArea", "Body", std::nullopt, "Mail", EditFlag::EditYes, LineFlag::LinesMulti};
  }
  bool InspectorAvailable() override { return true; }
  std::expected<std::optional<Element>, std::string> DefaultButton(const base::ContextPtr&) override {
    return std::optional<Element>(Element{"AXButton", "Delete", std::nullopt, "Finder", {}, {}});
  }
  std::expected<std::string, std::string> ClipboardText(const base::ContextPtr&) override { return "copied"; }
  bool MiddleClickPastes() override { return true; }
};

// What a guard sees of a screen at the moment it needs the optional parts.
struct Seen {
  bool inspector, defaultButton, clipboard, middle;
  std::string clip;
  bool middlePastes;
};

Seen look(Screen& s, const base::ContextPtr& ctx) {
  Seen v{asInspector(s) != nullptr, asDefaultButtonReader(s) != nullptr, asClipboardReader(s) != nullptr,
         asMiddlePaster(s) != nullptr, "", false};
  if (auto* c = asClipboardReader(s)) v.clip = c->ClipboardText(ctx).value_or("");  // missing: empty clipboard
  if (auto* m = asMiddlePaster(s)) v.middlePastes = m->MiddleClickPastes();         // missing: never asks
  return v;
}

TEST(AicuScreen, OptionalPartsAreFoundAtTheMomentOfUse) {
  const auto ctx = base::Context::background();
  PlainScreen plain;
  FullScreen full;
  const Seen p = look(plain, ctx);
  EXPECT_FALSE(p.inspector || p.defaultButton || p.clipboard || p.middle);
  EXPECT_EQ(p.clip, "");
  EXPECT_FALSE(p.middlePastes);

  const Seen f = look(full, ctx);
  EXPECT_TRUE(f.inspector && f.defaultButton && f.clipboard && f.middle);
  EXPECT_EQ(f.clip, "copied");
  EXPECT_TRUE(f.middlePastes);

  // Found through the Screen the task holds, whatever the concrete type.
  Screen& asScreen = full;
  Inspector* in = asInspector(asScreen);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(in->InspectorAvailable());
  auto el = in->ElementAt(ctx, 0.15, 0.12);
  ASSERT_TRUE(el.has_value());
  EXPECT_EQ(el->App, "Mail");
  auto def = asDefaultButtonReader(asScreen)->DefaultButton(ctx);
  ASSERT_TRUE(def.has_value() && def->has_value());
  EXPECT_EQ((*def)->Name, "Delete");
}

TEST(AicuScreen, ElementJSONHasOnlyRoleAndName) {
  const Element e{"AXTextField", "Password <secure>", Rect{0, 0, 1, 1}, "Safari", EditFlag::EditYes,
                  LineFlag::LinesSingle};
  EXPECT_EQ(base::jsonNoEscape(e.toJson()), R"({"role":"AXTextField","name":"Password <secure>"})");
}

TEST(AicuScreen, PositionsAreFractionsAndShotsReportTheirSize) {
  const auto ctx = base::Context::background();
  PlainScreen s;
  ASSERT_TRUE(s.Move(ctx, 0.25, 0.75).has_value());
  auto c = s.Cursor(ctx);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->X, 0.25);
  EXPECT_EQ(c->Y, 0.75);
  EXPECT_FALSE(s.Move(ctx, 1.5, 0).has_value());
  auto whole = s.Shot(ctx, std::nullopt);
  auto part = s.Shot(ctx, Rect{0, 0, 0.5, 0.5});
  ASSERT_TRUE(whole && part);
  EXPECT_EQ(whole->W, 1280);
  EXPECT_EQ(part->W, 640);
  EXPECT_EQ(part->H, 400);
  EXPECT_EQ(static_cast<int>(Button::ButtonMiddle), 2);
  EXPECT_EQ(static_cast<int>(FocusState::FocusPassword), 1);
  EXPECT_EQ(static_cast<int>(LineFlag::LinesMulti), 2);
}

}  // namespace
}  // namespace mossgate::aicu
