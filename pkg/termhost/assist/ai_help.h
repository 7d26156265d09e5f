// AI help for the owner's phone (payload 0x5a, reply 0xda): gather context (a summary
// source or diagnosis items), keep it redacted in memory under a random id, and ask the
// owner's model provider about it; drop a kept text; report the feature's status.
//
// Locking: handleAttnAi checks and refuses under the manager's lock, then releases it to
// gather (a summary on the calling task, a diagnosis and a model call on tasks of their
// own, Manager::go). The reply step takes the manager's lock only to audit and queue.
// AttnAiConfig::mu is taken after the manager's lock and never across a command, a file
// read or a model call. At most one model call runs at a time (AttnAiConfig::busy).
//
// Ownership: the configuration is shared by the runtime and the handler installed in the
// attention callouts; the manager outlives the tasks it starts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/assist/ai_gather.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

inline constexpr std::uint8_t kAiReq = 0x5a;
inline constexpr std::uint8_t kAiRes = 0xda;
inline constexpr std::size_t kAiReqMax = 8192;     // bytes of request JSON
inline constexpr std::size_t kAiKeepMax = 24576;   // bytes of a kept text (plus the mark)
inline constexpr std::size_t kAiKeepCount = 4;     // kept texts at a time
inline constexpr std::chrono::seconds kAiKeepFor{600};
inline constexpr int kAiPerMinute = 6;             // counted requests a minute
inline constexpr int kAiAsksPerHour = 20;
inline constexpr std::size_t kAiProblemMax = 2000;  // characters
inline constexpr std::size_t kAiFrameMax = 65518;   // a terminal frame's payload
inline constexpr std::string_view kAiErrFrame = "attn ai";

// A request: the JSON after 0x5a.
struct attnAiReq {
  std::int64_t v = 0;
  std::string req;
  std::string op;
  std::string rec;
  bool audit = false;
  std::vector<std::string> items;
  std::string gid;
  std::string problem;
  std::string lang;
};

// Decodes a request body leniently; an error when longer than kAiReqMax or not a request
// object with members of the right types.
std::expected<attnAiReq, std::string> decodeAttnAiReq(std::string_view body);

// The configuration the daemon installs: "ai.json" read on every use, the key ring's
// "api-key", aiassist::Ask, the diagnosis runner on the fixed search path, the log
// "host.log" of dir, and the "ai_assist" switch of "attn.json" read at most every 2 s.
// now: the switch's clock (absent: the system clock).
std::shared_ptr<AttnAiConfig> NewAttnAiConfig(const std::string& dir, std::function<base::SysTime()> now = {});

// A new gid: 16 lowercase hexadecimal digits from 8 secure random bytes.
std::string aiNewID();
// "" when a problem text is acceptable (valid UTF-8, at most 2000 characters, only tab,
// line feed and printable characters), else "bad".
std::string aiProblemOK(std::string_view text);
// The reply payload (0xda and the JSON): text cut to fit one frame ("cut"), else only
// "too_big".
std::string aiResPayload(AttnAiRes r);
// Queues the reply (manager lock held).
void postAiRes(Client& c, const AttnAiRes& r);

// Where the handler finds the manager's parts; each may answer null or empty.
struct AttnAiSources {
  std::function<AttnFeature*()> feature;
  // Recordings are on and configured (lock held).
  std::function<bool(const Manager&)> recOnLocked;
  // The recordings home (no lock needed).
  std::function<std::expected<std::string, std::string>()> recHome;
  // The session audit log's newest entries when "security" is on (lock held); empty
  // function: none may be read.
  using LogFn = std::function<std::expected<std::vector<std::string>, std::string>(std::size_t n)>;
  std::function<LogFn(const Manager&)> secLogLocked;
};

// The phone's request; always returns "". cfg may be null (no AI help configured).
std::string handleAttnAi(const std::shared_ptr<AttnAiConfig>& cfg, const AttnAiSources& src, Client& c,
                         const FrameRef& f);
// ";attnai=1" while cfg's switch is on, else "".
std::string aiCaps(const AttnAiConfig* cfg);

// Registers 0x5a and the capability item.
void installAttnAi(const std::shared_ptr<AttnAiConfig>& cfg, AttnAiSources src, AttnCallouts& co);

}  // namespace mossgate::termhost
