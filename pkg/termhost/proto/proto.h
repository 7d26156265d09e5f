// Folder proto/: the terminal frame protocol, the scrollback ring and the audit words.
// The lowest layer: uses only pkg/base.
//
// Terminal frame protocol: the framing every controller exchange travels in, its
// payload layouts, and the pure encoders and decoders shared by the session manager,
// its clients and the connectivity layer.
//
// A frame is an 18-byte little-endian header ("MT", version 1, type, flags, reserved 0,
// session u32, seq u32, length u32) followed by at most 65518 payload bytes, so that a
// whole frame never exceeds 65536 bytes and fits one end-to-end record.
//
// Everything here is a pure function of its arguments except FrameParser, which holds
// the bytes of one stream. Nothing throws on outside input: encoders refuse by
// returning false or an empty result (nothing is written half), decoders return
// std::nullopt for a short or overlong payload, and the parser reports a protocol error
// word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/byteorder.h"
#include "pkg/base/bytes.h"

namespace mossgate::termhost {

// ---- Sizes and limits -------------------------------------------------------------

inline constexpr std::uint8_t kFrameMagic1 = 0x4D;  // 'M'
inline constexpr std::uint8_t kFrameMagic2 = 0x54;  // 'T'
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 18;
inline constexpr std::size_t kMaxFramePayload = 65518;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;  // 65536
// The most unconsumed bytes a FrameParser holds.
inline constexpr std::size_t kMaxParserBacklog = 262144;
// The largest ping payload.
inline constexpr std::size_t kMaxPingPayload = 64;
// Error report texts are cut to this many bytes.
inline constexpr std::size_t kMaxErrorText = 200;

// ---- Frame types ------------------------------------------------------------------

inline constexpr std::uint8_t kFrameOpen = 1;     // C->H open request
inline constexpr std::uint8_t kFrameAttach = 2;   // C->H attach request
inline constexpr std::uint8_t kFrameData = 3;     // both: raw terminal bytes
inline constexpr std::uint8_t kFrameResize = 4;   // C->H size request
inline constexpr std::uint8_t kFrameClose = 5;    // C->H close request, H->C close note
inline constexpr std::uint8_t kFrameList = 6;     // C->H list request, H->C list reply
inline constexpr std::uint8_t kFrameAck = 7;      // flow ack (kFlagValue) or ack reply
inline constexpr std::uint8_t kFrameError = 8;    // H->C error report
inline constexpr std::uint8_t kFramePing = 9;     // C->H ping, H->C pong (kFlagPong)
inline constexpr std::uint8_t kFrameFile = 10;    // file transfer envelope
inline constexpr std::uint8_t kFrameExec = 11;    // exec channel envelope
inline constexpr std::uint8_t kFrameAttn = 12;    // attention protocol envelope
inline constexpr std::uint8_t kMaxFrameType = 12;

// ---- Flags ------------------------------------------------------------------------

inline constexpr std::uint8_t kFlagMore = 0x01;    // data, list: payload continues
inline constexpr std::uint8_t kFlagDetach = 0x02;  // close: detach instead of ending
inline constexpr std::uint8_t kFlagValue = 0x04;   // ack: payload is a u64 flow count
inline constexpr std::uint8_t kFlagPong = 0x08;    // ping: this frame answers a ping
inline constexpr std::uint8_t kFlagGap = 0x10;     // data: scrollback output was lost

// The flag bits a frame of this type may carry (0 for unknown types).
std::uint8_t allowedFlags(std::uint8_t type);

// ---- Error codes of error reports (type 8) ----------------------------------------

inline constexpr std::uint16_t kErrPayload = 1;      // malformed request payload
inline constexpr std::uint16_t kErrName = 2;         // bad session name
inline constexpr std::uint16_t kErrExists = 3;       // a session of that name exists
inline constexpr std::uint16_t kErrNotFound = 4;     // no such session (or share gone)
inline constexpr std::uint16_t kErrMaxSessions = 5;  // session limit reached
inline constexpr std::uint16_t kErrNotAttached = 6;  // frame names a session not attached
inline constexpr std::uint16_t kErrSpawn = 7;        // the shell failed to start
inline constexpr std::uint16_t kErrProtocol = 8;     // protocol violation; connection closes
inline constexpr std::uint16_t kErrSize = 10;        // terminal size out of range
inline constexpr std::uint16_t kErrRefused = 11;     // refused by rights, policy or state

// ---- Protocol error words ---------------------------------------------------------
// Sent with kErrProtocol and written to the "protocol_error" audit line. The parser
// yields these string_views, so they can be compared by value.

inline constexpr std::string_view kProtoErrMagic = "magic";
inline constexpr std::string_view kProtoErrVersion = "version";
inline constexpr std::string_view kProtoErrType = "type";
inline constexpr std::string_view kProtoErrFlags = "flags";
inline constexpr std::string_view kProtoErrReserved = "reserved";
inline constexpr std::string_view kProtoErrLength = "length";
inline constexpr std::string_view kProtoErrBacklog = "backlog";
inline constexpr std::string_view kProtoErrSeq = "seq";
inline constexpr std::string_view kProtoErrList = "list";
inline constexpr std::string_view kProtoErrPing = "ping";
inline constexpr std::string_view kProtoErrInputWindow = "input window";
inline constexpr std::string_view kProtoErrAck = "ack";
inline constexpr std::string_view kProtoErrAckPayload = "ack payload";
inline constexpr std::string_view kProtoErrOutputWindow = "output window";

// ---- Close-note reasons -----------------------------------------------------------
// The same numbers are a session's end reason.

enum class CloseReason : std::uint8_t {
  kExited = 0,        // the shell ended by itself
  kKilled = 1,        // ended on request, by a rights or policy step, or a run's end
  kTakenOver = 2,     // another client attached to the session
  kIdle = 3,          // ended by the idle limit
  kDetached = 4,      // defined for detaching; no close note is sent on a detach
  kHostStopping = 5,  // the host is stopping or handing its shells over
};
inline constexpr std::uint8_t kMaxCloseReason = 5;

// "exited", "killed", "taken_over", "idle", "detached", "host_stopping"; "?" for any
// other value.
std::string_view closeReasonWord(std::uint8_t reason);
inline std::string_view closeReasonWord(CloseReason reason) {
  return closeReasonWord(static_cast<std::uint8_t>(reason));
}

// ---- Capability exchange ----------------------------------------------------------

// A ping with exactly this payload asks for the host's capabilities.
inline constexpr std::string_view kCapsPing = "mossgate-caps:v1";
// The pong to it starts with this prefix, followed by the capability text.
inline constexpr std::string_view kCapsPongPrefix = "mossgate-caps:v1;";

// The payload of the pong that answers a ping: the capability reply when the ping is
// the capability request and caps is not empty, otherwise the ping's own bytes.
base::Bytes PongPayload(base::ByteView ping, std::string_view caps);

// ---- Frames -----------------------------------------------------------------------

// One frame in memory; the payload is owned.
struct Frame {
  std::uint8_t Type = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Session = 0;
  std::uint32_t Seq = 0;
  base::Bytes Payload;

