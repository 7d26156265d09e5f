// Feeds arbitrary texts to the boot record reader and the boot request decoder: neither
// crashes, a record keeps its limits (at most 16 sessions, names of 1 to 64 bytes,
// absolute folders, agents with a resume command or none), and what is read is written
// and read back the same (when the written text stays within the limit).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/agents/boot.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<AttnBootSession> rec = attnBootParse(text);
  check(rec.size() <= kAttnBootMax);
  for (const AttnBootSession& s : rec) {
    check(!s.name.empty() && s.name.size() <= kAttnBootNameMax);
    check(s.dir.starts_with("/"));
    check(s.agent.empty() || attnBootResumeText(s.agent).has_value());
  }
  // (Escaped folders can make the written text longer than the reader's limit.)
  if (const std::string w = attnBootFileText(rec); !rec.empty() && w.size() <= kAttnBootFileMax)
    check(attnBootParse(w) == rec);

  std::string req;
  if (auto r = decodeAttnBootReq(text, &req)) {
    check(r->v == 1 && r->req.size() == 16 && req == r->req);
    check(text.size() <= kAttnBootReqMax);
  }
  AttnBootRes res;
  res.req = req;
  for (std::size_t i = 0; i < rec.size(); ++i) res.sessions.push_back({static_cast<std::int64_t>(i), rec[i], ""});
  check(base::parseJSON(res.json()).has_value());
  return 0;
}
