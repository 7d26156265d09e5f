// Feeds arbitrary bytes to the terminal frame parser in pieces of varying size and
// runs every decoder on the input and on the payloads of the parsed frames. Checks:
// nothing crashes; the parser's result does not depend on how the stream is cut; a
// parsed frame re-encodes to exactly the bytes it came from; every payload a decoder
// accepts re-encodes to itself; chunking keeps every byte and cuts data frames only
// where allowed; audit quoting yields one line of printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/proto/proto.h"
#include "pkg/termhost/session/actor.h"

namespace {

using mossgate::base::ByteView;
using mossgate::base::Bytes;
namespace th = mossgate::termhost;

using mossgate::fuzzsupport::check;

bool knownStreamError(std::string_view w) {
  return w == th::kProtoErrMagic || w == th::kProtoErrVersion || w == th::kProtoErrType ||
         w == th::kProtoErrFlags || w == th::kProtoErrReserved || w == th::kProtoErrLength ||
         w == th::kProtoErrBacklog;
}

struct ParseOutcome {
  std::vector<th::Frame> frames;
  std::string_view error;
  std::size_t held = 0;
};

// Parses data fed in pieces whose sizes come from a small generator seeded by seed;
// piece 0 means "feed everything at once".
ParseOutcome parse(ByteView data, std::uint32_t seed, bool whole) {
  ParseOutcome out;
  th::FrameParser p;
  std::size_t off = 0;
  std::uint32_t x = seed | 1;
  while (off < data.size()) {
    std::size_t n = data.size() - off;
    if (!whole) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      n = std::min<std::size_t>(n, 1 + x % 300);
    }
    p.Feed(data.subspan(off, n));
    off += n;
    for (;;) {
      auto r = p.Next();
      if (r.hasFrame()) {
        out.frames.push_back(std::move(r.frame));
        continue;
      }
      if (r.failed()) {
        check(knownStreamError(r.error));
        check(r.error == p.error());
        check(p.Next().error == r.error);  // sticky
      }
      break;
    }
    if (!p.error().empty()) break;
  }
  out.error = p.error();
  out.held = p.held();
  return out;
}

