#include "pkg/termhost/proto/proto.h"

#include <algorithm>
#include <cstring>

namespace mossgate::termhost {
namespace {

void appendText(base::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

constexpr std::uint8_t kAllowedFlags[kMaxFrameType + 1] = {
    0,                     // 0: not a type
    0,                     // open
    0,                     // attach
    kFlagMore | kFlagGap,  // data
    0,                     // resize
    kFlagDetach,           // close
    kFlagMore,             // list
    kFlagValue,            // ack
    0,                     // error
    kFlagPong,             // ping
    0,                     // file
    0,                     // exec
    0,                     // attention
};

inline bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

Frame frameFromHeader(const std::uint8_t* p, std::size_t len) {
  Frame f;
  f.Type = p[3];
  f.Flags = p[4];
  f.Session = base::getLE32(p + 6);
  f.Seq = base::getLE32(p + 10);
  f.Payload.assign(p + kFrameHeaderSize, p + kFrameHeaderSize + len);
  return f;
}

}  // namespace

std::uint8_t allowedFlags(std::uint8_t type) {
  return type <= kMaxFrameType ? kAllowedFlags[type] : 0;
}

std::string_view closeReasonWord(std::uint8_t reason) {
  switch (reason) {
    case 0: return "exited";
    case 1: return "killed";
    case 2: return "taken_over";
    case 3: return "idle";
    case 4: return "detached";
    case 5: return "host_stopping";
    default: return "?";
  }
}

base::Bytes PongPayload(base::ByteView ping, std::string_view caps) {
  if (!caps.empty() && base::asText(ping) == kCapsPing) {
    base::Bytes out;
    out.reserve(kCapsPongPrefix.size() + caps.size());
    appendText(out, kCapsPongPrefix);
    appendText(out, caps);
    return out;
  }
  return base::Bytes(ping.begin(), ping.end());
}

// ---- Frames -----------------------------------------------------------------------

bool EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                 std::uint32_t seq, base::ByteView payload, base::Bytes& out) {
  if (type == 0 || type > kMaxFrameType) return false;
  if (payload.size() > kMaxFramePayload) return false;
  if ((flags & ~kAllowedFlags[type]) != 0) return false;
  const std::size_t at = out.size();
  out.resize(at + kFrameHeaderSize + payload.size());
  std::uint8_t* p = out.data() + at;
  p[0] = kFrameMagic1;
  p[1] = kFrameMagic2;
  p[2] = kFrameVersion;
  p[3] = type;
  p[4] = flags;
  p[5] = 0;
  base::putLE32(p + 6, session);
  base::putLE32(p + 10, seq);
  base::putLE32(p + 14, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + kFrameHeaderSize, payload.data(), payload.size());
  return true;
}

std::string_view checkHeader(base::ByteView head) {
  const std::size_t n = head.size();
  const std::uint8_t* p = head.data();
  if (n > 0 && p[0] != kFrameMagic1) return kProtoErrMagic;
  if (n > 1 && p[1] != kFrameMagic2) return kProtoErrMagic;
  if (n > 2 && p[2] != kFrameVersion) return kProtoErrVersion;
  if (n > 3 && (p[3] == 0 || p[3] > kMaxFrameType)) return kProtoErrType;
  if (n > 4 && (p[4] & ~kAllowedFlags[p[3]]) != 0) return kProtoErrFlags;
  if (n > 5 && p[5] != 0) return kProtoErrReserved;
  if (n >= kFrameHeaderSize && base::getLE32(p + 14) > kMaxFramePayload) return kProtoErrLength;
  return {};
}

std::optional<Frame> SingleFrame(base::ByteView record) {
  if (record.size() < kFrameHeaderSize || record.size() > kMaxFrameSize) return std::nullopt;
  if (!checkHeader(record).empty()) return std::nullopt;
  const std::uint32_t len = base::getLE32(record.data() + 14);
  if (record.size() != kFrameHeaderSize + len) return std::nullopt;
  return frameFromHeader(record.data(), len);
}

std::vector<Frame> chunkMessage(std::uint8_t type, std::uint32_t session,
                                base::ByteView payload) {
  std::vector<Frame> frames;
  frames.reserve(payload.size() / kMaxFramePayload + 1);
  std::size_t off = 0;
  do {
    std::size_t cut = payload.size();
    if (cut - off > kMaxFramePayload) {
      cut = off + kMaxFramePayload;
      if (type == kFrameData) {
        // Start the next chunk on a character boundary when one lies within the
        // byte at the cut and the three before it.
        for (std::size_t back = 0; back < 4; ++back) {
          if (!isContinuation(payload[cut - back])) {
            cut -= back;
            break;
          }
        }
      }
    }
    Frame f;
    f.Type = type;
    f.Flags = kFlagMore;
    f.Session = session;
    f.Payload.assign(payload.begin() + off, payload.begin() + cut);
    frames.push_back(std::move(f));
    off = cut;
  } while (off < payload.size());
  frames.back().Flags = 0;
  return frames;
}

// ---- Parser -----------------------------------------------------------------------

void FrameParser::Feed(base::ByteView bytes) {
  if (!error_.empty() || bytes.empty()) return;
  if (bytes.size() > kMaxParserBacklog - held()) {
    error_ = kProtoErrBacklog;
    return;
  }
  // Frames are consumed by moving start_; the consumed prefix is dropped here, only
  // when the buffer would have to grow anyway or the prefix has become large, so many
  // small frames from one Feed cost no repeated moves.
  if (start_ > 0) {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (buf_.size() + bytes.size() > buf_.capacity() || start_ >= kMaxParserBacklog) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

ParseResult FrameParser::fail(std::string_view word) {
  error_ = word;
  ParseResult r;
  r.kind = ParseResult::Kind::kError;
  r.error = word;
  return r;
}

ParseResult FrameParser::Next() {
  if (!error_.empty()) return fail(error_);
  const std::size_t n = held();
  if (n == 0) return {};
  const std::uint8_t* p = buf_.data() + start_;
  if (auto word = checkHeader({p, std::min(n, kFrameHeaderSize)}); !word.empty()) {
    return fail(word);
  }
  if (n < kFrameHeaderSize) return {};
  const std::uint32_t len = base::getLE32(p + 14);
  if (n < kFrameHeaderSize + len) return {};
  ParseResult r;
  r.kind = ParseResult::Kind::kFrame;
  r.frame = frameFromHeader(p, len);
  start_ += kFrameHeaderSize + len;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return r;
}

// ---- Reader -----------------------------------------------------------------------


// ---- Payloads ---------------------------------------------------------------------

std::optional<OpenReq> DecodeOpen(base::ByteView payload) {
  rd r(payload);
  OpenReq req;
  req.Cols = r.u16();
  req.Rows = r.u16();
  req.Shell = r.u8();
  req.Name = r.str8();
  if (!r.done() || req.Shell > kMaxOpenMode) return std::nullopt;
  return req;
}

base::Bytes EncodeOpen(const OpenReq& req) {
  if (req.Name.size() > 255) return {};
  base::Bytes out;
  out.reserve(6 + req.Name.size());
  base::appendLE16(out, req.Cols);
  base::appendLE16(out, req.Rows);
  out.push_back(req.Shell);
  out.push_back(static_cast<std::uint8_t>(req.Name.size()));
  appendText(out, req.Name);
  return out;
}

std::optional<std::string> DecodeAttach(base::ByteView payload) {
  rd r(payload);
  std::string name = r.str8();
  if (!r.done()) return std::nullopt;
  return name;
}

base::Bytes EncodeAttach(std::string_view name) {
  if (name.size() > 255) return {};
  base::Bytes out;
  out.reserve(1 + name.size());
  out.push_back(static_cast<std::uint8_t>(name.size()));
  appendText(out, name);
  return out;
}

std::optional<TermSize> DecodeSize(base::ByteView payload) {
  rd r(payload);
  TermSize s;
  s.Cols = r.u16();
  s.Rows = r.u16();
  if (!r.done()) return std::nullopt;
  return s;
}

base::Bytes EncodeSize(TermSize size) {
  base::Bytes out;
  out.reserve(4);
  base::appendLE16(out, size.Cols);
  base::appendLE16(out, size.Rows);
  return out;
}

std::optional<CloseNote> DecodeCloseNote(base::ByteView payload) {
  rd r(payload);
  const std::uint8_t reason = r.u8();
  const std::uint32_t code = r.u32();
  if (!r.done() || reason > kMaxCloseReason) return std::nullopt;
  return CloseNote{static_cast<CloseReason>(reason), code};
}

base::Bytes EncodeCloseNote(CloseReason reason, std::uint32_t exitCode) {
  base::Bytes out;
  out.reserve(5);
  out.push_back(static_cast<std::uint8_t>(reason));
  base::appendLE32(out, exitCode);
  return out;
}

std::optional<AckReply> DecodeAckReply(base::ByteView payload) {
  rd r(payload);
  AckReply a;
  a.ReqSeq = r.u32();
  a.Value = r.u32();
  if (!r.done()) return std::nullopt;
  return a;
}

base::Bytes EncodeAckReply(std::uint32_t reqSeq, std::uint32_t value) {
  base::Bytes out;
  out.reserve(8);
  base::appendLE32(out, reqSeq);
  base::appendLE32(out, value);
  return out;
}

std::optional<std::uint64_t> DecodeFlowAck(base::ByteView payload) {
  rd r(payload);
  const std::uint64_t count = r.u64();
  if (!r.done()) return std::nullopt;
  return count;
}

base::Bytes EncodeFlowAck(std::uint64_t count) {
  base::Bytes out;
  out.reserve(8);
  base::appendLE64(out, count);
  return out;
}

base::Bytes EncodeErrorReport(std::uint32_t reqSeq, std::uint16_t code, std::string_view text) {
  text = text.substr(0, kMaxErrorText);
  base::Bytes out;
  out.reserve(6 + text.size());
  base::appendLE32(out, reqSeq);
  base::appendLE16(out, code);
  appendText(out, text);
  return out;
}

std::optional<ErrorReport> DecodeErrorReport(base::ByteView payload) {
  rd r(payload);
  ErrorReport e;
  e.ReqSeq = r.u32();
  e.Code = r.u16();
  auto text = r.rest();
  if (!r.done() || text.size() > kMaxErrorText) return std::nullopt;
  e.Text = base::toText(text);
  return e;
}

base::Bytes EncodeList(std::span<const ListEntry> entries) {
  const std::size_t count = std::min<std::size_t>(entries.size(), 0xFFFF);
  base::Bytes out;
  out.reserve(2 + count * (1 + 32 + 30));
  base::appendLE16(out, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const ListEntry& e = entries[i];
    const std::string_view name = std::string_view(e.Name).substr(0, 255);
    base::appendLE32(out, e.ID);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    appendText(out, name);
    out.push_back(e.Exited ? 1 : 0);
    out.push_back(e.Attached ? 1 : 0);
    base::appendLE16(out, e.Cols);
    base::appendLE16(out, e.Rows);
    base::appendLE64(out, e.CreatedMs);
    base::appendLE64(out, e.BytesOut);
  }
  return out;
}

std::optional<std::vector<ListEntry>> DecodeList(base::ByteView payload) {
  rd r(payload);
  const std::size_t count = r.u16();
  std::vector<ListEntry> entries;
  // Each entry takes at least 27 bytes; never reserve more than the payload can hold.
  entries.reserve(std::min(count, payload.size() / 27));
  for (std::size_t i = 0; i < count && !r.isShort(); ++i) {
    ListEntry e;
    e.ID = r.u32();
    e.Name = r.str8();
    const std::uint8_t exited = r.u8();
    const std::uint8_t attached = r.u8();
    if (exited > 1 || attached > 1) return std::nullopt;
    e.Exited = exited == 1;
    e.Attached = attached == 1;
    e.Cols = r.u16();
    e.Rows = r.u16();
    e.CreatedMs = r.u64();
    e.BytesOut = r.u64();
    entries.push_back(std::move(e));
  }
  if (!r.done()) return std::nullopt;
  return entries;
}

}  // namespace mossgate::termhost
