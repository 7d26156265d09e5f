// Runs one tool call of arbitrary shape through a task's action executor against a screen
// that fails some of its calls. Input: a first byte choosing which screen calls fail,
// then the action name, a line feed, the toolset name, a line feed, and the raw input.
// Checks: nothing fails loudly; the result is one content block and is an error exactly
// when its text starts with "Error: " and the log says not ok; no key is left down and
// no mouse button either (but after "left_mouse_down", which leaves it down on purpose).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/exec.h"
#include "pkg/aicu/task.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;
namespace base = mossgate::base;

namespace {

// Fails every call whose number n has n % every == 1 (every 0: none fails).
class fuzzScreen : public aicu::Screen, public aicu::ClipboardReader, public aicu::MiddlePaster {
 public:
  explicit fuzzScreen(unsigned every) : every_(every) {}

  aicu::ScreenResult Button(const base::ContextPtr&, aicu::Button b, bool down) override {
    if (!down) buttons_[static_cast<int>(b)] = 0;
    if (failing()) return std::unexpected(std::string("failed"));
    if (down) buttons_[static_cast<int>(b)] = 1;
    return {};
  }
  std::expected<aicu::Point, std::string> Cursor(const base::ContextPtr&) override {
    if (failing()) return std::unexpected(std::string("failed"));
    return aicu::Point{0.25, 0.75};
  }
  aicu::FocusState Focus(const base::ContextPtr&) override {
    return failing() ? aicu::FocusState::FocusUnclear : aicu::FocusState::FocusNormal;
  }
  aicu::ScreenResult Key(const base::ContextPtr&, std::string_view key, bool down) override {
    if (!down) keys_.erase(std::string(key));
    if (failing()) return std::unexpected(std::string("failed"));
    if (down) ++keys_[std::string(key)];
    return {};
  }
  aicu::ScreenResult Move(const base::ContextPtr&, double x, double y) override {
    check(x >= 0 && x <= 1 && y >= 0 && y <= 1);
    return plain();
  }
  aicu::ScreenResult Scroll(const base::ContextPtr&, std::string_view, int notches) override {
    check(notches >= 1 && notches <= 15);
    return plain();
  }
  std::expected<aicu::Shot, std::string> Shot(const base::ContextPtr&, const std::optional<aicu::Rect>& r) override {
    if (r) check(r->X0 >= 0 && r->Y0 >= 0 && r->X1 <= 1 && r->Y1 <= 1 && r->X0 < r->X1 && r->Y0 < r->Y1);
    if (failing()) return std::unexpected(std::string("failed"));
    return aicu::Shot{{0xff, 0xd8, 0xff, 0xd9}, 1280, 800};
  }
  aicu::ScreenResult Type(const base::ContextPtr&, std::string_view) override { return plain(); }
  bool TypeNeedsApproval(const base::ContextPtr&) override { return every_ % 3 == 2; }
  std::expected<std::string, std::string> ClipboardText(const base::ContextPtr&) override {
    if (failing()) return std::unexpected(std::string("failed"));
    return std::string("clipboard text");
  }
  bool MiddleClickPastes() override { return every_ % 2 == 1; }

  bool keysUp() const { return keys_.empty(); }
  bool buttonsUp() const { return !buttons_[0] && !buttons_[1] && !buttons_[2]; }

 private:
  bool failing() { return every_ != 0 && ++calls_ % every_ == 1; }
  aicu::ScreenResult plain() {
    if (failing()) return std::unexpected(std::string("failed"));
    return {};
  }
  unsigned every_;
  unsigned calls_ = 0;
  std::map<std::string, int> keys_;
  int buttons_[3] = {0, 0, 0};
};

// Parks the step loop until the task goes.
class parkedModel : public aicu::Model {
 public:
  std::expected<aicu::Reply, aicu::StepError> Step(const base::ContextPtr& ctx, const aicu::History&) override {
    ctx->wait();
    return std::unexpected(aicu::StepError::plain(ctx->err()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned every = data[0] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nl1 = rest.find('\n');
  if (nl1 == std::string_view::npos) return 0;
  const auto nl2 = rest.find('\n', nl1 + 1);
  if (nl2 == std::string_view::npos) return 0;
  aicu::block b;
  b.Type = "tool_use";
  b.Name = std::string(rest.substr(0, nl1));
  b.ToolsetName = std::string(rest.substr(nl1 + 1, nl2 - nl1 - 1));
  b.Input = std::string(rest.substr(nl2 + 1));

  auto screen = std::make_shared<fuzzScreen>(every);
  // A clock whose timers fire at once and move it on: owner waits time out, sleeps pass.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1767323045LL * 1000000000LL);
  aicu::Config cfg;
  cfg.ID = "t1";
  cfg.Screen = screen;
  cfg.Model = std::make_shared<parkedModel>();
  cfg.Now = [now] { return aicu::Time{} + std::chrono::nanoseconds(now->load()); };
  cfg.After = [now](aicu::Duration d) {
    if (d > aicu::Duration::zero()) now->fetch_add(d.count());
    auto t = base::Context::withCancel(base::Context::background());
    t->cancel();
    return t;
  };
  auto task = aicu::Task::New(cfg);
  task->Start(base::Context::background());
  // The screenshot size comes first for most actions.
  task->setShotSize(1280, 800);

  aicu::execOut out = task->exec(base::Context::background(), b);
  check(out.content.is_array() && out.content.size() == 1);
  const auto& first = out.content[0];
  if (first.contains("text")) {
    const std::string text = first["text"].get<std::string>();
    check(out.isErr == text.starts_with("Error: "));
  } else {
    check(!out.isErr && first["type"] == "image");
  }
  check(out.act.OK == !out.isErr);
  check(out.act.A == b.Name);
  check(screen->keysUp());
  if (b.Name != "left_mouse_down") check(screen->buttonsUp());
  return 0;
}
