// Feeds arbitrary bytes to the Ky link's dispatcher as one inbound message, the way the
// link's reader hands it over, after a policy push that switches attention and owner
// actions on. Checks: nothing crashes; a push never turns boot hints or seats on; a
// policy push with "enabled" false leaves code mode, attention and actions off, and one
// with "enabled" true and a boolean "attn" sets attention to it; the callbacks see only
// valid delegation ids (at most 128 per call), names of at most 32 bytes, key ids that
// are empty or 16 lower-case hexadecimal digits, and action pushes whose rid is 32
// lower-case hexadecimal digits and whose action is 1 to 683 bytes of [A-Za-z0-9_-].
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/termhost/ky/kyconn.h"
#include "pkg/termhost/ky/kyconn_reply.h"
#include "pkg/termticket/ticket.h"

namespace {

namespace base = mossgate::base;
namespace th = mossgate::termhost;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

th::KySource& source() {
  static th::KySource* ky = [] {
    th::KySourceConfig c;
    c.Now = [] { return base::SysTime(std::chrono::seconds(1767225600)); };
    c.Dialer = [](const base::ContextPtr&, const std::string&, const std::vector<std::pair<std::string, std::string>>&)
        -> std::expected<std::unique_ptr<mossgate::net::WebSocket>, std::string> {
      return std::unexpected(std::string("no network here"));
    };
    c.OnCliRevoked = [](const std::vector<std::string>& ids) {
      check(!ids.empty() && ids.size() <= 128);
      for (const auto& id : ids) check(mossgate::termticket::ValidDelegID(id));
    };
    c.OnCliNew = [](const th::CliKeySeen& k) {
      check(mossgate::termticket::ValidDelegID(k.ID));
      check(k.Name.size() <= 32);
      check(k.KeyID.empty() || (k.KeyID.size() == 16 && lowerHex(k.KeyID)));
    };
    c.OnAttnAction = [](const std::string& rid, const std::string& action) {
      check(rid.size() == 32 && lowerHex(rid));
      check(!action.empty() && action.size() <= 683);
      check(std::all_of(action.begin(), action.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
               ch == '-';
      }));
    };
    return new th::KySource(std::move(c));  // lives for the whole run
  }();
  return *ky;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  th::KySource& ky = source();
  ky.HandleMessageForTesting(
      R"({"method":"termPolicy","result":{"enabled":true,"code":true,"attn":true,"attn_act":true}})");
  check(ky.AttnAllowed() && ky.AttnActAllowed() && ky.CodeEnabled());

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ky.HandleMessageForTesting(text);
  check(!ky.BootHintAllowed() && !ky.SeatsAllowed());
  check(!ky.AttnActAllowed() || ky.AttnAllowed());

  // The policy rules, read from the message the way the link reads it.
  auto msg = base::parseJSON(text);
  if (!msg || !msg->is_object() || text == "pong") return 0;
  if (th::kyreply::textMember(*msg, "method") != "termPolicy") return 0;
  const base::Json* result = base::member(*msg, "result");
  if (!result || !result->is_object()) return 0;
  const auto enabled = th::kyreply::boolMember(*result, "enabled");
  if (!enabled) return 0;
  if (!*enabled) {
    check(!ky.CodeEnabled() && !ky.AttnAllowed() && !ky.AttnActAllowed());
  } else if (auto attn = th::kyreply::boolMember(*result, "attn")) {
    check(ky.AttnAllowed() == *attn);
  }
  return 0;
}
