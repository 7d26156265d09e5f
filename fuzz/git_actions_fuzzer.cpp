// The readers of the git actions and the changes view: the phone's git request (decode
// and checks), git's porcelain status as both features read it, the diff splitter and
// git's path quoting, and the two replies' chunking. None may crash; a request that
// passes the checks holds only acceptable paths; a reply always fits the chunks.
//
// Input: byte 0 picks the reader, the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/agents/git_actions.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/git/text.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  switch (data[0] % 4) {
    case 0: {
      const AttnGitDecoded d = decodeAttnGitReq(text);
      check(!d.r || text.size() <= kGitReqMax);
      if (d.r && d.word.empty() && attnGitCheckReq(*d.r, data[0] & 0x80).empty()) {
        check(attnGitOp(d.r->op));
        if (d.r->op == "stage" || d.r->op == "unstage")
          for (const auto& p : d.r->paths) check(AttnGitPathOK(p));
      }
      break;
    }
    case 1: {
      AttnGitRes r;
      r.req = "0102030405060708";
      r.op = "status";
      attnGitParseStatus(text, r);
      check(r.files.size() <= kGitListMax);
      check(r.branch.size() <= 200 && r.upstream.size() <= 300);
      check(!attnGitChunks(r, base::ByteView(id, 8)).empty());
      const AttnChgStatus st = attnParseStatus(text);
      (void)st;
      break;
    }
    case 2: {
      AttnChgRes res;
      res.req = "0102030405060708";
      for (AttnChgFile& f : attnSplitDiff(text)) {
        check(f.path.size() <= kChgPathMax && f.old.size() <= kChgPathMax);
        check(f.text.size() <= kChgTextMax);
        f.sec = "unstaged";
        res.add(std::move(f));
      }
      auto chunks = attnChgChunks(res, base::ByteView(id, 8));
      check(!chunks.empty() && chunks.size() <= kAttnChunksMax);
      break;
    }
    default:
      (void)attnUnquote(text);
      (void)attnHeaderPath(text);
      break;
  }
  return 0;
}
