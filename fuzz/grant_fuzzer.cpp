// Grant requests and the texts made from outside input: the request parser, the card,
// the shown line, the audit suffix and the environment of a grant command. Nothing may
// crash; a parsed request has a known kind, mode and duration; the shown line carries no
// control bytes and at most 2003 characters; the audit suffix is printable ASCII on one
// line; the environment ends with the two entries of the grant and keeps no other marker and no
// loader or git variable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/utf8.h"
#include "pkg/termhost/exec/grant.h"

using namespace mossgate::termhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ExecStart s;
  s.Flags = kExecFlagArgv | kExecFlagGrant;
  std::size_t at = 0;
  while (at <= in.size() && s.Args.size() < 8) {
    const std::size_t nul = in.find('\0', at);
    s.Args.emplace_back(in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  if (auto r = grantParse(s)) {
    if (r->kind == "end") {
      if (s.Args.size() != 1) std::abort();
    } else if (r->kind != "grant" || (r->mode != "normal" && r->mode != "trust") ||
               r->dur.count() < 1 || r->dur.count() > kGrantMaxTrustSecs) {
      std::abort();
    }
  }
  Actor a;
  a.Name = s.Args.size() > 1 ? s.Args[1] : std::string();
  a.KeyID = std::string(in.substr(0, 16));
  const std::string card = grantCardText(s, a);
  if (!card.starts_with("\u2502 GRANT: ")) std::abort();

  const std::string shown = grantShownLine(in);
  std::size_t runes = 0;
  for (std::string_view rest = shown; !rest.empty(); ++runes) {
    const auto r = mossgate::base::decodeRune(rest);
    if (r.rune < 32 || r.rune == 127) std::abort();
    rest.remove_prefix(r.width);
  }
  if (runes > 2003) std::abort();

  const std::string audit = grantAuditCmd(in);
  if (!audit.starts_with(" cmd=\"")) std::abort();
  for (char ch : audit)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) std::abort();

  std::vector<std::string> env(s.Args.begin(), s.Args.end());
  const std::vector<std::string> out = grantEnv(env, "g000000000000");
  if (out.size() < 2 || out[out.size() - 2] != "GIT_CONFIG_NOSYSTEM=1" ||
      out.back() != "MOSSGATE_GRANT=g000000000000")
    std::abort();
  // Entries without "=" are no variables and stay; no variable of the dropped kinds does.
  for (std::size_t i = 0; i + 2 < out.size(); ++i)
    if (out[i].find('=') != std::string::npos &&
        (out[i].starts_with("MOSSGATE_GRANT=") || out[i].starts_with("GIT_") ||
         out[i].starts_with("LD_")))
      std::abort();
  return 0;
}
