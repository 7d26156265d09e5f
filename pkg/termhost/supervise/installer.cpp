#include "pkg/termhost/supervise/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/supervise/tko.h"

namespace mossgate::termhost {

namespace {

constexpr std::string_view kPlainClass = "A-Za-z0-9._+@/-";

bool plainPath(std::string_view p) {
  if (p.size() < 2 || p[0] != '/') return false;
  for (char c : p) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '@' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const RE2& ourHookRE() {
  static const RE2 re(std::string("^(?:/[") + std::string(kPlainClass) +
                      "]*/)?mossgate-host hook --agent (?:claude|codex|gemini|aider)(?: --dir (/[" +
                      std::string(kPlainClass) + "]+))?(?: --no-stdin)?$");
  return re;
}

struct hookEvent {
  std::string_view event;
  std::string_view matcher;
  int timeout;
};

const std::vector<hookEvent>* hookTable(std::string_view agent) {
  static const std::vector<hookEvent> claude{{"PermissionRequest", "*", 120}, {"Notification", "", 10},
                                             {"Stop", "", 10},                {"UserPromptSubmit", "", 10},
                                             {"PostToolUse", "*", 10},        {"StopFailure", "", 10}};
  static const std::vector<hookEvent> codex{
      {"PermissionRequest", "", 120}, {"Stop", "", 10}, {"UserPromptSubmit", "", 10}, {"PostToolUse", "", 10}};
  static const std::vector<hookEvent> gemini{
      {"Notification", "", 10000}, {"AfterAgent", "", 10000}, {"BeforeAgent", "", 10000}, {"AfterTool", "", 10000}};
  if (agent == "claude") return &claude;
  if (agent == "codex") return &codex;
  if (agent == "gemini") return &gemini;
  return nullptr;
}

bool knownAgent(std::string_view a) { return a == "claude" || a == "codex" || a == "gemini" || a == "aider"; }

std::string agentDir(const std::string& home, std::string_view agent) {
  if (agent == "claude") return home + "/.claude";
  if (agent == "codex") return attnCodexDir(home);
  if (agent == "gemini") return home + "/.gemini";
  return "";
}

// The command of a "command" hook object, or nullptr.
const std::string* hookCommandOf(const ojVal& h) {
  if (!h.isObject()) return nullptr;
  const ojVal* t = h.obj().get("type");
  const ojVal* c = h.obj().get("command");
  if (!t || !t->isString() || t->str() != "command" || !c || !c->isString()) return nullptr;
  return &c->str();
}

// Calls f on every "command" hook under every event of hooks.
template <class F>
void eachHook(const ojObj& hooks, F&& f) {
  for (const auto& ev : hooks.vals) {
    if (!ev.isList()) continue;
    for (const auto& g : ev.list()) {
      if (!g.isObject()) continue;
      const ojVal* hl = g.obj().get("hooks");
      if (!hl || !hl->isList()) continue;
      for (const auto& h : hl->list())
        if (const std::string* c = hookCommandOf(h)) f(*c);
    }
  }
}

bool eventHas(const ojVal& ev, const std::string& cmd) {
  if (!ev.isList()) return false;
  for (const auto& g : ev.list()) {
    if (!g.isObject()) continue;
    const ojVal* hl = g.obj().get("hooks");
    if (!hl || !hl->isList()) continue;
    for (const auto& h : hl->list())
      if (const std::string* c = hookCommandOf(h); c && *c == cmd) return true;
  }
  return false;
}

bool hasStale(const ojObj& hooks, const std::string& cmd) {
  bool stale = false;
  eachHook(hooks, [&](const std::string& c) {
    if (c != cmd && attnOurHookDir(c)) stale = true;
  });
  return stale;
}

// Removes the selected "command" hooks; whether anything was removed.
bool hooksRemoveFrom(ojObj& hooks, const std::function<bool(const std::string&)>& sel) {
  bool any = false;
  std::vector<std::string> keys = hooks.keys;
  for (const auto& k : keys) {
    ojVal* ev = hooks.get(k);
    if (!ev || !ev->isList()) continue;
    bool removedHere = false;
    ojVal::List groups;
    for (auto& g : ev->list()) {
      const ojVal* hl = g.isObject() ? g.obj().get("hooks") : nullptr;
      if (!hl || !hl->isList()) {
        groups.push_back(g);
        continue;
      }
      ojVal::List kept;
      bool removed = false;
      for (const auto& h : hl->list()) {
        const std::string* c = hookCommandOf(h);
        if (c && sel(*c)) {
          removed = true;
          continue;
        }
        kept.push_back(h);
      }
      if (!removed) {
        groups.push_back(g);
        continue;
      }
      removedHere = true;
      if (kept.empty()) continue;
      ojVal ng = g;
      ng.obj().set("hooks", ojVal(std::move(kept)));
      groups.push_back(std::move(ng));
    }
    if (!removedHere) continue;
    any = true;
    if (groups.empty())
      hooks.del(k);
    else
      *ev = ojVal(std::move(groups));
  }
  return any;
}

ojVal hookGroup(std::string_view agent, const hookEvent& e, const std::string& cmd) {
  ojObj h;
  if (agent == "gemini") h.set("name", "mossgate");
  h.set("type", "command");
  h.set("command", cmd);
  h.set("timeout", ojVal::integer(e.timeout));
  ojObj g;
  if (!e.matcher.empty()) g.set("matcher", std::string(e.matcher));
  g.set("hooks", ojVal(ojVal::List{ojVal(std::move(h))}));
  return ojVal(std::move(g));
}

// The root "hooks" object of an agent's hook file, or nothing.
std::optional<ojObj> readHooks(const std::string& home, std::string_view agent) {
  std::string path = AttnSetupFile(home, agent);
  if (path.empty() || agent == "aider") return std::nullopt;
  auto bytes = base::readFileErrno(path);
  if (!bytes) return std::nullopt;
  auto v = ojParse(*bytes);
  if (!v || !v->isObject()) return std::nullopt;
  const ojVal* h = v->obj().get("hooks");
  if (!h || !h->isObject()) return std::nullopt;
  return h->obj();
}

std::vector<std::string> mcpArgs(std::string_view dir) {
  if (dir.empty()) return {"mcp"};
  return {"mcp", "--dir", std::string(dir)};
}

std::string trimRight(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> splitKeep(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    lines.emplace_back(content.substr(start, end - start));
    start = end;
  }
  return lines;
}

// For each line, whether it begins inside a TOML multi-line string; and whether the text
// ends inside one.
std::pair<std::vector<bool>, bool> tomlStringLines(const std::vector<std::string>& lines) {
  std::vector<bool> inside;
  char ml = 0;  // the delimiter of the open multi-line string
  for (const auto& line : lines) {
    inside.push_back(ml != 0);
    std::size_t i = 0;
    while (i < line.size()) {
      char c = line[i];
      if (ml) {
        if (ml == '"' && c == '\\') {
          i += 2;
          continue;
        }
        if (c == ml && line.compare(i, 3, std::string(3, ml)) == 0) {
          i += 3;
          for (int k = 0; k < 2 && i < line.size() && line[i] == ml; k++) i++;
          ml = 0;
          continue;
        }
        i++;
        continue;
      }
      if (c == '#') break;
      if ((c == '"' || c == '\'') && line.compare(i, 3, std::string(3, c)) == 0) {
        ml = c;
        i += 3;
        continue;
      }
      if (c == '"' || c == '\'') {
        i++;
        while (i < line.size() && line[i] != c && line[i] != '\n') {
          if (c == '"' && line[i] == '\\') i++;
          i++;
        }
        i++;
        continue;
      }
      i++;
    }
  }
  return {inside, ml != 0};
}

constexpr std::string_view kTOMLBegin =
    "# mossgate-host: begin (MCP server for browser takeover; mossgate-host attn setup --undo removes it)";
constexpr std::string_view kTOMLEnd = "# mossgate-host: end";

// The separator count of a begin marker line: -1 for a marker without one; nothing when
// the line is no marker.
std::optional<int> tomlBeginSep(std::string_view line) {
  if (line == kTOMLBegin) return -1;
  if (line.size() == kTOMLBegin.size() + 6 && line.starts_with(kTOMLBegin) &&
      line.substr(kTOMLBegin.size(), 5) == " sep=" && line.back() >= '0' && line.back() <= '2')
    return line.back() - '0';
  return std::nullopt;
}

std::string unquoteKey(std::string_view k) {
  std::string t(base::trimSpace(k));
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'')) return t.substr(1, t.size() - 2);
  return t;
}

// The table name of a header line, or nothing.
std::optional<std::string> tomlHeader(std::string_view line) {
  static const RE2 re(R"(^\s*\[\[?\s*([^\]]*?)\s*\]\]?\s*(?:#.*)?$)");
  std::string name;
  if (!RE2::FullMatch(line, re, &name)) return std::nullopt;
  std::string out;
  for (auto part : base::split(name, '.')) {
    if (!out.empty()) out += '.';
    out += unquoteKey(part);
  }
  return out;
}

bool mossgateTable(std::string_view t) { return t == "mcp_servers.mossgate" || t.starts_with("mcp_servers.mossgate."); }

static_assert(kAttnMCPToolTimeoutS > kTkoMaxWait, "an agent must wait out the longest ask");

// The line of the Codex block that sets its tool time-out.
constexpr std::string_view kTOMLToolTimeout = "tool_timeout_sec = ";

std::string tomlBody(std::string_view bin, std::string_view dir) {
  std::string s = "[mcp_servers.mossgate]\ncommand = \"" + std::string(bin) + "\"\nargs = [";
  auto args = mcpArgs(dir);
  for (std::size_t i = 0; i < args.size(); i++) s += (i ? ", \"" : "\"") + args[i] + "\"";
  return s + "]\n" + std::string(kTOMLToolTimeout) + std::to_string(kAttnMCPToolTimeoutS) + "\n";
}

// Our table's lines as setup writes them, with or without the tool time-out (blocks of
// earlier versions have none).
bool tomlBodyOurs(std::string_view body) {
  static const RE2 re(std::string(R"(\[mcp_servers\.mossgate\]\ncommand = "/[)") + std::string(kPlainClass) +
                      R"(]*/mossgate-host"\nargs = \["mcp"(?:, "--dir", "/[)" + std::string(kPlainClass) +
                      R"(]+")?\]\n(?:tool_timeout_sec = [0-9]{1,7}\n)?)");
  return RE2::FullMatch(body, re);
}

void discardingOut(AttnSetupOpts& o, std::ostringstream& sink) {
  if (!o.Out) o.Out = &sink;
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
}

}  // namespace

std::expected<void, std::string> AttnSafeBinPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::unexpected("the mossgate-host path is not absolute: " + std::string(path));
  if (!plainPath(path))
    return std::unexpected("the mossgate-host path has spaces or shell characters; install it at a plain path: " +
                           std::string(path));
  if (!path.ends_with("/mossgate-host"))
    return std::unexpected("the binary is not named mossgate-host: " + std::string(path));
  return {};
}

