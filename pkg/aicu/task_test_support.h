// Test doubles of a computer-use task's surroundings: a scripted model, a screen that
// records every call, a clock that drives the task's timers, and a stand-in executor.
// TaskFixture builds a task over them for GoogleTest. All are thread-safe: the task's
// loop calls them from its own thread while the test inspects them.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/aicu/macscreen.h"
#include "pkg/aicu/task.h"
#include "pkg/base/json.h"

namespace mossgate::aicu::testing {

using base::Json;

// Polls pred every millisecond until it holds or the real time limit passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A grey JPEG of w x h pixels (at least 1 x 1).
inline JPEG makeJPEG(int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0x80);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JPEG out;
  if (tj != nullptr && tjCompress2(tj, pixels.data(), w, 0, h, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 75, 0) == 0)
    out.assign(buf, buf + size);
  tjFree(buf);
  if (tj != nullptr) tjDestroy(tj);
  return out;
}

// ---------------------------------------------------------------------------------
// Clock

// Drives a task's Now and After. In automatic mode (the default) every timer fires as
// soon as it is made and moves the clock to its time, so gates, sleeps and owner waits
// of any length pass at once. In manual mode timers fire only when Advance reaches them.
class FakeClock {
 public:
  // 2026-01-02T03:04:05Z.
  static constexpr std::int64_t kStartUnix = 1767323045;

  FakeClock() : now_(Time{} + std::chrono::seconds(kStartUnix)) {}

  Time Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }

  Timer After(Duration d) {
    Timer t = base::Context::withCancel(base::Context::background());
    bool fire = false;
    {
      std::lock_guard lk(mu_);
      ++made_;
      if (auto_ || d <= Duration::zero()) {
        if (d > Duration::zero()) now_ += std::chrono::duration_cast<Time::duration>(d);
        fire = true;
      } else {
        timers_.push_back({now_ + std::chrono::duration_cast<Time::duration>(d), t});
      }
    }
    if (fire) t->cancel();
    cv_.notify_all();
    return t;
  }

  // Moves the clock on and fires the timers that are due.
  void Advance(Duration d) {
    std::vector<Timer> due;
    {
      std::lock_guard lk(mu_);
      now_ += std::chrono::duration_cast<Time::duration>(d);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->at <= now_) {
          due.push_back(it->timer);
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : due) t->cancel();
  }

  void setAuto(bool on) {
    std::lock_guard lk(mu_);
    auto_ = on;
  }
  // Timers made so far.
  int made() const {
    std::lock_guard lk(mu_);
    return made_;
  }
  // Timers waiting to fire (manual mode).
  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return timers_.size();
  }

  void install(Config& cfg) {
    cfg.Now = [this] { return Now(); };
    cfg.After = [this](Duration d) { return After(d); };
  }

 private:
  struct entry {
    Time at;
    Timer timer;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  bool auto_ = true;
  int made_ = 0;
  std::vector<entry> timers_;
};

// ---------------------------------------------------------------------------------
// Model

// Raw content blocks of scripted replies.
inline std::string textBlock(std::string_view text) {
  return marshal(Json::object({{"type", "text"}, {"text", std::string(text)}}));
}
// A tool_use block; toolset "computer" for a desktop action, empty for the custom tools.
inline std::string toolUse(std::string_view id, std::string_view name, Json input = Json::object(),
                           std::string_view toolset = "") {
  Json b = Json::object({{"type", "tool_use"}, {"id", std::string(id)}, {"name", std::string(name)}, {"input", input}});
  if (!toolset.empty()) b["toolset_name"] = std::string(toolset);
  return marshal(b);
}
inline std::string computer(std::string_view id, std::string_view action, Json input = Json::object()) {
  return toolUse(id, action, std::move(input), "computer");
}
inline Reply reply(std::vector<std::string> content, std::string stopReason = "end_turn") {
  return Reply{std::move(content), std::move(stopReason)};
}