  bool operator==(const Frame&) const = default;
};

// Appends one encoded frame to out and returns true; returns false and leaves out
// unchanged when the type is 0 or above 12, the payload exceeds 65518 bytes, or a
// flag lies outside the type's allowed set.
bool EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                 std::uint32_t seq, base::ByteView payload, base::Bytes& out);
inline bool EncodeFrame(const Frame& f, base::Bytes& out) {
  return EncodeFrame(f.Type, f.Flags, f.Session, f.Seq, f.Payload, out);
}

// The frame of a record that holds exactly one complete, valid frame and nothing else
// (at most 65536 bytes); std::nullopt otherwise.
std::optional<Frame> SingleFrame(base::ByteView record);

// The frames that carry payload, each at most 65518 bytes, in order; all but the last
// carry kFlagMore, all carry seq 0 (the writer numbers them). For kFrameData a cut
// never splits a UTF-8 sequence when it can be avoided within three bytes. An empty
// payload gives one empty frame. Meant for kFrameData and kFrameList, the types that
// allow kFlagMore; for other types only payloads that fit one frame give encodable
// frames.
std::vector<Frame> chunkMessage(std::uint8_t type, std::uint32_t session,
                                base::ByteView payload);

// ---- Incremental parser -----------------------------------------------------------

// The outcome of FrameParser::Next: a frame, a request for more bytes, or an error.
struct ParseResult {
  enum class Kind : std::uint8_t { kFrame, kNeedMore, kError };

  Kind kind = Kind::kNeedMore;
  Frame frame;             // set when kind is kFrame
  std::string_view error;  // one of the kProtoErr* words when kind is kError

  bool hasFrame() const { return kind == Kind::kFrame; }
  bool needMore() const { return kind == Kind::kNeedMore; }
  bool failed() const { return kind == Kind::kError; }
};

// Splits one byte stream into frames. Each header byte is checked as soon as it
// arrives, so a bad stream is refused before its header is complete; at most 262144
// unconsumed bytes are held. An error is final: every later Next returns it again and
// Feed ignores further bytes. Not thread-safe; one parser per stream.
class FrameParser {
 public:
  FrameParser() = default;

