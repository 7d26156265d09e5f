#include "pkg/hostupdate/macenv.h"

#include <charconv>
#include <limits>

#include "pkg/base/strings.h"
#include "platform/syslayout.h"
#include "platform/sysrun.h"

namespace mossgate::hostupdate {

namespace {
constexpr std::chrono::seconds kToolLimit{10};
}  // namespace

bool ConsoleSessionActive(std::string_view consoleOwner, std::string_view whoOutput) {
  const std::string_view owner = base::trimSpace(consoleOwner);
  if (owner != "root" && owner != "loginwindow" && owner != "_mbsetupuser") return true;
  for (std::string_view line : base::split(whoOutput, '\n')) {
    // The second field separated by white space.
    std::size_t i = 0;
    auto skipSpace = [&] { while (i < line.size() && base::isSpace(line[i])) ++i; };
    auto field = [&] {
      std::size_t start = i;
      while (i < line.size() && !base::isSpace(line[i])) ++i;
      return line.substr(start, i - start);
    };
    skipSpace();
    if (field().empty()) continue;
    skipSpace();
    if (field() == "console") return true;
  }
  return false;
}

std::optional<std::int64_t> ParseHIDIdle(std::string_view out) {
  static constexpr std::string_view kKey = "\"HIDIdleTime\"";
  std::optional<std::int64_t> best;
  for (std::size_t at = out.find(kKey); at != std::string_view::npos; at = out.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < out.size() && base::isSpace(out[i])) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && base::isSpace(out[i])) ++i;
    std::size_t start = i;
    while (i < out.size() && base::isDigit(out[i])) ++i;
    if (i == start) continue;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(out.data() + start, out.data() + i, v);
    if (ec != std::errc() || v < 0) continue;
    if (!best || v < *best) best = v;
  }
  return best;
}

bool ConsoleInUse(bool sessionActive, std::optional<std::int64_t> idleNanos) {
  if (!sessionActive) return false;
  if (!idleNanos) return true;
  return *idleNanos < std::chrono::duration_cast<std::chrono::nanoseconds>(kConsoleIdleFree).count();
}

std::expected<bool, std::string> consoleSessionActive(const base::ContextPtr& ctx) {
  auto owner = platform::sysRunOut(kToolLimit, platform::sysPath(platform::kSysStat), {"-f", "%Su", "/dev/console"}, ctx);
  if (!owner.ok()) return std::unexpected("stat: " + owner.err);
  auto who = platform::sysRunOut(kToolLimit, platform::sysPath(platform::kSysWho), {}, ctx);
  if (!who.ok()) return std::unexpected("who: " + who.err);
  auto ioreg = platform::sysRunOut(kToolLimit, platform::sysPath(platform::kSysIoreg),
                                   {"-c", "IOHIDSystem", "-d", "4", "-r", "-k", "HIDIdleTime"}, ctx);
  std::optional<std::int64_t> idle;
  if (ioreg.ok()) idle = ParseHIDIdle(ioreg.out);
  return ConsoleInUse(ConsoleSessionActive(owner.out, who.out), idle);
}

}  // namespace mossgate::hostupdate
