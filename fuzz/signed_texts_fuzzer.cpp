// Feeds arbitrary bytes to the parsers of the signed texts a controller sends: the
// command-line auth record, the delegation statement, the share invite (as text and as
// base64url), the peer nonce and the fingerprint. Checks: nothing crashes; an accepted
// statement is exactly the text its fields build; an accepted invite meets its field
// rules and re-reads from its own base64url form; an accepted nonce's fields lie within
// their bounds; a fingerprint is empty or 39 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/base64.h"
#include "pkg/p2pnonce/p2pnonce.h"
#include "pkg/termcli/auth.h"
#include "pkg/termcli/statement.h"
#include "pkg/termpair/termpair.h"
#include "pkg/termshare/invite.h"

namespace {

using mossgate::fuzzsupport::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = mossgate::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto rec = mossgate::termcli::ParseAuthV2(in)) {
    check(rec->V == 2 && rec->Auth == "cli" && !rec->Ticket.empty() && !rec->Deleg.empty() &&
          !rec->DelegSig.empty() && !rec->Sig.empty());
  }

  if (auto st = mossgate::termcli::Parse(in)) {
    auto built = st->Build();
    check(built.has_value() && *built == in);
    check(!st->Validate().has_value());
  }

  if (auto inv = mossgate::termshare::Parse(in)) {
    check(!inv->check().has_value());
    auto again = mossgate::termshare::DecodeText(base::encodeBase64(in, base::Base64::RawURL));
    check(again.has_value() && *again == in);
  }
  if (auto text = mossgate::termshare::DecodeText(in)) {
    check(!text->empty() && text->size() <= mossgate::termshare::kMaxInviteSize);
    (void)mossgate::termshare::Parse(*text);
  }

  if (auto n = mossgate::p2pnonce::Parse(in)) {
    check(!n->Device.empty() && n->Device.size() <= 64 && n->Random.size() >= 8 && n->Random.size() <= 64 &&
          n->Minute >= 0 && n->Minute <= 999999999999LL);
    check(mossgate::p2pnonce::CheckWindow(in, n->Device, n->Minute * 60, 1).empty());
  }

  std::string fp = mossgate::termpair::Fingerprint(in);
  check(fp.empty() || fp.size() == 39);
  return 0;
}