  // Appends bytes. When the unconsumed bytes would exceed 262144, nothing is appended
  // and the parser's error becomes "backlog".
  void Feed(base::ByteView bytes);

  // The next complete frame (its bytes consumed), kNeedMore, or the error word.
  ParseResult Next();

  // The sticky error word, empty while the stream is sound.
  std::string_view error() const { return error_; }
  // Bytes received and not yet consumed by a returned frame.
  std::size_t held() const { return buf_.size() - start_; }

 private:
  ParseResult fail(std::string_view word);

  base::Bytes buf_;
  std::size_t start_ = 0;  // consumed prefix of buf_, dropped lazily
  std::string_view error_;
};

// The first protocol error in the leading header bytes of a stream (any number of
// them, checked in order), or an empty view when those present are sound. Checks
// magic, version, type, flags and reserved; with the full header also the length.
std::string_view checkHeader(base::ByteView head);

// ---- Payload reader ---------------------------------------------------------------

// A reader over one payload (little-endian, with a sticky short flag): a decoder
// succeeds when done() holds at its end.
using rd = base::ByteReader;

// ---- Payloads ---------------------------------------------------------------------

// Open request (type 1): cols u16, rows u16, mode u8 (0 to 2), name str8.
struct OpenReq {
  std::string Name;
  std::uint8_t Shell = 0;  // the mode byte
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;

  bool operator==(const OpenReq&) const = default;
};
inline constexpr std::uint8_t kMaxOpenMode = 2;
std::optional<OpenReq> DecodeOpen(base::ByteView payload);
// Empty when the name does not fit a str8.
base::Bytes EncodeOpen(const OpenReq& req);

// Attach request (type 2): name str8.
std::optional<std::string> DecodeAttach(base::ByteView payload);
base::Bytes EncodeAttach(std::string_view name);

// Size request (type 4): cols u16, rows u16.
struct TermSize {
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;

  bool operator==(const TermSize&) const = default;
};
std::optional<TermSize> DecodeSize(base::ByteView payload);
base::Bytes EncodeSize(TermSize size);

// Close note (type 5, H->C): reason u8 (at most 5), exit code u32.
struct CloseNote {
  CloseReason Reason = CloseReason::kExited;
  std::uint32_t ExitCode = 0;

  bool operator==(const CloseNote&) const = default;
};
std::optional<CloseNote> DecodeCloseNote(base::ByteView payload);
base::Bytes EncodeCloseNote(CloseReason reason, std::uint32_t exitCode);

// Ack reply (type 7 without flags, H->C): the request's seq u32, value u32 (1 when an
// open created the session, else 0).
struct AckReply {
  std::uint32_t ReqSeq = 0;
  std::uint32_t Value = 0;

  bool operator==(const AckReply&) const = default;
};
std::optional<AckReply> DecodeAckReply(base::ByteView payload);
base::Bytes EncodeAckReply(std::uint32_t reqSeq, std::uint32_t value);

// Flow ack (type 7 with kFlagValue): a u64 count.
std::optional<std::uint64_t> DecodeFlowAck(base::ByteView payload);
base::Bytes EncodeFlowAck(std::uint64_t count);

// Error report (type 8): request seq u32, code u16, text (at most 200 bytes; a longer
// text is cut to its first 200 bytes when encoding).
struct ErrorReport {
  std::uint32_t ReqSeq = 0;
  std::uint16_t Code = 0;
  std::string Text;

  bool operator==(const ErrorReport&) const = default;
};
base::Bytes EncodeErrorReport(std::uint32_t reqSeq, std::uint16_t code, std::string_view text);
// Refuses a payload shorter than 6 bytes or a text above 200 bytes.
std::optional<ErrorReport> DecodeErrorReport(base::ByteView payload);

// List reply (type 6, H->C): count u16, then per session id u32, name str8, exited u8,
// attached u8, cols u16, rows u16, created u64 (Unix ms), bytes out u64.
struct ListEntry {
  std::uint32_t ID = 0;
  std::string Name;
  bool Exited = false;
  bool Attached = false;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::uint64_t CreatedMs = 0;
  std::uint64_t BytesOut = 0;

  bool operator==(const ListEntry&) const = default;
};
// The list payload for the entries in the order given. Session names are at most 32
// bytes; a name that would not fit its one-byte length is cut to 255 bytes so that
// the payload stays well formed. At most 65535 entries are written.
base::Bytes EncodeList(std::span<const ListEntry> entries);
// The entries of a joined list payload; refuses flag bytes other than 0 and 1.
std::optional<std::vector<ListEntry>> DecodeList(base::ByteView payload);

}  // namespace mossgate::termhost