void checkDecoders(ByteView payload) {
  if (auto v = th::DecodeOpen(payload)) {
    check(v->Shell <= th::kMaxOpenMode);
    check(th::EncodeOpen(*v) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeAttach(payload)) {
    check(th::EncodeAttach(*v) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeSize(payload)) {
    check(th::EncodeSize(*v) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeCloseNote(payload)) {
    check(static_cast<std::uint8_t>(v->Reason) <= th::kMaxCloseReason);
    check(th::closeReasonWord(v->Reason) != "?");
    check(th::EncodeCloseNote(v->Reason, v->ExitCode) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeAckReply(payload)) {
    check(th::EncodeAckReply(v->ReqSeq, v->Value) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeFlowAck(payload)) {
    check(th::EncodeFlowAck(*v) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeErrorReport(payload)) {
    check(th::EncodeErrorReport(v->ReqSeq, v->Code, v->Text) == Bytes(payload.begin(), payload.end()));
  }
  if (auto v = th::DecodeList(payload)) {
    check(th::EncodeList(*v) == Bytes(payload.begin(), payload.end()));
  }
  // The reader never reads past its bytes, whatever the sequence of reads.
  th::rd r(payload);
  std::size_t got = 0;
  while (!r.isShort() && r.remaining() > 0) {
    const std::size_t before = r.remaining();
    switch (before % 5) {
      case 0: r.u8(); break;
      case 1: r.u16(); break;
      case 2: r.u32(); break;
      case 3: got += r.str8().size(); break;
      case 4: got += r.str16().size(); break;
    }
    check(r.isShort() || r.remaining() < before);
  }
  check(got <= payload.size());
  check(th::PongPayload(payload, "").size() == payload.size());
}

void checkChunks(std::uint8_t type, ByteView payload) {
  const auto frames = th::chunkMessage(type, 9, payload);
  check(!frames.empty());
  std::size_t off = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const th::Frame& f = frames[i];
    const bool last = i + 1 == frames.size();
    check(f.Type == type && f.Session == 9 && f.Seq == 0);
    check(f.Flags == (last ? 0 : th::kFlagMore));
    check(f.Payload.size() <= th::kMaxFramePayload);
    check(last || f.Payload.size() >= th::kMaxFramePayload - 3);
    check(std::equal(f.Payload.begin(), f.Payload.end(), payload.begin() + off));
    Bytes wire;
    check(th::EncodeFrame(f, wire));
    off += f.Payload.size();
    if (!last) {
      const std::size_t full = off - f.Payload.size() + th::kMaxFramePayload;
      auto cont = [&](std::size_t k) { return (payload[k] & 0xC0) == 0x80; };
      if (type != th::kFrameData) {
        check(off == full);
      } else if (off < full) {
        // Moved back: the next chunk starts a character and everything skipped is a
        // continuation byte.
        check(!cont(off));
        for (std::size_t k = off + 1; k <= full; ++k) check(cont(k));
      } else {
        // Not moved: either the cut is on a boundary or no boundary lies within reach.
        check(!cont(off) || (cont(off - 1) && cont(off - 2) && cont(off - 3)));
      }
    }
  }
  check(off == payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const std::uint32_t seed = size >= 4 ? (data[0] | (data[1] << 8) | (data[2] << 16)) : 7;

  // The stream cut in pieces and drained after each piece.
  const ParseOutcome pieces = parse(in, seed, false);
  // The same stream at once, when it fits the parser's backlog.
  if (size <= th::kMaxParserBacklog) {
    const ParseOutcome whole = parse(in, 0, true);
    check(whole.frames == pieces.frames);
    check(whole.error == pieces.error);
    if (whole.error.empty()) check(whole.held == pieces.held);
  }

  // Parsed frames re-encode to exactly the bytes of the stream they came from.
  Bytes again;
  for (const th::Frame& f : pieces.frames) {
    const std::size_t at = again.size();
    check(th::EncodeFrame(f, again));
    auto single = th::SingleFrame(ByteView(again).subspan(at));
    check(single.has_value() && *single == f);
    check(!th::frameOpName(f).empty());
    checkDecoders(f.Payload);
    if (f.Type == th::kFramePing && f.Payload.size() <= th::kMaxPingPayload) {
      Bytes pong;
      check(th::EncodeFrame(th::kFramePing, th::kFlagPong, 0, 1,
                            th::PongPayload(f.Payload, "attn=1"), pong));
    }
  }
  check(again.size() <= size);
  check(std::equal(again.begin(), again.end(), data));
  if (pieces.error.empty()) {
    check(again.size() + pieces.held == size);
    check(th::checkHeader(in.subspan(again.size(), std::min<std::size_t>(pieces.held, 18))).empty());
  }

  // A record is a single frame exactly when the parser finds one frame and nothing else.
  auto single = th::SingleFrame(in);
  const bool oneFrame = pieces.frames.size() == 1 && pieces.error.empty() && pieces.held == 0;
  check(single.has_value() == oneFrame);
  if (single) check(*single == pieces.frames[0]);

  checkDecoders(in);

  // Chunking: the input itself, and the input placed across the first cut.
  checkChunks(th::kFrameData, in);
  checkChunks(th::kFrameList, in);
  if (size > 0 && (data[size - 1] & 7) == 1) {
    Bytes big(th::kMaxFramePayload - 8, 'a');
    big.insert(big.end(), data, data + size);
    if (big.size() <= th::kMaxFramePayload) big.resize(th::kMaxFramePayload + 1, 0x80);
    checkChunks(th::kFrameData, big);
    checkChunks(th::kFrameList, big);
  }

  // Audit quoting: one line of printable ASCII, whatever the bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = th::auditQuote(text, seed % 80);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (unsigned char c : q) check(c >= 0x20 && c < 0x7F);
  th::Actor a;
  a.Kind = std::string(th::kActorCli);
  a.Name = std::string(text);
  a.KeyID = std::string(text.substr(0, 20));
  a.Perms = {"shell"};
  const std::string fields = a.AuditFields();
  check(fields.find('\n') == std::string::npos || a.KeyID.find('\n') != std::string::npos);
  return 0;
}
