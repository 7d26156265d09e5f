// Feeds arbitrary bytes through the phone's new-session request, the branch-name rule
// and the worktree placement. Checks that a decoded request always has "v" 1 and a
// request id of 16 lower-case hexadecimal digits, that its reply and the workspace list
// are JSON that reads back, that an accepted branch name holds only the allowed bytes,
// never "..", and that its worktree lies directly beside the folder or in the hidden
// folder of the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/termhost/agents/newsess.h"
#include "pkg/termhost/agents/worktree.h"

namespace th = mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string req;
  if (auto r = th::decodeAttnNewReq(in, &req)) {
    check(r->v == 1 && r->req.size() == 16 && req == r->req);
    for (char c : r->req) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    th::AttnNewRes res;
    res.req = r->req;
    res.dir = r->dir;
    res.branch = r->worktree;
    res.err = r->agent;
    check(mossgate::base::parseJSON(res.json()).has_value());
    th::AttnWsList ws;
    ws.roots = {r->dir};
    ws.recent = {r->worktree};
    ws.agents = {r->agent};
    check(mossgate::base::parseJSON(ws.json()).has_value());
  }

  if (th::attnValidBranch(in)) {
    check(!in.empty() && in.size() <= th::kAttnBranchMax);
    check(in.find("..") == std::string_view::npos && in.front() != '/' && in.back() != '/');
    for (char c : in)
      check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-' || c == '/');
    const std::string t = th::attnWorktreeTarget("/w/app", in, {"/w"});
    check(t.starts_with("/w/app-") && t.find('/', 3) == std::string::npos);
    const std::string h = th::attnWorktreeTarget("/w/app", in, {"/w/app"});
    check(h.starts_with("/w/app/.mossgate-worktrees/app-") && h.find('/', 27) == std::string::npos);
  }
  return 0;
}