std::expected<void, std::string> AttnSafeDirPath(std::string_view path) {
  if (!plainPath(path))
    return std::unexpected(
        "the config directory must be an absolute path without spaces or shell characters: " + std::string(path));
  return {};
}

std::string attnCodexDir(const std::string& home) {
  const char* ch = std::getenv("CODEX_HOME");
  if (ch && ch[0] == '/') return ch;
  return home + "/.codex";
}

std::string AttnSetupFile(const std::string& home, std::string_view agent) {
  if (agent == "claude") return home + "/.claude/settings.json";
  if (agent == "codex") return attnCodexDir(home) + "/hooks.json";
  if (agent == "gemini") return home + "/.gemini/settings.json";
  if (agent == "aider") return home + "/.aider.conf.yml";
  return "";
}

std::string attnHookCommand(std::string_view bin, std::string_view agent, std::string_view dir) {
  std::string s(bin);
  s += " hook --agent ";
  s += agent;
  if (!dir.empty()) {
    s += " --dir ";
    s += dir;
  }
  return s;
}

std::optional<std::string> attnOurHookDir(std::string_view command) {
  std::string dir;
  if (!RE2::FullMatch(command, ourHookRE(), &dir)) return std::nullopt;
  return dir;
}

bool AttnAgentInstalled(const std::string& home, std::string_view agent, const AttnLookPath& lookPath) {
  std::string file = AttnSetupFile(home, agent);
  if (file.empty()) return false;
  struct stat st {};
  if (agent == "aider") {
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  } else if (::stat(agentDir(home, agent).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return true;
  }
  return lookPath && lookPath(std::string(agent)).has_value();
}

bool AttnHooksInstalled(const std::string& home, std::string_view agent, std::string_view bin, std::string_view dir) {
  const auto* table = hookTable(agent);
  if (!table) return false;
  auto hooks = readHooks(home, agent);
  if (!hooks) return false;
  std::string cmd = attnHookCommand(bin, agent, dir);
  for (const auto& e : *table) {
    const ojVal* ev = hooks->get(e.event);
    if (!ev || !eventHas(*ev, cmd)) return false;
  }
  return true;
}

bool AttnHooksDirMismatch(const std::string& home, std::string_view agent, std::string_view dir) {
  auto hooks = readHooks(home, agent);
  if (!hooks) return false;
  bool mismatch = false;
  eachHook(*hooks, [&](const std::string& c) {
    if (auto d = attnOurHookDir(c); d && *d != dir) mismatch = true;
  });
  return mismatch;
}

bool AttnClaudeRunningIn(std::string_view listing, unsigned uid) {
  std::string want = std::to_string(uid);
  for (auto line : base::split(listing, '\n')) {
    std::istringstream ls{std::string(line)};
    std::string f0, f1;
    if (!(ls >> f0 >> f1) || f0 != want) continue;
    std::string_view p = f1;
    if (p == "claude" || p.ends_with("/claude")) return true;
    if (line.find("/@anthropic-ai/claude-code/") != std::string_view::npos) return true;
  }
  return false;
}

std::expected<bool, std::string> attnHooksAdd(ojObj& root, std::string_view agent, std::string_view bin,
                                              std::string_view dir) {
  std::string cmd = attnHookCommand(bin, agent, dir);
  const auto* table = hookTable(agent);
  if (!table) return std::unexpected("unknown agent: " + std::string(agent));
  ojVal* hv = root.get("hooks");
  if (hv && !hv->isObject()) return std::unexpected("\"hooks\" is not an object");
  if (hv) {
    bool all = true;
    for (const auto& e : *table) {
      const ojVal* ev = hv->obj().get(e.event);
      if (!ev || !eventHas(*ev, cmd)) all = false;
    }
    if (all && !hasStale(hv->obj(), cmd)) return false;
  } else {
    root.set("hooks", ojVal(newOj()));
    hv = root.get("hooks");
  }
  ojObj& hooks = hv->obj();
  for (const auto& e : *table) {
    const ojVal* ev = hooks.get(e.event);
    if (ev && !ev->isList()) return std::unexpected("\"hooks." + std::string(e.event) + "\" is not a list");
  }
  hooksRemoveFrom(hooks, [&](const std::string& c) { return c != cmd && attnOurHookDir(c).has_value(); });
  for (const auto& e : *table) {
    ojVal* ev = hooks.get(e.event);
    if (ev && eventHas(*ev, cmd)) continue;
    if (ev)
      ev->list().push_back(hookGroup(agent, e, cmd));
    else
      hooks.set(e.event, ojVal(ojVal::List{hookGroup(agent, e, cmd)}));
  }
  return true;
}

std::expected<bool, std::string> attnHooksRemove(ojObj& root) {
  ojVal* hv = root.get("hooks");
  if (!hv) return false;
  if (!hv->isObject()) return std::unexpected("\"hooks\" is not an object");
  if (!hooksRemoveFrom(hv->obj(), [](const std::string& c) { return attnOurHookDir(c).has_value(); })) return false;
  if (hv->obj().size() == 0) root.del("hooks");
  return true;
}

// ---- MCP entries

std::string attnMCPFile(const std::string& home, std::string_view agent) {
  if (agent == "claude") return home + "/.claude.json";
  if (agent == "codex") return attnCodexDir(home) + "/config.toml";
  if (agent == "gemini") return home + "/.gemini/settings.json";
  return "";
}

ojVal attnMCPJSONEntry(std::string_view agent, std::string_view bin, std::string_view dir) {
  ojObj e;
  if (agent == "claude") e.set("type", "stdio");
  e.set("command", std::string(bin));
  ojVal::List args;
  for (auto& a : mcpArgs(dir)) args.emplace_back(a);
  e.set("args", ojVal(std::move(args)));
  e.set("timeout", ojVal::integer(kAttnMCPToolTimeoutS * 1000));
  return ojVal(std::move(e));
}

bool attnMCPJSONOurs(const ojVal& v) {
  if (!v.isObject() || !v.obj().get("command") || !v.obj().get("args")) return false;
  static const RE2 cmdRE(std::string("^/[") + std::string(kPlainClass) + "]*/mossgate-host$");
  for (std::size_t i = 0; i < v.obj().size(); i++) {
    const std::string& k = v.obj().keys[i];
    const ojVal& x = v.obj().vals[i];
    if (k == "command") {
      if (!x.isString() || !RE2::FullMatch(x.str(), cmdRE)) return false;
    } else if (k == "args") {
      if (!x.isList()) return false;
      const auto& l = x.list();
      for (const auto& a : l)
        if (!a.isString()) return false;
      bool ok = (l.size() == 1 && l[0].str() == "mcp") ||
                (l.size() == 3 && l[0].str() == "mcp" && l[1].str() == "--dir" && plainPath(l[2].str()));
      if (!ok) return false;
    } else if (k == "type") {
      if (!x.isString() || x.str() != "stdio") return false;
    } else if (k == "env") {
      if (!x.isObject() || x.obj().size() != 0) return false;
    } else if (k == "timeout") {
      static const RE2 msRE("^[0-9]{1,10}$");
      if (!x.isNumber() || !RE2::FullMatch(x.numberText(), msRE)) return false;
    } else {
      return false;
    }
  }
  return true;
}

ojObjEdit attnMCPEdit(const AttnSetupOpts& opts, std::string_view agent) {
  return [undo = opts.Undo, want = attnMCPJSONEntry(agent, opts.Bin, opts.Dir)](
             ojObj& root) -> std::expected<bool, std::string> {
    ojVal* servers = root.get("mcpServers");
    if (servers && !servers->isObject()) return std::unexpected("\"mcpServers\" is not an object");
    const ojVal* cur = servers ? servers->obj().get("mossgate") : nullptr;
    if (cur && !attnMCPJSONOurs(*cur)) {
      if (undo) return false;
      return std::unexpected("an MCP server named \"mossgate\" exists and is not Mossgate's");
    }
    if (!undo) {
      if (cur && ojEncode(*cur) == ojEncode(want)) return false;
      if (!servers) {
        root.set("mcpServers", ojVal(newOj()));
        servers = root.get("mcpServers");
      }
      servers->obj().set("mossgate", want);
      return true;
    }
    if (!cur) return false;
    servers->obj().del("mossgate");
    if (servers->obj().size() == 0) root.del("mcpServers");
    return true;
  };
}

AttnSetupResult attnClaudeMCP(const AttnSetupOpts& opts) {
  AttnSetupResult r{.Agent = "claude", .Part = "mcp", .File = attnMCPFile(opts.Home, "claude")};
  if (!opts.DryRun && opts.ClaudeRunning && opts.ClaudeRunning()) {
    if (!opts.Force) {
      r.Status = "error";
      r.Message = "Claude Code is running and rewrites " + r.File +
                  " from memory; quit Claude Code first (every window / terminal), then run setup again (or use "
                  "--force)";
      return r;
    }
    if (opts.Out)
      *opts.Out << "warning: Claude Code is running; it may write its own copy of " << r.File
                << " back over this change (the file is checked again right after)\n";
  }
  ojVal want = attnMCPJSONEntry("claude", opts.Bin, opts.Dir);
  auto holds = [&]() {
    auto bytes = base::readFileErrno(r.File);
    if (!bytes) return opts.Undo && bytes.error() == ENOENT;
    auto v = ojParse(*bytes);
    if (!v || !v->isObject()) return false;
    const ojVal* s = v->obj().get("mcpServers");
    const ojVal* e = s && s->isObject() ? s->obj().get("mossgate") : nullptr;
    if (opts.Undo) return !e || !attnMCPJSONOurs(*e);
    return e && ojEncode(*e) == ojEncode(want);
  };
  for (int pass = 0; pass < 2; pass++) {
    r.Status.clear();
    r.Message.clear();
    attnSetupEdit(r, attnJSONEdit(attnMCPEdit(opts, "claude")), opts);
    if (opts.DryRun || (r.Status != "updated" && r.Status != "removed")) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (holds()) return r;
    r.Status = "error";
    r.Message = r.File + " was rewritten right after the change (Claude Code running?); quit Claude Code and run "
                "setup again";
  }
  return r;
}

// ---- Codex config.toml

std::string attnCodexBlockSep(std::string_view bin, std::string_view dir, std::optional<int> sep) {
  std::string s(kTOMLBegin);
  if (sep) s += " sep=" + std::to_string(*sep);
  return s + "\n" + tomlBody(bin, dir) + std::string(kTOMLEnd) + "\n";
}

std::expected<AttnTOMLSplit, std::string> attnTOMLSplit(std::string_view content) {
  auto lines = splitKeep(content);
  auto [inside, endsInside] = tomlStringLines(lines);
  if (endsInside) return std::unexpected("the file ends inside a multi-line string");
  std::optional<std::size_t> begin, end;
  int sep = -1;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (inside[i]) continue;
    std::string l = trimRight(lines[i], "\r\n");
    if (auto s = tomlBeginSep(l)) {
      if (begin) return std::unexpected("two Mossgate blocks");
      begin = i;
      sep = *s;
    } else if (l == kTOMLEnd) {
      if (!begin || end) return std::unexpected("a Mossgate end marker without its begin");
      end = i;
    }
  }
  AttnTOMLSplit out;
  if (!begin) {
    out.rest = std::string(content);
    return out;
  }
  if (!end) return std::unexpected("the Mossgate block has lost a marker; remove it by hand");
  // Our three lines first; tables that another tool (Codex itself) wrote after them stay
  // the user's, except those of our own server, which go with the block.
  std::string body;
  std::size_t i = *begin + 1;
  for (int n = 0; n < 3 && i < *end; n++, i++) body += trimRight(lines[i], "\r\n") + "\n";
  if (i < *end && !inside[i] && trimRight(lines[i], "\r\n").starts_with(kTOMLToolTimeout))
    body += trimRight(lines[i++], "\r\n") + "\n";
  if (!tomlBodyOurs(body)) return std::unexpected("the Mossgate block was edited; remove it by hand");
  bool sawHeader = false, ours = false;
  for (; i < *end; i++) {
    std::string l = trimRight(lines[i], "\r\n");
    if (auto t = !inside[i] ? tomlHeader(l) : std::nullopt)  {
      sawHeader = true;
      ours = mossgateTable(*t);
    } else if (!sawHeader && !base::trimSpace(l).empty() && !base::trimSpace(l).starts_with("#")) {
      return std::unexpected("the Mossgate block was edited; remove it by hand");
    }
    if (sawHeader && !ours) out.extra += lines[i];
  }
  out.body = body;
  std::string before;
  for (std::size_t k = 0; k < *begin; k++) before += lines[k];
  // With tables of another tool kept, the separator stays so they begin on their own line.
  if (out.extra.empty() && sep > 0 && before.size() >= static_cast<std::size_t>(sep) &&
      before.substr(before.size() - sep) == std::string(sep, '\n'))
    before.resize(before.size() - sep);
  out.rest = before + out.extra;
  for (std::size_t k = *end + 1; k < lines.size(); k++) out.rest += lines[k];
  return out;
}

