// Feeds arbitrary bytes to the usage scanner as each agent's log, read in passes of a
// small budget as the monitor would read a growing file: nothing crashes, the offset
// never passes the end of the data nor goes back, every bucket key holds four "|" and
// counts are never negative; the same bytes as a state file load without failing, and a
// loaded state saves and loads back to itself.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "pkg/agentmon/usage.h"
#include "pkg/base/fd.h"

namespace am = mossgate::agentmon;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const date::time_zone* utc = date::locate_zone("UTC");
  const char* agents[] = {"claude", "codex", "gemini"};
  const std::string_view agent = agents[data[0] % 3];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  mossgate::base::OwnedFd fd(::memfd_create("usage", MFD_CLOEXEC));
  if (!fd.valid() || ::write(fd.get(), in.data(), in.size()) != static_cast<ssize_t>(in.size())) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());

  am::State st;
  am::Scanner sc;
  sc.State = &st;
  sc.Loc = utc;
  sc.Now = [] { return mossgate::base::SysTime{std::chrono::seconds(1797508800)}; };
  am::FileState fs;
  const std::int64_t end = static_cast<std::int64_t>(in.size());
  for (int pass = 0; pass < 64 && !fs.Done; ++pass) {
    const std::int64_t before = fs.Off;
    if (::lseek(fd.get(), fs.Off, SEEK_SET) != fs.Off) return 0;
    am::lineReader r(fd.get());
    fs.Done = false;
    if (agent == "gemini") {
      sc.readRecords(r, fs, 97);
    } else {
      // The line loop of readFile, over the descriptor.
      for (std::int64_t used = 0; used < 97;) {
        std::string_view text;
        std::int64_t len = 0;
        const auto res = r.next(text, len);
        if (res == am::lineReader::Result::End) {
          fs.Done = true;
          break;
        }
        if (res == am::lineReader::Result::Line) sc.line(agent, fs, text);
        fs.Off += len;
        used += len;
      }
    }
    check(fs.Off >= before && fs.Off <= end);
  }
  sc.prune();
  for (const auto& [k, b] : st.Buckets) {
    check(std::count(k.begin(), k.end(), '|') >= 4);
    check(b.In >= 0 && b.Out >= 0 && b.CacheRd >= 0 && b.CacheW5 >= 0 && b.CacheW1 >= 0 && b.Calls > 0);
  }

  // The bytes as a state file.
  const am::State loaded = am::LoadState(path);
  check(loaded.V == 1);
  const std::string text = mossgate::base::marshalJSON(am::toJSON(loaded));
  mossgate::base::OwnedFd fd2(::memfd_create("state", MFD_CLOEXEC));
  if (!fd2.valid() || ::write(fd2.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
  check(mossgate::base::marshalJSON(am::toJSON(am::LoadState("/proc/self/fd/" + std::to_string(fd2.get())))) == text);
  return 0;
}
