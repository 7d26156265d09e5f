// The content of the phone's AI help: the diagnosis items (a fixed set of read-only
// system commands with a minimal environment and short time limits, two file heads and
// the tail of the daemon's log), the cleaned text of a terminal recording for a summary,
// and the model call that answers an "ask" about a gathered text.
//
// Nothing here takes the manager's lock. diagItem runs the commands one after the other
// on the caller's thread, each for at most 5 s; ask blocks for at most 170 s. Redaction of
// what is gathered is the request handler's; ask redacts the owner's problem text itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/aiassist/ask.h"
#include "pkg/aicu/keystore.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::chrono::seconds kAiCmdLimit{5};
inline constexpr std::size_t kAiCmdMax = 4096;
inline constexpr std::size_t kAiLogTail = 8192;
inline constexpr std::int64_t kAiRecIn = 2097152;     // the last 2 MiB of a recording
inline constexpr std::size_t kAiRecLineMax = 4194304;
inline constexpr std::size_t kAiRecOut = 16384;
inline constexpr std::size_t kAiRecHead = 4096;
inline constexpr std::size_t kAiTitleMax = 80;
inline constexpr std::chrono::seconds kAiAskLimit{170};
inline constexpr std::size_t kAiAnswerMax = 49152;
inline constexpr std::size_t kAiProviderErrMax = 200;
// The search path and locale every diagnosis command gets.
inline constexpr std::string_view kAiCmdPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The diagnosis items in the order they are listed, gathered and reported.
inline constexpr std::string_view kAiDiagItems[] = {"os", "cpu_mem", "disk", "gpu", "network", "host_log"};

extern const std::string_view kAiDiagPrompt;     // 626 bytes
extern const std::string_view kAiSummaryPrompt;  // 443 bytes

// What a diagnosis command gave: its standard output and the run's error (empty: none).
struct AiRunOut {
  std::string out;
  std::string err;
};

// The reply to an AI help request (payload 0xda and this record as JSON).
struct AttnAiItem {
  std::string id;
  bool ok = false;
  base::Json toJson() const;
};
struct AttnAiRes {
  std::string req;
  std::string op;
  std::string err;
  std::string gid;
  std::string text;
  std::int64_t redacted = 0;
  bool cut = false;
  std::vector<AttnAiItem> items;
  bool on = false;
  bool key = false;
  std::string provider;
  std::string model;
  std::string host;
  std::int64_t in = 0;
  std::int64_t out = 0;
  base::Json toJson() const;
};

// The request fields the model call reads.
struct attnAiAsk {
  std::string req;
  std::string problem;
  std::string lang;
};

// A gathered text kept in memory for later questions (never written to disk).
struct aiGather {
  std::string text;  // redacted and shortened, as the phone saw it
  std::string kind;  // "summary" or "diag"
  base::SysTime at{};
};

// The feature's configuration and state: one per daemon, not copyable (it holds mu).
struct AttnAiConfig {
  using RunFn = std::function<AiRunOut(const base::ContextPtr&, const std::string& prog,
                                       const std::vector<std::string>& args)>;
  using ReadFileFn = std::function<std::expected<std::string, std::string>(const std::string& path)>;
  using AskFn = std::function<aiassist::AskResult(const base::ContextPtr&, const aicu::Settings&,
                                                  std::string_view key, const aiassist::Request&)>;

  std::function<bool()> On;
  std::shared_ptr<aicu::KeyStore> Store;  // the "anthropic" key
  std::function<std::shared_ptr<aicu::KeyStore>(std::string_view id)> StoreFor;
  std::string Dir;
  std::function<aicu::Settings()> Settings;
  AskFn Ask;
  RunFn Run;  // absent: every command is "(not available)"
  std::string LogPath;
  ReadFileFn ReadFile;  // absent: from disk
  std::string GOOS;     // "darwin" selects the Mac commands; empty: this system's
  std::function<base::SysTime()> Now;  // absent: the system clock

  // ---- State of the phone's requests (ai_help.h), guarded by mu ----
  // mu is taken after the manager's lock, never across a command, a read or a call.
  mutable std::mutex mu;
  std::map<std::string, aiGather> gathers;  // by gid, at most 4
  base::SysTime win{};                      // the one-minute window's start
  int n = 0;                                // counted requests in it
  base::SysTime hourWin{};                  // the one-hour window's start
  int asks = 0;                             // "ask" requests in it
  bool busy = false;                        // a model call runs

  base::SysTime now() const;
  // Whether one more request may run now (6 counted a minute, 20 asks an hour). Takes mu.
  bool allow(bool isAsk);
  // Keeps a gathered text (made valid, redacted, cut to its last 24576 bytes) under a new
  // gid and returns the reply for it. Takes mu.
  AttnAiRes keep(std::string_view req, std::string_view op, std::string_view gathered);

  // The item's text and whether it is usable; an unknown id gives ("", false).
  std::pair<std::string, bool> diagItem(std::string_view id) const;
  std::expected<std::string, std::string> readFile(const std::string& path) const;
  // The first n bytes of the file, or ("(" path " not readable)", false).
  std::pair<std::string, bool> readHead(const std::string& path, std::size_t n) const;
  // The key store of a provider id ("" and "anthropic": Store).
  std::shared_ptr<aicu::KeyStore> keys(std::string_view id) const;
  // The complete reply of an "ask" about a gathered text of the given kind.
  AttnAiRes ask(std::string_view gathered, std::string_view kind, const attnAiAsk& r) const;

  // One command part: (text, ok).
  std::pair<std::string, bool> command(const std::string& prog, const std::vector<std::string>& args) const;
  std::pair<std::string, bool> hostLog() const;
  bool mac() const;
};

// The runner the daemon installs: the program looked up on kAiCmdPath (never the daemon's
// own search path), environment exactly PATH and LC_ALL=C, standard output only, in a
// process group of its own that the context's end kills.
AiRunOut aiRunCommand(const base::ContextPtr& ctx, const std::string& prog, const std::vector<std::string>& args);

// The cleaned tail of one recording of folder and its header's title; errors are
// recOpen's or the failure to read or position the file.
struct AiRecText {
  std::string text;
  std::string title;
};
std::expected<AiRecText, std::string> aiRecordingText(const std::string& folder, std::string_view name);

// Terminal output as a reader sees it: escape sequences removed, carriage-return
// overwrites resolved, control characters dropped, at most one empty line in a row.
std::string AiCastText(std::string_view raw);

// The language an answer is asked in ("English" for anything not in the table).
std::string_view aiLangName(std::string_view code);
// The user text of the model request.
std::string aiUserText(std::string_view gathered, std::string_view kind, std::string_view problem,
                       std::string_view lang);

// s cut to at most n bytes, at the largest of n, n-1, n-2, n-3 that starts a character
// (n when none does); s itself when not longer.
std::string aiCutAt(std::string_view s, std::size_t n);

}  // namespace mossgate::termhost
