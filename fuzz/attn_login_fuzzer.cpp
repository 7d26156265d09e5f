// The sign-in link scanner on arbitrary terminal text: the lines of the input (split at
// newlines) are scanned for an admitted login link with its code and for keychain
// messages; the first line is also taken as a command name with the rest as its
// arguments. Whatever the scanner admits must stand on its own as an admitted link of
// the same tool and host, and the per-chunk pre-test must pass any text holding one.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/login_scan.h"

using mossgate::fuzzsupport::check;
namespace th = mossgate::termhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const auto nl = in.find('\n', at);
    lines.emplace_back(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }

  const auto r = th::AttnLoginScan(lines);
  if (r.found) {
    const auto& l = r.login;
    check(l.URL.size() <= th::kAttnLoginURLMax && l.URL.starts_with("https://"));
    const auto again = th::AttnLoginURL(l.URL);
    check(again.ok && again.host == l.Host && again.tool == l.Via && !l.Via.empty());
    check(std::all_of(l.Code.begin(), l.Code.end(), [](char c) {
      return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
    }));
    // A chunk that holds a link is never passed over by the cheap pre-test.
    check(th::attnLoginChunkHit(in));
    (void)mossgate::base::marshalJSON(l.json());
  }
  const auto f = th::attnLoginOf(lines);
  check((f.kind == "login") == r.found);
  if (r.found) check(f.login == r.login);
  if (!r.found) check(f.kind == (th::AttnKeychainScan(lines) ? "keychain" : ""));

  for (const auto& line : lines) {
    const auto u = th::AttnLoginURL(line);
    if (u.ok) check(!u.host.empty() && !u.tool.empty() && line.size() <= th::kAttnLoginURLMax);
  }
  std::vector<std::string> args(lines.begin() + 1, lines.end());
  (void)th::attnLoginTool(lines.front(), args);
  (void)th::attnIsLoginTool(lines.front());
  (void)th::attnLoginCodeOpt(lines.front());
  return 0;
}
