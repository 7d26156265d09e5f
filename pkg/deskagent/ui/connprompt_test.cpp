// The connection prompt on a private X display with openbox and its own session bus. An
// accessibility client we did not write (pyatspi) reads the dialog's buttons and presses
// one; xdotool sends keys and looks for the window.
#include "pkg/deskagent/ui/connprompt.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/deskagent/loop/test_loop_thread.h"
#include "platform/subprocess.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using testsupport::XDisplay;

ConnQuery query(std::int64_t seconds, bool term) {
  ConnQuery q;
  q.id = "c1";
  q.os = "Linux";
  q.ip = "10.0.0.5";
  q.seconds = seconds;
  q.term = term;
  return q;
}

// One answer of a prompt.
class Answer {
 public:
  ConnPrompt::Done done() {
    return [this](bool allow) {
      std::lock_guard lk(mu_);
      got_ = allow;
      ++calls_;
      cv_.notify_all();
    };
  }
  std::optional<bool> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return got_.has_value(); });
    return got_;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> got_;
  int calls_ = 0;
};

// Runs before GTK is initialised anywhere in this program (tests run in file order).
TEST(ConnPromptNoDisplay, DeniesAtOnceAndLogs) {
  LoopThread t;
  ConnPrompt prompt(t.loop());
  Answer a;
  testing::internal::CaptureStderr();
  prompt.ask(query(30, false), a.done());
  const auto got = a.wait(5s);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_NE(log.find(" agent: prompt: no GUI session\n"), std::string::npos) << log;
  EXPECT_FALSE(t.onMain([&] { return prompt.open(); }));
}

class ConnPromptX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XDisplay::available()) return;
    auto d = XDisplay::start({.width = 1024, .height = 768, .windowManager = true, .sessionBus = true});
    if (!d) {
      error_ = new std::string(d.error());
      return;
    }
    display_ = d->release();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", display_->busAddress().c_str(), 1);
    ::setenv("GTK_A11Y", "atspi", 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("WAYLAND_DISPLAY");
    loop_ = new LoopThread();
    inited_ = loop_->onMain([] { return gtk_init_check(nullptr, nullptr) != FALSE; });
  }
  static void TearDownTestSuite() {
    // GTK stays initialised for the program's life; the loop and the display end here.
    delete loop_;
    loop_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    ASSERT_EQ(error_, nullptr) << *error_;
    ASSERT_TRUE(inited_) << "GTK did not start on the test display";
    prompt_ = std::make_unique<ConnPrompt>(loop_->loop());
  }
  void TearDown() override {
    if (prompt_) loop_->onMain([&] { prompt_.reset(); });
  }

  platform::RunResult run(std::vector<std::string> argv) {
    platform::RunRequest req;
    req.argv = std::move(argv);
    req.env = display_->env();
    req.limit = 30s;
    return platform::Run(req);
  }
  bool isOpen() { return loop_->onMain([&] { return prompt_->open(); }); }
  // The prompt's window id as xdotool finds it, or empty.
  std::string window() {
    const platform::RunResult r = run({"xdotool", "search", "--onlyvisible", "--name", "^Mossgate$"});
    return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
  }
  std::string waitWindow() {
    for (int i = 0; i < 100; ++i) {
      std::string w = window();
      if (!w.empty()) return w;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  // pyatspi: "names" prints the dialog's push buttons, "press NAME" presses one.
  platform::RunResult atspi(const std::vector<std::string>& args) {
    static const char* script = R"PY(
import sys, time, pyatspi
def buttons():
    out = []
    def walk(a, depth=0):
        if a is None or depth > 30: return
        try:
            if a.getRole() == pyatspi.ROLE_PUSH_BUTTON: out.append(a)
            for c in a: walk(c, depth + 1)
        except Exception: pass
    for app in pyatspi.Registry.getDesktop(0):
        if app is None: continue
        if app.name != "mg_deskagent_ui_tests": continue
        for w in app: walk(w)
    return out
for _ in range(100):
    found = buttons()
    if found: break
    time.sleep(0.1)
if sys.argv[1] == "names":
    for b in found: print(b.name)
else:
    for b in found:
        if b.name == sys.argv[2]:
            b.queryAction().doAction(0)
            print("pressed")
            break
)PY";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  static inline XDisplay* display_ = nullptr;
  static inline LoopThread* loop_ = nullptr;
  static inline std::string* error_ = nullptr;
  static inline bool inited_ = false;
  std::unique_ptr<ConnPrompt> prompt_;
};

TEST_F(ConnPromptX11, AllowPressedThroughAccessibilityAllows) {
  Answer a;
  prompt_->ask(query(30, false), a.done());
  ASSERT_FALSE(waitWindow().empty());
  const platform::RunResult names = atspi({"names"});
  EXPECT_EQ(names.out, "Deny\nAllow\n") << names.out;
  const platform::RunResult press = atspi({"press", "Allow"});
  EXPECT_EQ(press.out, "pressed\n") << press.out;
  const auto got = a.wait(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_FALSE(isOpen());
  EXPECT_EQ(a.calls(), 1);
}

TEST_F(ConnPromptX11, ReturnDenies) {
  Answer a;
  prompt_->ask(query(30, false), a.done());
  const std::string w = waitWindow();
  ASSERT_FALSE(w.empty());
  const platform::RunResult act = run({"xdotool", "windowactivate", "--sync", w, "key", "Return"});
  EXPECT_EQ(act.exitCode, 0) << act.out;
  const auto got = a.wait(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_FALSE(isOpen());
}

TEST_F(ConnPromptX11, UnansweredPromptEndsAsDenialAndCloses) {
  Answer a;
  const auto start = std::chrono::steady_clock::now();
  prompt_->ask(query(5, false), a.done());
  ASSERT_FALSE(waitWindow().empty());
  const auto got = a.wait(15s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(isOpen());
  for (int i = 0; i < 50 && !window().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(window(), "") << "the dialog is gone";
}

TEST_F(ConnPromptX11, SecondRequestIsDeniedAtOnceAndTheFirstStays) {
  Answer first, second;
  prompt_->ask(query(30, true), first.done());
  ASSERT_FALSE(waitWindow().empty());
  prompt_->ask(query(30, false), second.done());
  const auto got = second.wait(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(isOpen());
  EXPECT_FALSE(first.wait(200ms).has_value());
  // The terminal prompt's buttons, as an accessibility client reads them.
  const platform::RunResult names = atspi({"names"});
  EXPECT_EQ(names.out, "拒绝 Deny\n允许 Allow\n") << names.out;
  const platform::RunResult press = atspi({"press", "拒绝 Deny"});
  EXPECT_EQ(press.out, "pressed\n");
  const auto firstGot = first.wait(10s);
  ASSERT_TRUE(firstGot.has_value());
  EXPECT_FALSE(*firstGot);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 1);
}

}  // namespace
}  // namespace mossgate::deskagent
