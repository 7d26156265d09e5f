// The baseline keeper's wire format: one request line from the client, one reply line
// from the keeper, each a compact JSON object and a line feed.
//
// Pure functions; reading is lenient (exact key, then any letter case; unknown keys
// ignored) and never throws. An error is the decoder's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/attnbase/baseline.h"

namespace mossgate::attnbase {

// The longest request or reply line, without its line feed.
inline constexpr std::size_t kMaxLine = 65536;

struct Request {
  std::int64_t V = 0;                  // "v", must be 1
  std::string Op;                      // "op": "get" or "set"
  std::optional<AttnSecSettings> Base; // "base", left out when absent
  std::string Sig;                     // "sig", left out when empty
  std::int64_t Ts = 0;                 // "ts", left out when 0
};

struct Reply {
  bool OK = false;                       // "ok"
  std::string Err;                       // "err", left out when empty
  std::optional<AttnSecSettings> Base;   // "base", always present, null when absent
  std::string Nonce;                     // "nonce", left out when empty
  std::string User;                      // "user", left out when empty
  std::optional<AttnSecSettings> Stored; // "stored", left out when absent
};

// Compact JSON without the line feed.
std::string encodeRequest(const Request& r);
std::string encodeReply(const Reply& r);
std::expected<Request, std::string> parseRequest(std::string_view line);
std::expected<Reply, std::string> parseReply(std::string_view line);

}  // namespace mossgate::attnbase
