// The attn sub-commands that switch the optional attention features in "attn.json", the
// workspaces that phone-started sessions may use, the machine panel and cost settings,
// and the list of workspace snapshots.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/agents/snapshot.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/supervise/installer.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::cmd {

namespace {

namespace th = termhost;

constexpr std::string_view kTurnedOff = "attention is turned off on this PC; to turn it back on: mossgate-host attn auto";
constexpr std::string_view kAttnItselfOff = "attention itself is turned off on this PC: mossgate-host attn auto";
constexpr std::size_t kMaxWorkspaces = 32;

void line(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
}
int usage(std::FILE* err, std::string_view text) {
  line(err, text);
  return 2;
}
std::string_view onOff(bool b) { return b ? "on" : "off"; }

std::expected<th::AttnSettings, int> readSettings(const std::string& dir, const Stdio& io) {
  auto s = th::ReadAttnSettings(dir);
  if (!s) return std::unexpected(fail(io.err, "attn.json is not readable: " + s.error()));
  return *s;
}

// The switch word: true/false for "on"/"off", nothing for "status", an error otherwise.
std::expected<std::optional<bool>, bool> switchWord(std::string_view w) {
  if (w == "on") return true;
  if (w == "off") return false;
  if (w == "status") return std::nullopt;
  return std::unexpected(false);
}

// Sets *field from the word and writes the settings; exit code on failure.
std::optional<int> applySwitch(const std::string& dir, th::AttnSettings& s, bool th::AttnSettings::*field,
                               std::optional<bool> v, const Stdio& io) {
  if (!v) return std::nullopt;
  if (auto w = attnChange(dir, s, [&](th::AttnSettings& now) { now.*field = *v; }); !w) return fail(io.err, w.error());
  return std::nullopt;
}

constexpr std::string_view kShareUsage = "usage: mossgate-host attn share-counts on|off|status [--dir D]";
constexpr std::string_view kGitRecUsage =
    "usage: mossgate-host attn git on|off|status | attn git hooks on|off | attn record on|off|status";
constexpr std::string_view kMoreUsage = "usage: mossgate-host attn changes|uploads|login on|off|status";
constexpr std::string_view kRunsUsage = "usage: mossgate-host attn runs on|off|status | attn respawn on|off|status";
constexpr std::string_view kWorkspaceUsage =
    "usage: mossgate-host attn workspace add <dir> | remove <dir> | list\n"
    "       mossgate-host attn snapshot on|off | mossgate-host attn snapshots";
constexpr std::string_view kMonUsage =
    "usage: mossgate-host attn monitor on|off|status | usage on|off|status | max-agents <1-64>|off | cost-limit "
    "<usd>|off";

constexpr std::string_view kGitNote =
    "git / PR actions from the phone (status, stage, commit, push to the upstream without force, gh PR / CI)";
constexpr std::string_view kGitHooksNote =
    "git commit hooks (the owner may tick \"run this repository's commit hooks\" on a commit from the phone; never "
    "by default)";
constexpr std::string_view kRecordNote =
    "terminal recording (Mossgate shells started from now on, output only, ~/.mossgate-host/recordings, 14 days)";
constexpr std::string_view kRunsNote =
    "run N agents on one task from the phone, each in its own git worktree under <repo>/.mossgate-worktrees (needs "
    "workspaces: mossgate-host attn workspace add <dir>)";
constexpr std::string_view kRespawnNote =
    "a session started from the phone may opt in to restart its agent after a crash or a long stall (at most 3 per "
    "hour)";

std::string statusLine(std::string_view sub, bool on, std::string_view note) {
  return std::string(sub) + ": " + std::string(onOff(on)) + " (" + std::string(note) + ")";
}

int monitorOutput(const th::AttnSettings& s, const Stdio& io) {
  line(io.out, "machine panel: " + std::string(onOff(s.Monitor)) +
                   " (memory and the agents' memory / CPU, alert when memory is short)");
  line(io.out, "cost: " + std::string(onOff(s.Usage)) +
                   " (reads Claude Code / Codex usage logs on this PC, and Gemini CLI telemetry if turned on with "
                   "--gemini-telemetry; read-only; API-price estimate)");
  line(io.out, s.MaxAgents < 1 ? std::string("max agents: no limit")
                               : "max agents: " + std::to_string(s.MaxAgents) +
                                     " (new sessions from the phone beyond this are refused)");
  line(io.out, s.DailyCostLimit > 0 ? "daily cost limit: $" + plainDecimal(s.DailyCostLimit)
                                    : std::string("daily cost limit: off"));
  if ((s.Monitor || s.Usage) && s.TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

// "gemini telemetry: <status>" with the notice; the exit code and the row.
std::pair<int, th::AttnSetupResult> geminiTelemetryRes(bool on, const Stdio& io) {
  auto home = attnHostOps().Home();
  if (!home) return {fail(io.err, home.error()), {}};
  auto r = th::AttnGeminiTelemetry(*home, on, false);
  std::string status = r.Status;
  std::replace(status.begin(), status.end(), '_', ' ');
  std::string l = "gemini telemetry: " + status;
  if (r.Status == "error") {
    line(io.out, l + ": " + r.Message);
    return {1, r};
  }
  if (!r.Backup.empty()) l += " (backup " + r.Backup + ")";
  line(io.out, l);
  if (on && r.Status != "not_installed")
    line(io.out,
         "  Gemini CLI now writes its telemetry (token counts, tool calls with their arguments, file operations, "
         "session id, account e-mail; no prompts) to " +
             th::attnGeminiTelemetryFile(*home) +
             " on this PC; Mossgate reads only token counts and the model. Restart Gemini CLI. The file is never "
             "sent anywhere and grows until you delete it.");
  return {0, r};
}

void geminiTelemetryQuiet(bool on, const Stdio& io) {
  auto home = attnHostOps().Home();
  if (!home) return;
  auto r = th::AttnGeminiTelemetry(*home, on, false);
  if (r.Status == "error") {
    line(io.out, "gemini telemetry: error: " + r.Message);
  } else if (r.Status == "removed") {
    line(io.out, "gemini telemetry: removed" + (r.Backup.empty() ? std::string() : " (backup " + r.Backup + ")"));
    line(io.out, "  the file " + th::attnGeminiTelemetryFile(*home) + " stays; delete it if you like");
  }
}

}  // namespace

std::string plainDecimal(double v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

std::string shellQuote(std::string_view s) {
  bool ctl = std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  std::string out;
  if (!ctl) {
    out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

RecCount recCount(const std::string& folder) {
  RecCount rc;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".cast") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++rc.n;
    rc.bytes += st.st_size;
  }
  return rc;
}

int cmdAttnShareCounts(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  if (words.size() != 1) return usage(io.err, kShareUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  auto v = switchWord(words[0]);
  if (!v) return usage(io.err, kShareUsage);
  if (auto rc = applySwitch(dir, *s, &th::AttnSettings::ShareCounts, *v, io)) return *rc;
  line(io.out, "share counts with the phone's Live Activity: " + std::string(onOff(s->ShareCounts)) +
                   " (the daemon applies it within seconds)");
  line(io.out,
       "Apple and Mossgate's servers can see how many agents are working / waiting / done on this PC; never PC "
       "names, commands or content");
  if (!s->ShareCounts) return 0;
  line(io.out, "they are sent only while one of your phones has \"Share counts only\" turned on");
  if (s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

int cmdAttnGitRec(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                  const Stdio& io) {
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  bool th::AttnSettings::*field = nullptr;
  std::string_view note;
  std::optional<bool> v;
  if (sub == "git" && words.size() == 2 && words[0] == "hooks" && (words[1] == "on" || words[1] == "off")) {
    field = &th::AttnSettings::GitCommitHooks;
    note = kGitHooksNote;
    v = words[1] == "on";
  } else if ((sub == "git" || sub == "record") && words.size() == 1) {
    auto w = switchWord(words[0]);
    if (!w) return usage(io.err, kGitRecUsage);
    v = *w;
    field = sub == "git" ? &th::AttnSettings::GitActions : &th::AttnSettings::Record;
    note = sub == "git" ? kGitNote : kRecordNote;
  } else {
    return usage(io.err, kGitRecUsage);
  }
  if (auto rc = applySwitch(dir, *s, field, v, io)) return *rc;
  line(io.out, statusLine(sub, (*s).*field, note));
  if (sub == "git" && words.size() == 1)
    line(io.out, "commit hooks: " + std::string(onOff(s->GitCommitHooks)) + " (mossgate-host attn git hooks on|off)");
  if (sub == "record") {
    if (auto home = attnHostOps().Home()) {
      std::string folder = *home + "/.mossgate-host/recordings";
      auto rc = recCount(folder);
      line(io.out, "folder: " + folder + " (" + std::to_string(rc.n) + " recordings, " +
                       std::to_string(rc.bytes / (1024 * 1024)) + " MiB)");
    }
  }
  if ((*s).*field && s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

int cmdAttnMore(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                const Stdio& io) {
  auto note = attnMoreNotes(sub);
  if (words.size() != 1 || !note) return usage(io.err, kMoreUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  auto v = switchWord(words[0]);
  if (!v) return usage(io.err, kMoreUsage);
  auto field = sub == "changes" ? &th::AttnSettings::ChangesView
               : sub == "uploads" ? &th::AttnSettings::Uploads
                                  : &th::AttnSettings::LoginForward;
  if (auto rc = applySwitch(dir, *s, field, *v, io)) return *rc;
  line(io.out, statusLine(sub, (*s).*field, *note));
  if ((*s).*field && s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

int cmdAttnRuns(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                const Stdio& io) {
  if (words.size() != 1 || (sub != "runs" && sub != "respawn")) return usage(io.err, kRunsUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  auto v = switchWord(words[0]);
  if (!v) return usage(io.err, kRunsUsage);
  auto field = sub == "runs" ? &th::AttnSettings::Runs : &th::AttnSettings::Respawn;
  if (auto rc = applySwitch(dir, *s, field, *v, io)) return *rc;
  line(io.out, statusLine(sub, (*s).*field, sub == "runs" ? kRunsNote : kRespawnNote));
  if (sub == "runs" && s->Runs && s->Workspaces.empty())
    line(io.out, "no workspaces yet: mossgate-host attn workspace add <folder>");
  if ((*s).*field && s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

int cmdAttnWorkspace(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  if (words.empty()) return usage(io.err, kWorkspaceUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  const std::string& verb = words[0];
  if (verb == "list") {
    if (s->Workspaces.empty())
      line(io.out, "no workspaces: starting sessions from the phone is off (mossgate-host attn workspace add <dir>)");
    for (const auto& w : s->Workspaces) line(io.out, w);
    return 0;
  }
  if ((verb != "add" && verb != "remove") || words.size() != 2) return usage(io.err, kWorkspaceUsage);
  const std::string& word = words[1];
  auto resolved = th::AttnWorkspaceResolve(word);
  auto& ws = s->Workspaces;
  if (verb == "add") {
    if (!resolved) return fail(io.err, "workspace " + word + ": " + resolved.error());
    if (std::find(ws.begin(), ws.end(), *resolved) != ws.end()) {
      line(io.out, "already a workspace: " + *resolved);
      return 0;
    }
    if (ws.size() >= kMaxWorkspaces) return fail(io.err, "at most 32 workspaces");
    auto w = attnChange(dir, *s, [&](th::AttnSettings& now) -> std::expected<void, std::string> {
      auto& list = now.Workspaces;
      if (std::find(list.begin(), list.end(), *resolved) != list.end()) return {};
      if (list.size() >= kMaxWorkspaces) return std::unexpected(std::string("at most 32 workspaces"));
      list.push_back(*resolved);
      return {};
    });
    if (!w) return fail(io.err, w.error());
    line(io.out, "workspace added: " + *resolved + " (sessions can be started from the phone in it and below it)");
    if (s->TurnedOff()) line(io.out, kTurnedOff);
    return 0;
  }
  const std::string path = resolved ? *resolved : word;
  auto before = ws.size();
  std::erase_if(ws, [&](const std::string& w) { return w == path || w == word; });
  if (ws.size() == before) return fail(io.err, "not a workspace: " + word);
  auto w = attnChange(dir, *s, [&](th::AttnSettings& now) {
    std::erase_if(now.Workspaces, [&](const std::string& x) { return x == path || x == word; });
  });
  if (!w) return fail(io.err, w.error());
  line(io.out, "workspace removed: " + path);
  return 0;
}

int cmdAttnSnapshot(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) return usage(io.err, kWorkspaceUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  const bool on = words[0] == "on";
  if (auto w = attnChange(dir, *s, [&](th::AttnSettings& now) { now.SnapshotOnStart = on; }); !w)
    return fail(io.err, w.error());
  line(io.out, "snapshot before sessions started from the phone: " + words[0] +
                   " (copy-on-write clone on APFS / btrfs / XFS only; ~/.mossgate-host/snapshots)");
  return 0;
}

int cmdAttnSnapshots(const Stdio& io) {
  auto home = attnHostOps().Home();
  if (!home) return fail(io.err, home.error());
  const std::string folder = th::attnSnapshotFolder(*home);
  auto list = th::ListAttnSnapshots(*home);
  if (list.empty()) {
    line(io.out, "no snapshots in " + folder);
    return 0;
  }
  for (const auto& r : list) {
    line(io.out, r.At + "  " + r.Dir + "  (session " + r.Session + ")");
    line(io.out, "  snapshot: " + r.Path);
    line(io.out, "  compare:  diff -r " + shellQuote(r.Path) + " " + shellQuote(r.Dir));
    line(io.out, "  restore:  rsync -a --delete " + shellQuote(r.Path + "/") + " " + shellQuote(r.Dir + "/") +
                     "   (overwrites the folder with the snapshot)");
    line(io.out, "  delete:   rm -rf " + shellQuote(r.Path) + " " + shellQuote(r.Path + ".json"));
  }
  return 0;
}

int cmdAttnMon(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
               const Stdio& io) {
  if (words.size() != 1) return usage(io.err, kMonUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  const std::string& w = words[0];
  // The one member that the word sets, applied to the record as it is when written.
  std::function<void(th::AttnSettings&)> edit;
  if (sub == "monitor" || sub == "usage") {
    auto v = switchWord(w);
    if (!v) return usage(io.err, kMonUsage);
    if (*v) {
      const bool on = **v;
      auto field = sub == "monitor" ? &th::AttnSettings::Monitor : &th::AttnSettings::Usage;
      edit = [field, on](th::AttnSettings& now) { now.*field = on; };
    }
  } else if (sub == "max-agents") {
    int n = 0;
    if (w != "off") {
      std::string_view d = w;
      if (d.starts_with('+')) d.remove_prefix(1);
      if (!base::allDigits(d) || d.empty() || !base::parseInt(d, n) || n < 1 || n > 64) return usage(io.err, kMonUsage);
    }
    edit = [n](th::AttnSettings& now) { now.MaxAgents = n; };
  } else if (sub == "cost-limit") {
    double v = 0;
    if (w != "off") {
      std::string_view d = w;
      if (d.starts_with('+')) d.remove_prefix(1);
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (d.empty() || ec != std::errc() || p != d.data() + d.size() || !(v > 0 && v <= 100000))
        return usage(io.err, kMonUsage);
    }
    edit = [v](th::AttnSettings& now) { now.DailyCostLimit = v; };
  } else {
    return usage(io.err, kMonUsage);
  }
  if (edit)
    if (auto r = attnChange(dir, *s, edit); !r) return fail(io.err, r.error());
  return monitorOutput(*s, io);
}

int cmdAttnAIWith(const std::string& dir, const std::vector<std::string>& words, const Stdio& io,
                  const aicu::KeyStore& keys) {
  constexpr std::string_view kAIUsage = "usage: mossgate-host attn ai on|off|status";
  if (words.size() != 1) return usage(io.err, kAIUsage);
  auto v = switchWord(words[0]);
  if (!v) return usage(io.err, kAIUsage);
  auto s = readSettings(dir, io);
  if (!s) return s.error();
  if (auto rc = applySwitch(dir, *s, &th::AttnSettings::AiAssist, *v, io)) return *rc;
  line(io.out, "ai assist: " + std::string(onOff(s->AiAssist)) +
                   " (summary / troubleshooting from the Mossgate app; the text is shown to you first and sent only "
                   "to your own AI provider with your own key)");
  auto key = keys.Get();
  line(io.out, key && *key ? std::string("key: set")
                           : std::string("key: not set (mossgate-host ai key set, reads the key from stdin)"));
  const aicu::Settings eff = aicu::Effective(aicu::ReadSettings(dir));
  line(io.out, "provider: " + eff.BaseURL + " model " + eff.Model + " (ai.json)");
  if (s->AiAssist && s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

int cmdAttnUsage(const std::string& dir, const std::vector<std::string>& words, bool geminiTelemetry,
                 const Stdio& io) {
  if (words.size() == 1 && words[0] == "off") {
    geminiTelemetryQuiet(false, io);
    return cmdAttnMon(dir, "usage", words, io);
  }
  if (words.size() == 1 && words[0] == "on" && geminiTelemetry) {
    auto [rc, row] = geminiTelemetryRes(true, io);
    if (rc != 0) return rc;
    rc = cmdAttnMon(dir, "usage", words, io);
    if (rc == 0) return 0;
    if (row.Status == "updated") geminiTelemetryQuiet(false, io);
    return rc;
  }
  return cmdAttnMon(dir, "usage", words, io);
}

}  // namespace mossgate::cmd
