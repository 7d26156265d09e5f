// Reads arbitrary bytes as the exec channel's start record and window message: the
// decoders never crash, and every accepted start record keeps its rules (counts, names,
// no zero bytes, sizes, shapes) and encodes back to exactly the input bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/exec/channel.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool noZero(const std::string& s) { return s.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mossgate::base::ByteView in(data, size);
  if (auto s = DecodeExecStart(in)) {
    check(s->Env.size() <= kExecMaxEnv && s->Args.size() <= kExecMaxArgs);
    check(s->Shell <= 4);
    check(noZero(s->Cwd) && noZero(s->Note));
    for (const auto& p : s->Env) check(!p.Name.empty() && noZero(p.Name) && noZero(p.Value));
    for (const auto& a : s->Args) check(noZero(a));
    if (s->Argv()) {
      check(!s->Args.empty() && !s->Args[0].empty());
    } else {
      check(s->Args.size() == 1);
    }
    if (s->PTY()) check(s->Cols >= 1 && s->Cols <= 1000 && s->Rows >= 1 && s->Rows <= 500);
    check(s->grant.empty() && s->grantRunner.empty());
    auto enc = EncodeExecStart(*s);
    check(enc.size() == size && std::equal(enc.begin(), enc.end(), data));
    (void)execCommandLine(*s);
  }
  auto w = DecodeExecWindow(in);
  check(w.has_value() == (size == 9 && data[0] < 3));
  if (w) {
    auto enc = EncodeExecWindow(w->Stream, w->Count);
    check(std::equal(enc.begin() + 1, enc.end(), data, data + size));
  }
  return 0;
}
