#include "pkg/deskagent/loop/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "pkg/base/cardtext.h"

namespace mossgate::deskagent {

std::string agentLogLine(std::string_view text, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count() -
                  static_cast<long long>(secs) * 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03lld agent: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ms));
  std::string line = stamp;
  line += base::cardText(text);
  line += '\n';
  return line;
}

void agentLog(std::string_view text, const Clock& clock) {
  const std::string line = agentLogLine(text, clock.wallNow());
  const char* p = line.data();
  std::size_t left = line.size();
  // One write; the loop only finishes a write that a signal or a full pipe cut short.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace mossgate::deskagent
