// The request protocol of an open file channel: every message the page sends on
// "mg-file" comes to onMessage, which decodes requests (list, get, put, put_end,
// cancel), runs them and replies with JSON objects in sorted key order, always with the
// request's "id" and, on a refusal, "err" with one word. Binary messages are a put's
// data. Malformed text ends the channel with "bad_message", stray data with
// "unexpected_data", a reply that cannot be sent with "send_failed".
//
// onMessage runs on the WebRTC stack's dispatcher (one message at a time per channel);
// the transfers' own tasks reply from theirs. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"

namespace mossgate::p2pfile {

class p2pChan;

// Request text at most.
inline constexpr std::size_t kMaxRequest = 8192;
// Replies above this are replaced by {"err": "too_large"}.
inline constexpr std::size_t kMaxReply = 65536;
// A list scans at most this many entries; a page carries at most this much entry JSON.
inline constexpr std::size_t kMaxList = 2000;
inline constexpr std::size_t kMaxPage = 49152;

// End reasons of this protocol.
inline constexpr std::string_view kEndBadMessage = "bad_message";
inline constexpr std::string_view kEndUnexpectedData = "unexpected_data";
inline constexpr std::string_view kEndSendFailed = "send_failed";

struct p2pReq {
  std::string op;
  std::int64_t id = 0;
  std::string dir;
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool replace = false;
  std::int64_t cursor = 0;
};

// One request of at most 8,192 bytes: a JSON object whose known members have their
// types (integers that fit 64 bits); nullopt otherwise.
std::optional<p2pReq> decodeReq(std::string_view text);

// The request handler of a file channel (its environment's Requests).
void onMessage(p2pChan& ch, base::Bytes data, bool binary);

// Sends obj (which holds "id") as a reply; see the header comment.
void reply(p2pChan& ch, const base::Json& obj);
void replyErr(p2pChan& ch, std::int64_t id, std::string_view word);

// One page of a folder's listing: {"dir", "entries", "more", "next"?} (entries in
// "n", "d", "s", "m", "bad"? order), or "no_dir" / "denied". Temporary files of puts
// older than an hour are removed on the way.
std::expected<base::Json, std::string_view> p2pList(std::string_view dir, std::int64_t cursor,
                                                     const std::string& defDir);

// Cancels the put or get with this id, if any; always replies "cancelled".
void cancel(p2pChan& ch, std::int64_t id);

}  // namespace mossgate::p2pfile
