// The security sub-commands of "attn": "security", "audit", "exec-approval",
// "exec-allow", "cli-inbox", "cli-gui", "mcp-mode" and "code-term-ro". They read and
// change the security keys of "attn.json" and the alert file in the state directory and
// never talk to the running daemon, whose settings reader picks a change up within
// seconds (and whose baseline may cap a loosening made here).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/exec/allow.h"
#include "pkg/termhost/exec/sec_alerts.h"
#include "pkg/termhost/exec/session_audit.h"

namespace mossgate::cmd {

namespace {

namespace th = termhost;

constexpr std::string_view kSecUsage =
    "usage: mossgate-host attn security on|off|status|ack | audit [N] [--json] |\n"
    "       exec-approval on|off|status | exec-allow add <pattern> | exec-allow remove <pattern> | exec-allow list |\n"
    "       cli-inbox on|off|status | cli-gui on|off|status | mcp-mode strict|normal|trust|status | code-term-ro "
    "on|off|status   [--dir D]\n";
constexpr std::size_t kAllowMax = 64;
constexpr int kAuditDefault = 50, kAuditMax = 10000;
constexpr std::string_view kApplied = " (the daemon applies it within seconds)";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }
void line(std::FILE* f, std::string_view s) {
  put(f, s);
  put(f, "\n");
}
int usage(const Stdio& io) {
  put(io.err, kSecUsage);
  return 2;
}
std::string onOff(bool b) { return b ? "on" : "off"; }

std::string normalMode(std::string_view m) {
  if (m.empty()) return "normal";
  if (m == "trust" || m == "normal") return std::string(m);
  return "strict";
}

// The local time of Unix milliseconds as "2025-03-07 09:05:01".
std::string localTime(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A switch: its field, the status text, the confirmation text and its tail.
struct switchText {
  bool th::AttnSettings::*field;
  std::string_view status;
  std::string_view set;
  std::string_view tail;
};

// Sets one member of "attn.json" (read, changed and written under its lock), then says
// the lines.
template <class Edit>
int writeAndSay(const std::string& dir, th::AttnSettings& s, Edit&& edit, const Stdio& io,
                const std::vector<std::string>& lines) {
  if (auto w = attnChange(dir, s, std::forward<Edit>(edit)); !w) return fail(io.err, w.error());
  for (const auto& l : lines) line(io.out, l);
  return 0;
}

int secSwitch(const std::string& dir, const std::string& sub, th::AttnSettings s, const std::vector<std::string>& words,
              const Stdio& io) {
  static const std::map<std::string, switchText, std::less<>> table = {
      {"security",
       {&th::AttnSettings::Security, "session audit log and security alerts: ",
        "session audit log and security alerts: ", kApplied}},
      {"exec-approval", {&th::AttnSettings::ExecApproval, "approval for command-line / MCP exec: ", "", ""}},
      {"cli-inbox",
       {&th::AttnSettings::CliInbox, "command-line / MCP keys may read the attention inbox (metadata only): ",
        "command-line / MCP keys may read the attention inbox (metadata only): ", kApplied}},
      {"cli-gui",
       {&th::AttnSettings::CliGui,
        "command-line / MCP keys may ask to use the mouse and keyboard (you approve every task): ",
        "command-line / MCP keys may ask to use the mouse and keyboard: ",
        " (the daemon applies it within seconds; the AI switch must be on too: mossgate-host ai on)"}},
      {"code-term-ro",
       {&th::AttnSettings::CodeTermRO, "terminals opened with this computer's ID + code are watch-only: ",
        "terminals opened with this computer's ID + code are watch-only: ",
        " (the daemon applies it within seconds; a typing code terminal then ends)"}},
  };
  const switchText& t = table.find(sub)->second;
  if (words.size() != 1) return usage(io);
  const std::string& w = words[0];
  if (w == "status") {
    line(io.out, std::string(t.status) + onOff(s.*t.field));
    if (sub == "security" && s.ModeOf() == th::kAttnModeOff)
      line(io.out, "(attention is turned off on this PC: nothing is written until `mossgate-host attn auto`)");
    if (sub == "exec-approval") {
      if (!s.ExecAllow.empty())
        line(io.out, "allowlist: " + std::to_string(s.ExecAllow.size()) +
                         " pattern(s) (mossgate-host attn exec-allow list)");
      else
        line(io.out, "allowlist: empty (every command waits for you)");
    }
    return 0;
  }
  if (w != "on" && w != "off") return usage(io);
  const bool on = w == "on";
  auto set = [field = t.field, on](th::AttnSettings& now) { now.*field = on; };
  if (sub == "exec-approval") {
    if (on)
      return writeAndSay(dir, s, set, io,
                         {"approval for command-line / MCP exec: on (the running host applies it within a second: the "
                          "shells and running execs of command-line keys end, with their process trees)",
                          "note: a process a key already started fully in the background may keep running; to stop a "
                          "key's work, block the key (mossgate-host cli block <id>, or the page's Security panel)"});
    return writeAndSay(dir, s, set, io,
                       {"approval for command-line / MCP exec: off in attn.json",
                        "note: the running host keeps approval on until you turn it off on the page (Security) or "
                        "restart the host daemon; an edit of attn.json (also from a command-line key's shell) does not "
                        "turn it off"});
  }
  return writeAndSay(dir, s, set, io, {std::string(t.set) + onOff(on) + std::string(t.tail)});
}

int secMcpMode(const std::string& dir, th::AttnSettings s, const std::vector<std::string>& words, const Stdio& io) {
  if (words.size() != 1) return usage(io);
  const std::string& w = words[0];
  if (w == "status") {
    line(io.out, "MCP approval mode: " + normalMode(s.McpMode) +
                     " (strict = every step asks; normal = a grant for a folder and up to 4 h, dangerous steps still "
                     "ask; trust = up to 7 days, only power / secrets ask)");
    return 0;
  }
  if (w != "strict" && w != "normal" && w != "trust") return usage(io);
  return writeAndSay(dir, s, [&](th::AttnSettings& now) { now.McpMode = w; }, io,
                     {"MCP approval mode: " + w +
                      " (the daemon applies it within seconds; a lower mode ends the grants it no longer allows at "
                      "their next use)"});
}

int secExecAllow(const std::string& dir, th::AttnSettings s, const std::vector<std::string>& words, const Stdio& io) {
  if (words.empty()) return usage(io);
  const std::string& verb = words[0];
  if (verb == "list") {
    if (words.size() != 1) return usage(io);
    for (const auto& p : s.ExecAllow) line(io.out, p);
    return 0;
  }
  if ((verb != "add" && verb != "remove") || words.size() < 2) return usage(io);
  std::string pattern;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) pattern += ' ';
    pattern += words[i];
  }
  auto& list = s.ExecAllow;
  if (verb == "add") {
    if (!th::ValidExecPattern(pattern)) {
      line(io.err,
           "not a valid pattern: words of letters, digits and _ . / : = @ % + , - separated by single spaces; `*` "
           "only as the last word");
      return 2;
    }
    if (std::find(list.begin(), list.end(), pattern) != list.end()) {
      line(io.out, "already listed: " + pattern);
      return 0;
    }
    if (list.size() >= kAllowMax)
      return fail(io.err, "the allowlist holds at most " + std::to_string(kAllowMax) + " patterns");
    if (auto warn = th::ExecPatternWarning(pattern); !warn.empty()) line(io.err, warn);
  } else if (std::find(list.begin(), list.end(), pattern) == list.end()) {
    line(io.err, "not listed: " + pattern);
    return 1;
  }
  // The list as it is under the lock: a pattern listed meanwhile is not added twice.
  auto w = attnChange(dir, s, [&](th::AttnSettings& now) -> std::expected<void, std::string> {
    auto& cur = now.ExecAllow;
    if (verb == "remove") {
      std::erase(cur, pattern);
      return {};
    }
    if (std::find(cur.begin(), cur.end(), pattern) != cur.end()) return {};
    if (cur.size() >= kAllowMax)
      return std::unexpected("the allowlist holds at most " + std::to_string(kAllowMax) + " patterns");
    cur.push_back(pattern);
    return {};
  });
  if (!w) return fail(io.err, w.error());
  line(io.out, "allowlist updated (" + std::to_string(s.ExecAllow.size()) + " pattern(s))");
  return 0;
}

