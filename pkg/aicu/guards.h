// The small guards around the risk gate of a computer-use task: the focus guards (every
// input that may move the focus leaves a time marker, and the next reader of the focused
// element waits until the focus stops moving), the delete guard (a delete key outside a
// text field needs the owner, and opens a 10-second window in which a confirming Enter,
// Space or click is risky), the default-button helpers and the element comparisons that
// tell whether the element on screen is still the one the owner approved.
//
// The guards themselves are methods of Task (task.h: markFocusMove, movePending,
// clearMove, settleMinWait, readFocus, focusSettled, approvedChanged, readDefault,
// markDelete, deletePending, clearDelete, deleteGuard), written in guards.cpp. The
// functions here are pure, thread-safe and never throw.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/aicu/screen.h"
#include "pkg/base/context.h"

namespace mossgate::aicu {

// Fixed durations of the guards.
inline constexpr auto kSettleMinWait = std::chrono::milliseconds(120);  // after a move, before the focus is read
inline constexpr auto kMoveLife = std::chrono::milliseconds(1500);      // a move marker; the settling deadline
inline constexpr auto kSettlePoll = std::chrono::milliseconds(50);      // between two readings while settling
inline constexpr auto kQueryLimit = std::chrono::milliseconds(1500);    // one element query
inline constexpr auto kDeleteWindow = std::chrono::seconds(10);

inline constexpr std::string_view kFocusUnsettled = "the focus did not settle";
inline constexpr std::string_view kNoDefaultReader = "the default button cannot be read on this PC";
inline constexpr std::string_view kStopped = "stopped";

// Characters kept of element texts: a quoted name in a sentence, the role and the name of
// a card's element, the model's remark on a card.
inline constexpr std::size_t kQuotedNameLimit = 60;
inline constexpr std::size_t kCardRoleLimit = 64;
inline constexpr std::size_t kCardNameLimit = 200;
inline constexpr std::size_t kRemarkLimit = 500;

// The name cut to 60 characters in double quotes with Go escapes.
std::string quoteName(std::string_view name);

// The element a card shows: the role cut to 64 characters and the name cut to 200.
Element cardElement(const Element& e);
// The stand-in of an element that could not be read: the name "(unknown)", nothing else.
Element unknownElement();

// Whether the element takes text: Edit decides when set, else the role does.
bool editable(const Element& e);

// Whether two readings denote the same element: equal role and name; applications equal
// without regard to case unless one is empty; and, when both have bounds, centres within
// 0.02 on each axis and widths and heights within a quarter of the larger one.
bool sameElement(const Element& a, const Element& b);

// Whether two readings of the focus are identical: every field equal, bounds exactly.
bool identicalReading(const Element& a, const Element& b);

// Whether Enter on the focused element would press the dialog's default button instead:
// not for a text field (editable, or with a line kind), nor for a role Enter acts on.
bool enterHitsDefault(const Element& e);

// Runs one element query under the query time limit: the call gets a context that ends
// with ctx or after the limit; a call that answered but outlived the limit gives the
// time-limit error.
template <class F>
auto limitedQuery(const base::ContextPtr& ctx, F&& query) -> decltype(query(ctx)) {
  auto limited = base::Context::withTimeout(ctx, kQueryLimit);
  auto r = query(limited);
  if (r && limited->done()) return std::unexpected(limited->err());
  return r;
}

}  // namespace mossgate::aicu
