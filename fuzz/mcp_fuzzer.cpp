// Feeds arbitrary input to the MCP server's request reader (as its standard input, ending
// where the input ends) with an ask that answers at once, and the same bytes to the
// takeover ask line's decoder and text rules: nothing crashes, every reply is one JSON-RPC
// 2.0 object line with a result or an error, there are never more replies than lines, and
// the text and URL rules hold what they promise.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/supervise/help.h"
#include "pkg/termhost/supervise/tko.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

namespace {

std::string readFd(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The text rules.
  auto [clean, ok] = tkoClean(in, kTkoTitleMax);
  if (ok) {
    check(clean.size() <= kTkoTitleMax && base::validUTF8(clean));
    check(clean == base::trimSpace(clean));
  }
  TkoURL u = tkoURL(in);
  if (u.ok && !u.url.empty()) {
    check(u.url.starts_with("http://") || u.url.starts_with("https://"));
    check(u.url.find('?') == std::string::npos && u.url.find('#') == std::string::npos);
    check(!u.host.empty() && base::lowerASCII(u.host) == u.host);
  }
  (void)decodeTkoAsk(in);

  // The MCP server.
  int inFd = ::memfd_create("mcp_in", MFD_CLOEXEC);
  int outFd = ::memfd_create("mcp_out", MFD_CLOEXEC);
  check(inFd >= 0 && outFd >= 0);
  for (std::string_view rest = in; !rest.empty();) {
    ssize_t n = ::write(inFd, rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(inFd, 0, SEEK_SET);
  auto ask = [](const base::ContextPtr&, const HumanHelpOptions& o) {
    return o.Reason == "captcha" ? HumanHelpResult{"done", ""} : HumanHelpResult{"unavailable", "bad_request"};
  };
  auto res = ServeHumanHelpMCP(base::Context::background(), inFd, outFd, ask, "0.0.0");
  if (!res) check(res.error() == "line too long");
  const std::string out = readFd(outFd);
  ::close(inFd);
  ::close(outFd);
  const std::size_t lines = static_cast<std::size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
  std::size_t replies = 0;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    check(nl != std::string_view::npos);
    auto j = base::parseJSON(rest.substr(0, nl));
    check(j && j->is_object() && (*j)["jsonrpc"] == "2.0" && j->contains("id"));
    check(j->contains("result") != j->contains("error"));
    rest.remove_prefix(nl + 1);
    ++replies;
  }
  check(replies <= lines);
  return 0;
}
