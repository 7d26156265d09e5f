// The focus, delete and default-button guards. The markers (moveAt, deleteAt) are read
// and written under the task's lock, one field at a time; queries, sleeps, crops and
// owner waits run without it, so that the owner's controls never wait for the screen.
#include "pkg/aicu/guards.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "pkg/aicu/exec.h"
#include "pkg/aicu/risk.h"
#include "pkg/aicu/rules.h"
#include "pkg/aicu/task.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"

namespace mossgate::aicu {

using base::Json;

namespace {

constexpr double kCentreSlack = 0.02;
constexpr double kSizeSlack = 0.25;
constexpr double kMinSize = 0.000001;

bool sameBounds(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (!a || !b) return !a && !b;
  return a->X0 == b->X0 && a->Y0 == b->Y0 && a->X1 == b->X1 && a->Y1 == b->Y1;
}

// Whether two sizes are within a quarter of the larger one.
bool closeSize(double a, double b) {
  const double larger = std::max({a, b, kMinSize});
  return std::abs(a - b) <= kSizeSlack * larger;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Pure helpers

std::string quoteName(std::string_view name) { return base::quote(cut(name, kQuotedNameLimit)); }

Element cardElement(const Element& e) {
  Element out;
  out.Role = cut(e.Role, kCardRoleLimit);
  out.Name = cut(e.Name, kCardNameLimit);
  return out;
}

Element unknownElement() {
  Element out;
  out.Name = "(unknown)";
  return out;
}

bool editable(const Element& e) {
  if (e.Edit == EditFlag::EditYes) return true;
  if (e.Edit == EditFlag::EditNo) return false;
  return EditableRole(e.Role).editable;
}

bool sameElement(const Element& a, const Element& b) {
  if (a.Role != b.Role || a.Name != b.Name) return false;
  if (!a.App.empty() && !b.App.empty() && FoldCase(a.App) != FoldCase(b.App)) return false;
  if (!a.Bounds || !b.Bounds) return true;
  const Rect& p = *a.Bounds;
  const Rect& q = *b.Bounds;
  // A NaN coordinate fails every comparison below and so never matches.
  if (!(std::abs((p.X0 + p.X1) / 2 - (q.X0 + q.X1) / 2) <= kCentreSlack)) return false;
  if (!(std::abs((p.Y0 + p.Y1) / 2 - (q.Y0 + q.Y1) / 2) <= kCentreSlack)) return false;
  return closeSize(p.X1 - p.X0, q.X1 - q.X0) && closeSize(p.Y1 - p.Y0, q.Y1 - q.Y0);
}

bool identicalReading(const Element& a, const Element& b) {
  return a.Role == b.Role && a.Name == b.Name && a.App == b.App && a.Edit == b.Edit && a.Lines == b.Lines &&
         sameBounds(a.Bounds, b.Bounds);
}

bool enterHitsDefault(const Element& e) {
  if (editable(e) || e.Lines != LineFlag::LinesUnset) return false;
  return !EnterActsOnFocus(e.Role);
}

// ---------------------------------------------------------------------------------
// Focus

void Task::markFocusMove() {
  const Time t = now();
  std::lock_guard lk(mu_);
  moveAt = t;
}

Time Task::movePending() {
  const Time t = now();
  std::lock_guard lk(mu_);
  if (moveAt != Time{} && t - moveAt >= kMoveLife) moveAt = Time{};
  return moveAt;
}

void Task::clearMove(Time t) {
  std::lock_guard lk(mu_);
  if (moveAt == t) moveAt = Time{};
}

std::string Task::settleMinWait(const base::ContextPtr& ctx) {
  const Time moved = movePending();
  if (moved == Time{}) return "";
  const auto left = std::chrono::duration_cast<Duration>(moved + kSettleMinWait - now());
  if (left <= Duration::zero()) return "";
  return sleep(ctx, left);
}

std::expected<Element, std::string> Task::readFocus(const base::ContextPtr& ctx, Inspector& insp) {
  return limitedQuery(ctx, [&](const base::ContextPtr& c) { return insp.FocusedElement(c); });
}

std::expected<Element, std::string> Task::focusSettled(const base::ContextPtr& ctx, Inspector& insp) {
  const Time moved = movePending();
  if (moved == Time{}) return readFocus(ctx, insp);
  if (!settleMinWait(ctx).empty()) return std::unexpected(std::string(kStopped));
  const Time deadline = moved + kMoveLife;
  auto prev = readFocus(ctx, insp);
  for (;;) {
    if (now() >= deadline) {
      clearMove(moved);
      audit("aicu_risky", Json::object({{"rule", "focus_unsettled"}}));
      return std::unexpected(std::string(kFocusUnsettled));
    }
    if (!sleep(ctx, kSettlePoll).empty()) return std::unexpected(std::string(kStopped));
    auto cur = readFocus(ctx, insp);
    if (prev && cur && identicalReading(*prev, *cur)) {
      clearMove(moved);
      return cur;
    }
    prev = std::move(cur);
  }
}

// ---------------------------------------------------------------------------------
// The check after an approval

std::string Task::approvedChanged(const base::ContextPtr& ctx, Inspector* insp, bool focused,
                                  const std::optional<Point>& point, bool known, const Element& approved) {
  if (!known || insp == nullptr) return "";
  auto again = lookup(ctx, *insp, focused, point);
  if (again && sameElement(approved, *again)) return "";
  audit("aicu_refused", Json::object({{"rule", "element_changed"}}));
  return "the element changed after the owner's approval (now " + quoteName(again ? again->Name : "") +
         "); nothing was done. Take a new screenshot.";
}

// ---------------------------------------------------------------------------------
// Default button

std::expected<std::optional<Element>, std::string> Task::readDefault(const base::ContextPtr& ctx) {
  auto* reader = asDefaultButtonReader(*cfg_.Screen);
  if (reader == nullptr) return std::unexpected(std::string(kNoDefaultReader));
  return limitedQuery(ctx, [&](const base::ContextPtr& c) { return reader->DefaultButton(c); });
}

// ---------------------------------------------------------------------------------
// Delete

void Task::markDelete() {
  const Time t = now();
  std::lock_guard lk(mu_);
  deleteAt = t;
}

bool Task::deletePending() {
  const Time t = now();
  std::lock_guard lk(mu_);
  if (deleteAt != Time{} && t - deleteAt >= kDeleteWindow) deleteAt = Time{};
  return deleteAt != Time{};
}

void Task::clearDelete() {
  std::lock_guard lk(mu_);
  deleteAt = Time{};
}

std::pair<std::string, bool> Task::deleteGuard(const base::ContextPtr& ctx, const Keys& keys) {
  // Without a working inspector the focus counts as unknown, and the owner decides.
  Inspector* insp = asInspector(*cfg_.Screen);
  if (insp != nullptr && !insp->InspectorAvailable()) insp = nullptr;
  std::expected<Element, std::string> looked = std::unexpected(std::string("no element inspector"));
  if (insp != nullptr) looked = lookup(ctx, *insp, true, std::nullopt);
  const bool known = looked.has_value();
  // Delete keys in a text field edit text.
  if (known && editable(*looked)) return {"", false};

  Element el = known ? *looked : unknownElement();
  const std::string combo = joinKeys(keys);
  const std::string target = known ? quoteName(el.Name) : "(the focus could not be checked)";

  aicu::Pending p;
  p.Kind = "confirm";
  p.Category = "delete";
  p.Summary = "Press " + combo + " with the focus on " + target + " (deletes the selected item)";
  p.Element = cardElement(el);
  if (el.Bounds)
    p.Crop = cropAround(ctx, (el.Bounds->X0 + el.Bounds->X1) / 2, (el.Bounds->Y0 + el.Bounds->Y1) / 2);
  p.AISays = cut(curSay, kRemarkLimit);

  audit("aicu_risky", Json::object({{"category", "delete"}, {"known", known}, {"rule", "delete_key"}}));
  auto [ok, note] = waitOwner(ctx, std::move(p), kOwnerWait);
  audit("aicu_confirm", Json::object({{"category", "delete"}, {"choice", boolChoice(ok)}}));
  if (ok) return {approvedChanged(ctx, insp, true, std::nullopt, known, el), true};
  std::string out = "the owner did not allow pressing " + combo + " on " + target;
  // A stop answers the wait with its own word, which is not the owner's.
  if (!note.empty() && checkStop().empty()) out += ": " + note;
  return {out, false};
}

}  // namespace mossgate::aicu
