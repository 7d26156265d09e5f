// The baseline keeper's readers: a request line from any local user, a reply line, and
// the baseline functions over whatever records they carry. The first line is read as a
// request, the rest as a reply; the invariants of the baseline ordering are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/attnbase/baseline.h"
#include "pkg/attnbase/wire.h"

using namespace mossgate::attnbase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view first = in.substr(0, nl), rest = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  auto req = parseRequest(first);
  auto rep = parseReply(rest);
  AttnSecSettings a = req && req->Base ? *req->Base : AttnSecSettings{};
  AttnSecSettings b = rep && rep->Stored ? *rep->Stored : BaseStrictDefault();
  if (req) (void)encodeRequest(*req);
  if (rep) (void)encodeReply(*rep);

  const AttnSecSettings na = BaseNormal(a);
  if (!(BaseNormal(na) == na)) std::abort();
  if (BaseLooser(a, a) || BaseLooser(BaseStrictDefault(), a)) std::abort();
  // The canonical text reads back as the same baseline.
  auto back = mossgate::base::parseJSON(BaseCanonical(a));
  if (!back) std::abort();
  auto s = attnSecFromJSON(*back);
  if (!s || !(BaseNormal(*s) == na)) std::abort();
  // The strictest combination is never looser than either side.
  const AttnSecSettings t = BaseTighter(a, b);
  if (BaseLooser(t, a) || BaseLooser(t, b)) std::abort();
  const std::string text = BaseSignText("123456", "uid:501", "00", 1, a, b);
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7E && BaseAllowLines(a, b)) {
      // Only the label, the summary, the hash and the quoted patterns are in the text,
      // all printable ASCII.
      std::abort();
    }
  (void)BaseChanges(a, b);
  (void)BaseHash(b);
  return 0;
}