// Answers each Step with the next scripted turn: a reply, an error, or a block that
// lasts until the call's context ends (then the context's error text). With the script
// used up it answers "all done" without a tool call.
class FakeModel : public Model {
 public:
  void push(Reply r) { add(turn{std::move(r), std::nullopt, false}); }
  void fail(StepError e) { add(turn{std::nullopt, std::move(e), false}); }
  void block() { add(turn{std::nullopt, std::nullopt, true}); }

  std::expected<Reply, StepError> Step(const base::ContextPtr& ctx, const History& history) override {
    turn t{reply({textBlock("all done")}), std::nullopt, false};
    {
      std::lock_guard lk(mu_);
      calls_.push_back(history);
      if (!script_.empty()) {
        t = std::move(script_.front());
        script_.pop_front();
      }
      blocked_ = t.block;
    }
    if (t.block) {
      ctx->wait();
      std::lock_guard lk(mu_);
      blocked_ = false;
      return std::unexpected(StepError::plain(ctx->err()));
    }
    if (t.err) return std::unexpected(*t.err);
    return *t.reply;
  }

  // The histories of every call so far.
  std::vector<History> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::size_t callCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  bool blocked() const {
    std::lock_guard lk(mu_);
    return blocked_;
  }

 private:
  struct turn {
    std::optional<Reply> reply;
    std::optional<StepError> err;
    bool block = false;
  };
  void add(turn t) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(t));
  }
  mutable std::mutex mu_;
  std::deque<turn> script_;
  std::vector<History> calls_;
  bool blocked_ = false;
};

// ---------------------------------------------------------------------------------
// Screen