bool attnTOMLHasMossgate(std::string_view rest) {
  static const RE2 keyRE(
      R"(^\s*([A-Za-z0-9_-]+|"[^"]*"|'[^']*')\s*(?:\.\s*([A-Za-z0-9_-]+|"[^"]*"|'[^']*')\s*)?[.=])");
  auto lines = splitKeep(rest);
  auto [inside, endsInside] = tomlStringLines(lines);
  (void)endsInside;
  std::optional<std::string> table;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (inside[i]) continue;
    std::string l = trimRight(lines[i], "\n");
    l = trimRight(l, "\r");
    if (auto t = tomlHeader(l)) {
      table = *t;
      if (mossgateTable(*t)) return true;
      continue;
    }
    std::string k1, k2;
    if (!RE2::PartialMatch(l, keyRE, &k1, &k2)) continue;
    k1 = unquoteKey(k1);
    if (!table && k1 == "mcp_servers") return true;
    if (table && *table == "mcp_servers" && k1 == "mossgate") return true;
  }
  return false;
}

FileEdit attnCodexMCPEdit(const AttnSetupOpts& opts) {
  return [undo = opts.Undo, bin = opts.Bin, dir = opts.Dir](const std::string& path, const std::string& bytes,
                                                            bool) -> std::expected<FileEditResult, std::string> {
    auto sp = attnTOMLSplit(bytes);
    if (!sp) return std::unexpected(path + ": " + sp.error() + " (left as it is)");
    if (undo) {
      if (!sp->body) return FileEditResult{};
      return FileEditResult{sp->rest, true};
    }
    if (attnTOMLHasMossgate(sp->rest))
      return std::unexpected(path +
                             " already defines mcp_servers.mossgate or an inline mcp_servers table (left as it is; "
                             "add [mcp_servers.mossgate] command = " +
                             strconvQuote(bin) + " args = [\"mcp\"] yourself)");
    if (sp->body && *sp->body == tomlBody(bin, dir)) return FileEditResult{};
    std::string text = sp->body ? sp->rest : bytes;
    int sep = 0;
    if (!text.empty()) {
      if (!text.ends_with("\n")) text += '\n', sep++;
      if (!text.ends_with("\n\n")) text += '\n', sep++;
    }
    return FileEditResult{text + attnCodexBlockSep(bin, dir, sep), true};
  };
}

