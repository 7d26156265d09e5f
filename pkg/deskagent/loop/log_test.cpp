#include "pkg/deskagent/loop/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

// Standard error sent to a pipe for the object's life.
class CapturedStderr {
 public:
  CapturedStderr() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    rd_ = p[0];
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
  }
  ~CapturedStderr() {
    restore();
    ::close(rd_);
  }
  // Everything written so far (standard error restored first).
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(rd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int rd_ = -1;
  int saved_ = -1;
};

TEST(AgentLog, LineFormatAndEscapedOutsideValues) {
  CapturedStderr cap;
  agentLog("video: started 1280x720");
  // A wallet from the daemon that tries to forge a line, recolour the terminal and
  // reverse what follows.
  agentLog("prompt: asking for wallet 0xabc\x1b[2J\xe2\x80\xae" "cba\n12:00:00.000 agent: fake");
  const std::string out = cap.take();
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const std::string& l : lines) EXPECT_TRUE(RE2::FullMatch(l, R"(\d\d:[0-5]\d:[0-5]\d\.\d\d\d agent: .*)")) << l;
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(.{12} agent: video: started 1280x720)"));
  EXPECT_EQ(lines[1].substr(13),
            "agent: prompt: asking for wallet 0xabc\\x1b[2J\\u202ecba\\x0a12:00:00.000 agent: fake");
}

TEST(AgentLog, StampIsLocalTimeWithMilliseconds) {
  FakeClock clock(std::chrono::system_clock::time_point{} + 86400s + 3723s + 45ms);
  const std::string line = agentLogLine("x", clock.wallNow());
  // The seconds and milliseconds do not depend on the time zone (whole-hour and
  // half-hour offsets alike keep the minutes' seconds).
  EXPECT_EQ(line.substr(5), ":03.045 agent: x\n");
  EXPECT_EQ(line.size(), std::string("HH:mm:ss.SSS agent: x\n").size());
}

TEST(AgentLog, LinesFromManyThreadsNeverInterleave) {
  CapturedStderr cap;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([t] {
        for (int i = 0; i < 50; ++i) agentLog("capture: thread " + std::to_string(t) + std::string(100, 'x'));
      });
  }
  const std::string out = cap.take();
  int n = 0;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1, ++n)
    EXPECT_TRUE(RE2::FullMatch(out.substr(at, nl - at), R"(\d\d:\d\d:\d\d\.\d{3} agent: capture: thread \dx{100})"));
  EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace mossgate::deskagent