int secAudit(const std::string& dir, const th::AttnSettings& s, const std::vector<std::string>& words, bool json,
             const Stdio& io) {
  int n = kAuditDefault;
  if (words.size() > 1) return usage(io);
  if (words.size() == 1) {
    const std::string& w = words[0];
    if (w.empty() || w.size() > 5 || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return usage(io);
    n = std::stoi(w);
    if (n < 1 || n > kAuditMax) return usage(io);
  }
  auto rows = th::ReadSessionAudit(dir, static_cast<std::size_t>(n));
  if (!rows) return fail(io.err, rows.error());
  if (!s.Security) line(io.err, "note: the session audit log is off (mossgate-host attn security on)");
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) line(io.out, json ? *it : auditRowText(*it));
  return 0;
}

}  // namespace

std::string auditRowText(std::string_view row) {
  auto j = base::parseJSON(row);
  if (!j || !j->is_object()) return std::string(row);
  std::string out;
  if (const base::Json* t = base::member(*j, "t"); t && t->is_number())
    out = localTime(t->is_number_float() ? static_cast<std::int64_t>(t->get<double>()) : t->get<std::int64_t>());
  out += ' ';
  if (auto it = j->find("ev"); it != j->end() && it->is_string()) out += it->get<std::string>();
  std::map<std::string, const base::Json*> rest;
  for (auto it = j->begin(); it != j->end(); ++it)
    if (it.key() != "t" && it.key() != "ev") rest[it.key()] = &it.value();
  for (const auto& [k, v] : rest) {
    const std::string text = v->is_string() ? v->get<std::string>() : base::marshalJSON(*v);
    out += ' ' + k + "=" + base::quote(text);
  }
  return out;
}

int cmdAttnSec(const std::string& dir, const std::string& sub, const std::vector<std::string>& words, bool json,
               const Stdio& io) {
  auto read = th::ReadAttnSettings(dir);
  if (!read) return fail(io.err, "attn.json is not readable: " + read.error());
  if (sub == "security" && words.size() == 1 && words[0] == "ack") {
    if (auto a = th::AckSecurityFile(dir); !a) return fail(io.err, a.error());
    line(io.out, "security alerts acknowledged (a running daemon keeps its own copy until a page acknowledges it)");
    return 0;
  }
  if (sub == "audit") return secAudit(dir, *read, words, json, io);
  if (sub == "exec-allow") return secExecAllow(dir, *read, words, io);
  if (sub == "mcp-mode") return secMcpMode(dir, *read, words, io);
  return secSwitch(dir, sub, *read, words, io);
}

}  // namespace mossgate::cmd