// ---- Aider

std::vector<std::string> attnAiderLines(std::string_view bin, std::string_view dir) {
  return {"notifications: true  # mossgate-host",
          "notifications-command: " + attnHookCommand(bin, "aider", dir) + " --no-stdin  # mossgate-host"};
}

FileEdit attnAiderEdit(const AttnSetupOpts& opts) {
  return [undo = opts.Undo, bin = opts.Bin, dir = opts.Dir](const std::string& path, const std::string& bytes,
                                                            bool) -> std::expected<FileEditResult, std::string> {
    static const RE2 ours(std::string(R"(^(?:notifications: true|notifications-command: (/[)") +
                          std::string(kPlainClass) + R"(]*/mossgate-host hook --agent aider(?: --dir /[)" +
                          std::string(kPlainClass) + R"(]+)? --no-stdin))  # mossgate-host\r?$)");
    static const RE2 setsKey(R"(^\s*["']?(notifications-command|notifications)["']?\s*:)");
    auto want = attnAiderLines(bin, dir);
    std::vector<std::string> kept, oursSeen;
    for (auto& piece : splitKeep(bytes)) {
      std::string l = trimRight(piece, "\r\n");
      if (RE2::FullMatch(l, ours)) {
        oursSeen.push_back(l);
        continue;
      }
      std::string key;
      if (RE2::PartialMatch(l, setsKey, &key)) {
        if (!undo)
          return std::unexpected(path + " already sets " + key + " (left as it is; set notifications-command to " +
                                 strconvQuote(attnHookCommand(bin, "aider", dir) + " --no-stdin") + " yourself)");
        kept.push_back(piece);
        continue;
      }
      if (!undo) {
        std::string t(base::trimSpace(l));
        bool notPlain = (t.starts_with("---") && !kept.empty()) || l.starts_with("{") || l.starts_with("[") ||
                        l.starts_with("- ") || t == "-" || l.starts_with("%") || t == "..." ||
                        l.starts_with("... ") || l.starts_with("...\t");
        if (notPlain) return std::unexpected(path + " is not a plain YAML mapping (left as it is)");
      }
      kept.push_back(piece);
    }
    std::string joined;
    for (auto& k : kept) joined += k;
    if (undo) {
      if (oursSeen.empty()) return FileEditResult{};
      return FileEditResult{joined, true};
    }
    auto has = [&](const std::string& w) {
      for (auto& o : oursSeen)
        if (trimRight(o, "\r") == w) return true;
      return false;
    };
    if (oursSeen.size() == 2 && has(want[0]) && has(want[1])) return FileEditResult{};
    if (!joined.empty() && !joined.ends_with("\n")) joined += '\n';
    return FileEditResult{joined + want[0] + "\n" + want[1] + "\n", true};
  };
}

