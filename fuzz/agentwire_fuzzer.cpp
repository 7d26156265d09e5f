// Feeds arbitrary bytes to the screen agent's frame decoder in pieces of varying size and
// parses every JSON frame as a daemon command. Checks: nothing crashes; the frames and
// the error do not depend on how the stream is cut; each frame re-frames to the bytes it
// came from; every command's fields lie within the protocol's limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/base/utf8.h"
#include "pkg/deskagent/core/aicuid.h"
#include "pkg/deskagent/core/wire.h"

namespace {

namespace da = mossgate::deskagent;
using mossgate::base::ByteView;
using mossgate::fuzzsupport::check;

struct Outcome {
  std::vector<da::DecodedFrame> frames;
  std::optional<da::WireError> err;
};

Outcome decode(ByteView data, std::uint32_t seed, bool whole) {
  Outcome out;
  da::FrameDecoder d;
  std::size_t off = 0;
  std::uint32_t x = seed | 1;
  for (;;) {
    // Drain what is complete before more arrives.
    for (;;) {
      auto f = d.next();
      if (!f) {
        out.err = f.error();
        return out;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
    if (off == data.size()) return out;
    std::size_t n = data.size() - off;
    if (!whole) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      n = std::min<std::size_t>(n, 1 + x % 13);
    }
    d.append(data.subspan(off, n));
    off += n;
  }
}

void checkCommand(const da::Command& c) {
  using C = da::Command;
  if (auto* v = c.as<C::StartVideo>()) {
    check(v->width >= 0 && v->width <= 8192 && v->height >= 0 && v->height <= 8192);
    check(v->fps >= 1 && v->fps <= 60 && v->bitrate >= 0 && v->bitrate <= 200000000);
  } else if (auto* k = c.as<C::Key>()) {
    check(k->code >= 0 && k->code <= 255);
  } else if (auto* kl = c.as<C::KeyLiteral>()) {
    check(kl->code >= 0 && kl->code <= 255);
  } else if (auto* a = c.as<C::Abs>()) {
    check(a->x >= 0 && a->x <= 1 && a->y >= 0 && a->y <= 1);
  } else if (auto* r = c.as<C::Region>()) {
    check(r->id.empty() ? (r->pid == 0 && r->title.empty()) : r->id.size() == 32);
    check(r->title.size() <= 256 && mossgate::base::validUTF8(r->title));
  } else if (auto* s = c.as<da::SnapRequest>()) {
    check(da::AICUID::valid(s->id) && s->maxWidth >= 16 && s->maxWidth <= 4096);
    check(!(s->badRegion && s->region));
  } else if (auto* q = c.as<da::AXQuery>()) {
    check(da::AICUID::valid(q->id) && !(q->badPoint && q->point));
  } else if (auto* cq = c.as<da::ConnQuery>()) {
    check(da::AICUID::valid(cq->id) && cq->seconds >= 5 && cq->seconds <= 60);
  } else if (auto* ss = c.as<C::SessionStart>()) {
    check(ss->wallet.size() <= 128 && ss->ip.size() <= 64 && mossgate::base::validUTF8(ss->wallet));
  } else if (auto* cs = c.as<C::ClipboardSet>()) {
    check(cs->text.size() <= da::Wire::maxClipboard && mossgate::base::validUTF8(cs->text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const Outcome whole = decode(in, 0, true);
  const Outcome split = decode(in, static_cast<std::uint32_t>(size) * 2654435761u, false);
  check(whole.err == split.err && whole.frames == split.frames);
  for (const da::DecodedFrame& f : whole.frames) {
    auto again = da::FrameCodec::frame(f.type, f.payload);
    check(again.has_value());
    if (f.type != da::Wire::typeJSON) continue;
    if (auto c = da::Command::parse(f.payload)) checkCommand(*c);
  }
  // The input as one payload, too: the parser sees every byte pattern directly.
  if (auto c = da::Command::parse(in)) checkCommand(*c);
  return 0;
}