// A number as the fakes record it ("%g").
inline std::string fakeNum(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// An element as a screen's inspector reports it.
inline Element element(std::string role, std::string name, std::optional<Rect> bounds = std::nullopt,
                       std::string app = "", EditFlag edit = EditFlag::EditUnset,
                       LineFlag lines = LineFlag::LinesUnset) {
  Element e;
  e.Role = std::move(role);
  e.Name = std::move(name);
  e.Bounds = bounds;
  e.App = std::move(app);
  e.Edit = edit;
  e.Lines = lines;
  return e;
}

// The optional parts a FakeScreen offers.
enum ScreenParts : unsigned {
  kNoParts = 0,
  kInspector = 1,
  kDefaultButton = 2,
  kClipboard = 4,
  kMiddlePaster = 8,
  kAllParts = 15,
};

// A screen that records every call as a line ("move 0.5 0.25", "key ctrl down", "shot",
// "type hello") and answers from what the test set. Make one with FakeScreen::make, which
// chooses the optional interfaces it implements.
class FakeScreen : public Screen {
 public:
  static std::shared_ptr<FakeScreen> make(unsigned parts = kAllParts);

  // ---- What the test sets (under lock(); or through the setters)
  struct Settings {
    int shotW = 1280, shotH = 800;  // size of full screenshots
    std::string shotErr;            // Shot fails with this text when set
    std::string inputErr;           // Button, Key, Move, Scroll and Type fail with this text
    Point cursor{0.5, 0.5};
    std::deque<FocusState> focus;   // answers of Focus in turn; the last one stays
    bool typeNeedsApproval = false;
    // Elements hit-tested by ElementAt, later ones on top; none hit gives an empty
    // element, or elementErr when set.
    std::vector<Element> elements;
    std::string elementErr;
    std::deque<Element> focused;    // answers of FocusedElement in turn; the last one stays
    std::string focusedErr;         // FocusedElement fails with this text when set
    bool inspectorAvailable = true;
    std::optional<Element> defaultButton;
    std::string defaultErr;         // DefaultButton fails with this text when set
    // Called with the query's context and recorded line ("focused_element",
    // "element_at 0.5 0.5", "default_button") before an inspector or default-button
    // query answers, without the screen's lock: it may change the settings (a focus that
    // moves over time, a dialog that changes), look at a clock or wait for the context.
    std::function<void(const base::ContextPtr&, const std::string&)> onQuery;
    bool recordQueries = true;      // whether those queries appear in calls()
    std::string clipboard;
    std::string clipboardErr;
    bool middlePastes = true;
  };

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  Settings& settings() { return s_; }  // hold lock() while the task runs
  void set(const std::function<void(Settings&)>& f) {
    std::lock_guard lk(mu_);
    f(s_);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  ScreenResult Button(const base::ContextPtr&, aicu::Button b, bool down) override {
    static constexpr const char* names[] = {"left", "right", "middle"};
    return input(std::string("button ") + names[static_cast<int>(b) % 3] + (down ? " down" : " up"));
  }
  std::expected<Point, std::string> Cursor(const base::ContextPtr&) override {
    std::lock_guard lk(mu_);
    calls_.push_back("cursor");
    return s_.cursor;
  }
  FocusState Focus(const base::ContextPtr&) override {
    std::lock_guard lk(mu_);
    calls_.push_back("focus");
    return next(s_.focus, FocusState::FocusNormal);
  }
  ScreenResult Key(const base::ContextPtr&, std::string_view key, bool down) override {
    return input("key " + std::string(key) + (down ? " down" : " up"));
  }
  ScreenResult Move(const base::ContextPtr&, double x, double y) override {
    auto r = input("move " + num(x) + " " + num(y));
    if (r) {
      std::lock_guard lk(mu_);
      s_.cursor = {x, y};
    }
    return r;
  }
  ScreenResult Scroll(const base::ContextPtr&, std::string_view direction, int notches) override {
    return input("scroll " + std::string(direction) + " " + std::to_string(notches));
  }
  std::expected<aicu::Shot, std::string> Shot(const base::ContextPtr&, const std::optional<Rect>& region) override {
    int w, h;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(region ? "shot " + num(region->X0) + " " + num(region->Y0) + " " + num(region->X1) + " " +
                                    num(region->Y1)
                              : "shot");
      if (!s_.shotErr.empty()) return std::unexpected(s_.shotErr);
      w = s_.shotW;
      h = s_.shotH;
      if (region) {
        w = static_cast<int>((region->X1 - region->X0) * w);
        h = static_cast<int>((region->Y1 - region->Y0) * h);
      }
    }
    return aicu::Shot{makeJPEG(w, h), std::max(w, 1), std::max(h, 1)};
  }
  ScreenResult Type(const base::ContextPtr&, std::string_view text) override {
    return input("type " + std::string(text));
  }
  bool TypeNeedsApproval(const base::ContextPtr&) override {
    std::lock_guard lk(mu_);
    return s_.typeNeedsApproval;
  }

 protected:
  FakeScreen() = default;

  template <class T>
  static T next(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  static std::string num(double v) { return fakeNum(v); }
  // Records an inspector or default-button query and runs the test's hook.
  void query(const base::ContextPtr& ctx, std::string line) {
    std::function<void(const base::ContextPtr&, const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      if (s_.recordQueries) calls_.push_back(line);
      hook = s_.onQuery;
    }
    if (hook) hook(ctx, line);
  }
  ScreenResult input(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    if (!s_.inputErr.empty()) return std::unexpected(s_.inputErr);
    return {};
  }

  mutable std::mutex mu_;
  Settings s_;
  std::vector<std::string> calls_;

  friend struct fakeInspectorPart;
  friend struct fakeDefaultButtonPart;
  friend struct fakeClipboardPart;
  friend struct fakeMiddlePasterPart;
};

struct fakeInspectorPart : Inspector {
  explicit fakeInspectorPart(FakeScreen* s) : s_(s) {}
  std::expected<Element, std::string> ElementAt(const base::ContextPtr& ctx, double x, double y) override {
    s_->query(ctx, "element_at " + FakeScreen::num(x) + " " + FakeScreen::num(y));
    std::lock_guard lk(s_->mu_);
    if (!s_->s_.elementErr.empty()) return std::unexpected(s_->s_.elementErr);
    for (auto it = s_->s_.elements.rbegin(); it != s_->s_.elements.rend(); ++it) {
      if (it->Bounds && x >= it->Bounds->X0 && x < it->Bounds->X1 && y >= it->Bounds->Y0 && y < it->Bounds->Y1)
        return *it;
    }
    return Element{};
  }
  std::expected<Element, std::string> FocusedElement(const base::ContextPtr& ctx) override {
    s_->query(ctx, "focused_element");
    std::lock_guard lk(s_->mu_);
    if (!s_->s_.focusedErr.empty()) return std::unexpected(s_->s_.focusedErr);
    return FakeScreen::next(s_->s_.focused, Element{});
  }
  bool InspectorAvailable() override {
    std::lock_guard lk(s_->mu_);
    return s_->s_.inspectorAvailable;
  }
  FakeScreen* s_;
};

struct fakeDefaultButtonPart : DefaultButtonReader {
  explicit fakeDefaultButtonPart(FakeScreen* s) : s_(s) {}
  std::expected<std::optional<Element>, std::string> DefaultButton(const base::ContextPtr& ctx) override {
    s_->query(ctx, "default_button");
    std::lock_guard lk(s_->mu_);
    if (!s_->s_.defaultErr.empty()) return std::unexpected(s_->s_.defaultErr);
    return s_->s_.defaultButton;
  }
  FakeScreen* s_;
};

struct fakeClipboardPart : ClipboardReader {
  explicit fakeClipboardPart(FakeScreen* s) : s_(s) {}
  std::expected<std::string, std::string> ClipboardText(const base::ContextPtr&) override {
    std::lock_guard lk(s_->mu_);
    s_->calls_.push_back("clipboard");
    if (!s_->s_.clipboardErr.empty()) return std::unexpected(s_->s_.clipboardErr);
    return s_->s_.clipboard;
  }
  FakeScreen* s_;
};

struct fakeMiddlePasterPart : MiddlePaster {
  explicit fakeMiddlePasterPart(FakeScreen* s) : s_(s) {}
  bool MiddleClickPastes() override {
    std::lock_guard lk(s_->mu_);
    return s_->s_.middlePastes;
  }
  FakeScreen* s_;
};

template <int N>
struct noPart {
  explicit noPart(FakeScreen*) {}
};

template <unsigned P>
class fakeScreenWith final : public FakeScreen,
                             public std::conditional_t<(P & kInspector) != 0, fakeInspectorPart, noPart<0>>,
                             public std::conditional_t<(P & kDefaultButton) != 0, fakeDefaultButtonPart, noPart<1>>,
                             public std::conditional_t<(P & kClipboard) != 0, fakeClipboardPart, noPart<2>>,
                             public std::conditional_t<(P & kMiddlePaster) != 0, fakeMiddlePasterPart, noPart<3>> {
 public:
  fakeScreenWith()
      : std::conditional_t<(P & kInspector) != 0, fakeInspectorPart, noPart<0>>(this),
        std::conditional_t<(P & kDefaultButton) != 0, fakeDefaultButtonPart, noPart<1>>(this),
        std::conditional_t<(P & kClipboard) != 0, fakeClipboardPart, noPart<2>>(this),
        std::conditional_t<(P & kMiddlePaster) != 0, fakeMiddlePasterPart, noPart<3>>(this) {}
};

namespace detail {
template <unsigned... P>
std::shared_ptr<FakeScreen> makeScreen(unsigned parts, std::integer_sequence<unsigned, P...>) {
  using maker = std::shared_ptr<FakeScreen> (*)();
  static constexpr std::array<maker, sizeof...(P)> makers = {
      +[]() -> std::shared_ptr<FakeScreen> { return std::make_shared<fakeScreenWith<P>>(); }...};
  return makers[parts % makers.size()]();
}
}  // namespace detail

inline std::shared_ptr<FakeScreen> FakeScreen::make(unsigned parts) {
  return detail::makeScreen(parts, std::make_integer_sequence<unsigned, 16>{});
}

// ---------------------------------------------------------------------------------
// Screen agent

// The optional interfaces a FakeMacAgent offers.
enum MacAgentParts : unsigned {
  kMacNoParts = 0,
  kMacAX = 1,
  kMacAXFull = 2,
  kMacAXApp = 4,
  kMacAXDefault = 8,
  kMacClipboard = 16,
  kMacAllParts = 31,
};

// Stands in for the agent socket server as MacScreen sees it. Every call is recorded as
// a line ("abs 0.5 0.25", "button 0 down", "key 16 down", "wheel 240", "hwheel -360",
// "type hello", "snap 1280 1280", "snap 0 0 0.5 0.5 1280 1280", "focus_q", "cursor",
// "ax_at_full 0.5 0.5", "ax_focused", "ax_def", "clipboard"). It answers like the
// server: without a connection "agentsock: agent not connected"; the computer-use calls
// without "aicu" "agentsock: agent does not support AI computer use"; a call whose line
// is in Settings::fail fails with the text given there (such as "agentsock: agent did
// not answer"). Make one with FakeMacAgent::make, which chooses the optional interfaces.
class FakeMacAgent : public MacAgent {
 public:
  static std::shared_ptr<FakeMacAgent> make(unsigned parts = kMacAllParts);

  struct Settings {
    bool connected = true;
    bool aicu = true;   // the hello's "aicu"
    bool axq = true;    // "axq"
    bool axdef = true;  // "axdef"
    MacCursor cursor;
    MacSnapshot snap{makeJPEG(1280, 800), 1280, 800};
    bool secure = false;
    MacAXAnswer at, focused;
    std::optional<MacAXAnswer> defaultButton;
    std::string clipboard;
    std::map<std::string, std::string> fail;  // call line -> error text
  };

  void set(const std::function<void(Settings&)>& f) {
    std::lock_guard lk(mu_);
    f(s_);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  bool AICUCapable() override {
    std::lock_guard lk(mu_);
    return s_.connected && s_.aicu;
  }
  MacCursor CursorPos() override {
    std::lock_guard lk(mu_);
    calls_.push_back("cursor");
    if (!s_.connected) return {};
    return s_.cursor;
  }
  std::expected<bool, std::string> FocusSecure(const base::ContextPtr&) override {
    std::lock_guard lk(mu_);
    if (auto e = callLocked("focus_q", true)) return std::unexpected(*e);
    return s_.secure;
  }
  AgentResult HWheel(std::int64_t d) override { return simple("hwheel " + std::to_string(d), true); }
  AgentResult KeyLiteral(std::uint32_t vk, bool down) override {
    return simple("key " + std::to_string(vk) + (down ? " down" : " up"), true);
  }
  AgentResult MouseAbs(float x, float y) override {
    return simple("abs " + fakeNum(x) + " " + fakeNum(y), false);
  }
  AgentResult MouseButton(int b, bool down) override {
    return simple("button " + std::to_string(b) + (down ? " down" : " up"), false);
  }
  std::expected<MacSnapshot, std::string> Snapshot(const base::ContextPtr&, const std::optional<Rect>& r, int mw,
                                                   int mh) override {
    std::lock_guard lk(mu_);
    std::string line = "snap";
    if (r) line += " " + fakeNum(r->X0) + " " + fakeNum(r->Y0) + " " + fakeNum(r->X1) + " " +
                   fakeNum(r->Y1);
    line += " " + std::to_string(mw) + " " + std::to_string(mh);
    if (auto e = callLocked(line, true)) return std::unexpected(*e);
    return s_.snap;
  }
  AgentResult TypeText(std::string_view text) override { return simple("type " + std::string(text), true); }
  AgentResult Wheel(std::int64_t d) override { return simple("wheel " + std::to_string(d), false); }

 protected:
  FakeMacAgent() = default;

  // Records line; the error of the call, if any. aicu: the call needs computer use.
  std::optional<std::string> callLocked(const std::string& line, bool aicu) {
    calls_.push_back(line);
    if (!s_.connected) return std::string(kAgentNotConnected);
    if (aicu && !s_.aicu) return std::string(kAgentNoAICU);
    if (auto it = s_.fail.find(line); it != s_.fail.end()) return it->second;
    return std::nullopt;
  }
  AgentResult simple(const std::string& line, bool aicu) {
    std::lock_guard lk(mu_);
    if (auto e = callLocked(line, aicu)) return std::unexpected(*e);
    return {};
  }
  // An accessibility answer, cut to what the face returns; needs "axq" (or "axdef").
  std::expected<MacAXAnswer, std::string> ax(const std::string& line, const MacAXAnswer& a, bool app, bool settable) {
    std::lock_guard lk(mu_);
    if (auto e = callLocked(line, true)) return std::unexpected(*e);
    if (!s_.axq) return std::unexpected(std::string(kAgentNoAICU));
    MacAXAnswer out = a;
    if (!app) out.App.clear();
    if (!settable) out.Settable = -1;
    return out;
  }

  mutable std::mutex mu_;
  Settings s_;
  std::vector<std::string> calls_;

  friend struct fakeMacAXPart;
  friend struct fakeMacAXFullPart;
  friend struct fakeMacAXAppPart;
  friend struct fakeMacAXDefaultPart;
  friend struct fakeMacClipboardPart;
};

struct fakeMacAXPart : MacAXAgent {
  explicit fakeMacAXPart(FakeMacAgent* a) : a_(a) {}
  std::expected<MacAXAnswer, std::string> AXAt(const base::ContextPtr&, double x, double y) override {
    return a_->ax("ax_at " + fakeNum(x) + " " + fakeNum(y), at(), false, false);
  }
  bool AXCapable() override {
    std::lock_guard lk(a_->mu_);
    return a_->s_.connected && a_->s_.aicu && a_->s_.axq;
  }
  std::expected<MacAXAnswer, std::string> AXFocused(const base::ContextPtr&) override {
    return a_->ax("ax_focused", focused(), false, false);
  }
  MacAXAnswer at() {
    std::lock_guard lk(a_->mu_);
    return a_->s_.at;
  }
  MacAXAnswer focused() {
    std::lock_guard lk(a_->mu_);
    return a_->s_.focused;
  }
  FakeMacAgent* a_;
};

struct fakeMacAXFullPart : MacAXFullAgent {
  explicit fakeMacAXFullPart(FakeMacAgent* a) : a_(a) {}
  std::expected<MacAXAnswer, std::string> AXAtFull(const base::ContextPtr&, double x, double y) override {
    return a_->ax("ax_at_full " + fakeNum(x) + " " + fakeNum(y), fakeMacAXPart(a_).at(), true, true);
  }
  std::expected<MacAXAnswer, std::string> AXFocusedFull(const base::ContextPtr&) override {
    return a_->ax("ax_focused_full", fakeMacAXPart(a_).focused(), true, true);
  }
  FakeMacAgent* a_;
};

struct fakeMacAXAppPart : MacAXAppAgent {
  explicit fakeMacAXAppPart(FakeMacAgent* a) : a_(a) {}
  std::expected<MacAXAnswer, std::string> AXAtApp(const base::ContextPtr&, double x, double y) override {
    return a_->ax("ax_at_app " + fakeNum(x) + " " + fakeNum(y), fakeMacAXPart(a_).at(), true, false);
  }
  std::expected<MacAXAnswer, std::string> AXFocusedApp(const base::ContextPtr&) override {
    return a_->ax("ax_focused_app", fakeMacAXPart(a_).focused(), true, false);
  }
  FakeMacAgent* a_;
};

struct fakeMacAXDefaultPart : MacAXDefaultAgent {
  explicit fakeMacAXDefaultPart(FakeMacAgent* a) : a_(a) {}
  std::expected<std::optional<MacAXAnswer>, std::string> AXDefaultButton(const base::ContextPtr&) override {
    std::lock_guard lk(a_->mu_);
    if (auto e = a_->callLocked("ax_def", true)) return std::unexpected(*e);
    if (!a_->s_.axq || !a_->s_.axdef) return std::unexpected(std::string(kAgentNoAICU));
    return a_->s_.defaultButton;
  }
  bool AXDefaultCapable() override {
    std::lock_guard lk(a_->mu_);
    return a_->s_.connected && a_->s_.aicu && a_->s_.axq && a_->s_.axdef;
  }
  FakeMacAgent* a_;
};

struct fakeMacClipboardPart : MacClipboard {
  explicit fakeMacClipboardPart(FakeMacAgent* a) : a_(a) {}
  std::expected<std::string, std::string> ClipboardText() override {
    std::lock_guard lk(a_->mu_);
    if (auto e = a_->callLocked("clipboard", false)) return std::unexpected(*e);
    return a_->s_.clipboard;
  }
  FakeMacAgent* a_;
};

template <int N>
struct noMacPart {
  explicit noMacPart(FakeMacAgent*) {}
};

template <unsigned P>
class fakeMacAgentWith final
    : public FakeMacAgent,
      public std::conditional_t<(P & kMacAX) != 0, fakeMacAXPart, noMacPart<0>>,
      public std::conditional_t<(P & kMacAXFull) != 0, fakeMacAXFullPart, noMacPart<1>>,
      public std::conditional_t<(P & kMacAXApp) != 0, fakeMacAXAppPart, noMacPart<2>>,
      public std::conditional_t<(P & kMacAXDefault) != 0, fakeMacAXDefaultPart, noMacPart<3>>,
      public std::conditional_t<(P & kMacClipboard) != 0, fakeMacClipboardPart, noMacPart<4>> {
 public:
  fakeMacAgentWith()
      : std::conditional_t<(P & kMacAX) != 0, fakeMacAXPart, noMacPart<0>>(this),
        std::conditional_t<(P & kMacAXFull) != 0, fakeMacAXFullPart, noMacPart<1>>(this),
        std::conditional_t<(P & kMacAXApp) != 0, fakeMacAXAppPart, noMacPart<2>>(this),
        std::conditional_t<(P & kMacAXDefault) != 0, fakeMacAXDefaultPart, noMacPart<3>>(this),
        std::conditional_t<(P & kMacClipboard) != 0, fakeMacClipboardPart, noMacPart<4>>(this) {}
};

namespace detail {
template <unsigned... P>
std::shared_ptr<FakeMacAgent> makeMacAgent(unsigned parts, std::integer_sequence<unsigned, P...>) {
  using maker = std::shared_ptr<FakeMacAgent> (*)();
  static constexpr std::array<maker, sizeof...(P)> makers = {
      +[]() -> std::shared_ptr<FakeMacAgent> { return std::make_shared<fakeMacAgentWith<P>>(); }...};
  return makers[parts % makers.size()]();
}
}  // namespace detail

inline std::shared_ptr<FakeMacAgent> FakeMacAgent::make(unsigned parts) {
  return detail::makeMacAgent(parts, std::make_integer_sequence<unsigned, 32>{});
}

// ---------------------------------------------------------------------------------
// Executor

// Stands in for the action executor: "task_done" sets success and summary and ends the
// turn; the other tools without a toolset go to the task's own (Task::ownerTools); a
// desktop action ("computer" toolset) named in failing fails with "input failed",
// "screenshot" takes a full shot through the screen, and any other desktop action is
// recorded and succeeds.
struct TestExecutor {
  // The names of the blocks run, in order (shared by the copies the task holds).
  struct Ran {
    std::mutex mu;
    std::vector<std::string> list;
    std::vector<std::string> names() {
      std::lock_guard lk(mu);
      return list;
    }
  };
  std::set<std::string> failing;
  std::shared_ptr<Ran> ran = std::make_shared<Ran>();
  // Called before each block is run (on the loop's thread).
  std::function<void(Task&, const base::ContextPtr&, const block&)> onRun;

  execOut operator()(Task& t, const base::ContextPtr& ctx, const block& b) const {
    {
      std::lock_guard lk(ran->mu);
      ran->list.push_back(b.Name);
    }
    if (onRun) onRun(t, ctx, b);
    if (b.ToolsetName.empty() && b.Name != "task_done") return t.ownerTools(ctx, b);
    execOut out;
    out.act.A = b.Name;
    auto in = parseInput(b.Input);
    if (!in) return errRes("bad input", out.act);
    if (b.ToolsetName.empty()) {
      t.setDone(in->Success.value_or(false), in->Summary);
      out.act.OK = true;
      out.content = textContent("OK");
      out.done = true;
      return out;
    }
    if (failing.contains(b.Name)) return errRes("input failed", out.act);
    if (b.Name == "screenshot") {
      auto shot = t.config().Screen->Shot(ctx, std::nullopt);
      if (!shot || shot->JPEG.empty()) return errRes("screenshot failed", out.act);
      t.shotW = shot->W;
      t.shotH = shot->H;
      t.haveShot = true;
      out.content = imageContent(shot->JPEG);
      out.shot = std::move(shot->JPEG);
    } else {
      out.content = textContent("OK");
    }
    out.act.OK = true;
    return out;
  }
};

// ---------------------------------------------------------------------------------
// Fixture: a task over the fakes, with its audit events captured and the stand-in
// executor.

struct AuditEvent {
  std::string name;
  Json fields;
};

class TaskFixture : public ::testing::Test {
 protected:
  TaskFixture() {
    model = std::make_shared<FakeModel>();
    screen = FakeScreen::make();
    cfg.ID = "t1";
    cfg.Text = "open the mail";
    cfg.Model = model;
    cfg.Screen = screen;
    cfg.Audit = [this](std::string_view name, const Json& fields) {
      std::lock_guard lk(mu);
      events.push_back({std::string(name), fields});
    };
    clock.install(cfg);
  }
  ~TaskFixture() override { task.reset(); }

  // Makes the task with the stand-in executor; Start is left to the test.
  Task& make() {
    task = Task::New(cfg);
    task->setExecutor(exec);
    return *task;
  }
  Task& start() {
    if (!task) make();
    task->Start(base::Context::background());
    return *task;
  }
  // Waits (real time) for the end and returns the final snapshot.
  Snapshot waitEnd() {
    auto [status, v] = task->Done()->recv(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(status, base::ChanStatus::Closed) << "the task did not end";
    return task->Snapshot();
  }
  // Waits until an owner wait is open and returns it.
  Pending waitPending() {
    std::optional<Pending> p;
    EXPECT_TRUE(eventually([&] {
      p = task->Snapshot().Pending;
      return p.has_value();
    })) << "no owner wait opened";
    return p.value_or(Pending{});
  }
  std::vector<AuditEvent> audits(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<AuditEvent> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> auditNames() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // The content blocks of the last message of a history as JSON.
  static Json lastContent(const History& h) {
    if (h.empty()) return Json::array();
    auto m = base::parseJSON(*h.back());
    if (!m || !m->contains("content")) return Json::array();
    return (*m)["content"];
  }
  // The text of a tool result's first block.
  static std::string resultText(const Json& toolResult) {
    return toolResult.at("content").at(0).at("text").get<std::string>();
  }

  Config cfg;
  FakeClock clock;
  std::shared_ptr<FakeModel> model;
  std::shared_ptr<FakeScreen> screen;
  TestExecutor exec;
  std::shared_ptr<Task> task;
  std::mutex mu;
  std::vector<AuditEvent> events;
};

}  // namespace mossgate::aicu::testing