// ---- Gemini telemetry

std::string attnGeminiTelemetryFile(const std::string& home) { return home + "/.gemini/mossgate-usage.log"; }

AttnSetupResult AttnGeminiTelemetry(const std::string& home, bool on, bool dryRun,
                                    std::function<std::chrono::system_clock::time_point()> now) {
  AttnSetupOpts o;
  o.Home = home;
  o.Undo = !on;
  o.DryRun = dryRun;
  o.Now = std::move(now);
  return attnGeminiTelemetryEdit(on, o);
}

AttnSetupResult attnGeminiTelemetryEdit(bool on, AttnSetupOpts opts) {
  AttnSetupResult r{.Agent = "gemini", .Part = "telemetry", .File = opts.Home + "/.gemini/settings.json"};
  if (on && !AttnAgentInstalled(opts.Home, "gemini", nullptr)) {
    r.Status = "not_installed";
    return r;
  }
  opts.Undo = !on;
  std::ostringstream sink;
  discardingOut(opts, sink);
  std::string outfile = attnGeminiTelemetryFile(opts.Home);
  ojObj want;
  want.set("enabled", true);
  want.set("target", "local");
  want.set("outfile", outfile);
  want.set("logPrompts", false);
  ojVal wantV(want);
  attnSetupEdit(r,
                attnJSONEdit([on, wantV](ojObj& root) -> std::expected<bool, std::string> {
                  const ojVal* t = root.get("telemetry");
                  bool same = t && ojEncode(*t) == ojEncode(wantV);
                  if (on) {
                    if (same) return false;
                    if (t) return std::unexpected("a \"telemetry\" setting exists already (yours); Mossgate does not change it");
                    root.set("telemetry", wantV);
                    return true;
                  }
                  if (!same) return false;
                  root.del("telemetry");
                  return true;
                }),
                opts);
  if (on && !opts.DryRun && (r.Status == "updated" || r.Status == "unchanged")) {
    int fd = ::open(outfile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else {
      std::string msg = "the telemetry file " + outfile + " could not be created: " + std::string(std::strerror(errno));
      if (r.Status == "updated") {
        AttnSetupOpts o2;
        o2.Home = opts.Home;
        o2.Now = opts.Now;
        auto back = attnGeminiTelemetryEdit(false, o2);
        if (back.Status == "removed")
          msg += " (the telemetry setting was taken out again)";
        else
          msg += " (taking the telemetry setting out again failed: " + back.Status + " " + back.Message + ")";
      }
      r.Status = "error";
      r.Message = msg;
    }
  }
  return r;
}

// ---- The run

std::pair<std::vector<AttnSetupResult>, std::optional<std::string>> AttnSetup(const AttnSetupOpts& in) {
  std::vector<AttnSetupResult> out;
  if (!in.Undo) {
    if (auto ok = AttnSafeBinPath(in.Bin); !ok) return {out, ok.error()};
    if (!in.Dir.empty())
      if (auto ok = AttnSafeDirPath(in.Dir); !ok) return {out, ok.error()};
  }
  AttnSetupOpts opts = in;
  std::ostringstream sink;
  discardingOut(opts, sink);
  if (opts.Agents.empty()) opts.Agents = {"claude", "codex", "gemini"};
  for (const auto& agent : opts.Agents) {
    if (!knownAgent(agent)) return {out, "unknown agent: " + agent + " (claude, codex, gemini, aider)"};
    AttnSetupResult r{.Agent = agent, .File = AttnSetupFile(opts.Home, agent)};
    if (!opts.Undo && !AttnAgentInstalled(opts.Home, agent, opts.LookPath)) {
      r.Status = "not_installed";
      out.push_back(r);
      continue;
    }
    if (agent == "aider") {
      attnSetupEdit(r, attnAiderEdit(opts), opts);
    } else {
      std::string a = agent, bin = opts.Bin, dir = opts.Dir;
      bool undo = opts.Undo;
      attnSetupEdit(r, attnJSONEdit([a, bin, dir, undo](ojObj& root) {
                      return undo ? attnHooksRemove(root) : attnHooksAdd(root, a, bin, dir);
                    }),
                    opts);
    }
    out.push_back(r);
    std::string mcpFile = attnMCPFile(opts.Home, agent);
    if (!mcpFile.empty() && agent != "aider" && (opts.MCP || opts.Undo)) {
      if (agent == "claude") {
        out.push_back(attnClaudeMCP(opts));
      } else {
        AttnSetupResult m{.Agent = agent, .Part = "mcp", .File = mcpFile};
        if (agent == "codex")
          attnSetupEdit(m, attnCodexMCPEdit(opts), opts);
        else
          attnSetupEdit(m, attnJSONEdit(attnMCPEdit(opts, agent)), opts);
        out.push_back(m);
      }
    }
    if (agent == "gemini" && opts.Undo) {
      auto t = attnGeminiTelemetryEdit(false, opts);
      if (t.Status != "unchanged") out.push_back(t);
    }
  }
  return {out, std::nullopt};
}

}  // namespace mossgate::termhost
