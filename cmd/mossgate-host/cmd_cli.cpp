// "cli list|block|unblock|audit-commands": delegated command-line keys on this machine.
#include "cmd/mossgate-host/cmd_cli.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cmd/mossgate-host/common.h"
#include "cmd/mossgate-host/installer_line.h"
#include "pkg/base/strings.h"
#include "pkg/base/flag.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/store/store.h"

namespace mossgate::cmd {
namespace {

constexpr std::string_view kCliUsage =
    "usage: mossgate-host cli list [--json] | block <id> | unblock <id> | audit-commands on|off  "
    "[--dir D]";

void write(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

int usage(const Stdio& io, std::string_view text) {
  write(io.err, std::string(text) + "\n");
  return 2;
}

struct Row {
  termhost::CliKeySeen key;
  bool blocked = false;
};

// Every seen key in the file's order, then the blocked ids that were never seen.
std::vector<Row> buildRows(const termhost::CliSettings& s,
                           const std::vector<termhost::CliKeySeen>& keys) {
  const std::set<std::string> blocked(s.Blocked.begin(), s.Blocked.end());
  std::vector<Row> rows;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    rows.push_back({k, blocked.count(k.ID) != 0});
    seen.insert(k.ID);
  }
  for (const auto& id : s.Blocked) {
    if (seen.count(id)) continue;
    seen.insert(id);
    Row r;
    r.key.ID = id;
    r.blocked = true;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

std::string rowLine(const Row& r, base::SysTime now) {
  const auto& k = r.key;
  std::string line = k.ID + "  " + base::padRight(base::quote(k.Name), 32) + " key=" + k.KeyID +
                     " perms=" + joinComma(k.Perms);
  const bool hasExpiry = k.Expires != base::SysTime{};
  if (hasExpiry) line += " expires=" + base::formatRFC3339(k.Expires);
  if (k.LastUsed != base::SysTime{}) line += " last_used=" + base::formatRFC3339(k.LastUsed);
  if (r.blocked) line += " BLOCKED";
  if (k.Revoked) line += " revoked";
  if (hasExpiry && now > k.Expires) line += " expired";
  return line + "\n";
}

}  // namespace

int cliList(const Stdio& io, const std::string& dir, bool json) {
  auto settings = termhost::ReadCliSettings(dir);
  if (!settings)
    return fail(io.err, "cli.json: " + settings.error() + " (CLI access is off until it is fixed)");
  auto keys = termhost::ReadCliKeys(dir);
  const std::vector<Row> rows =
      buildRows(*settings, keys ? *keys : std::vector<termhost::CliKeySeen>{});
  const bool audit = settings->AuditCommands.value_or(true);

  if (json) {
    base::Json list = base::Json::array();
    for (const auto& r : rows) {
      base::Json o = termhost::encodeCliKey(r.key);
      if (r.blocked) o["blocked"] = true;
      list.push_back(std::move(o));
    }
    base::Json out = base::Json::object();
    out["auditCommands"] = audit;
    out["enabled"] = settings->Enabled;
    out["keys"] = std::move(list);
    write(io.out, base::marshalJSON(out) + "\n");
    return 0;
  }
  std::string text = "command-line / AI-agent keys: " + std::string(settings->Enabled ? "on" : "off") +
                     "   (audit command lines: " + (audit ? "true" : "false") + ")\n";
  if (rows.empty()) text += "no keys seen on this machine yet\n";
  const base::SysTime now = std::chrono::system_clock::now();
  for (const auto& r : rows) text += rowLine(r, now);
  write(io.out, text);
  return 0;
}

int cliSwitch(const Stdio& io, const std::string& dir, bool on) {
  auto done = termhost::UpdateCliSettings(dir, [on](termhost::CliSettings& s) -> std::expected<void, std::string> {
    s.Enabled = on;
    return {};
  });
  if (!done) return fail(io.err, done.error());
  std::string text;
  if (on) {
    text = "command-line / AI-agent keys allowed on this machine\n";
    text += "Only keys the owner wallet authorised (" + std::string(kWebAppHost) +
            "/cli) for this device can connect;\n";
    text += "see them with  mossgate-host cli list  and block one with  mossgate-host cli block <id>\n";
    if (!termhost::ReadOptIn(dir))
      text += "The remote terminal itself is still off on this machine: run  mossgate-host enable\n";
  } else {
    text = "command-line / AI-agent keys disabled on this machine (live CLI sessions end within seconds)\n";
  }
  write(io.out, text);
  return 0;
}

int cmdCli(Args args, const Stdio& io) {
  if (args.empty()) return usage(io, kCliUsage);
  const std::string sub = args[0];

  base::FlagSet fs("cli " + sub, base::FlagSet::ErrorHandling::ExitOnError);
  fs.setOutput([&io](std::string_view s) { write(io.err, s); });
  common c;
  c.bind(fs);
  bool json = false;
  fs.boolVar(&json, "json", false, "one JSON line (list)");
  (void)fs.parse(args.subspan(1));
  auto dir = c.resolve();
  if (!dir) return fail(io.err, dir.error());

  if (sub == "list") return cliList(io, *dir, json);

  if (sub == "block" || sub == "unblock") {
    if (fs.nArg() != 1) return usage(io, "usage: mossgate-host cli " + sub + " <delegation id>");
    const std::string id = fs.arg(0);
    if (sub == "block") {
      if (auto r = termhost::BlockCli(*dir, id); !r) return fail(io.err, r.error());
      write(io.out, "blocked " + id + " on this machine (its live sessions end within seconds)\n");
    } else {
      if (auto r = termhost::UnblockCli(*dir, id); !r) return fail(io.err, r.error());
      write(io.out, "unblocked " + id + " on this machine\n");
    }
    return 0;
  }

  if (sub == "audit-commands") {
    const std::string word = fs.arg(0);
    if (word != "on" && word != "off") return usage(io, "usage: mossgate-host cli audit-commands on|off");
    const bool on = word == "on";
    auto r = termhost::UpdateCliSettings(*dir, [on](termhost::CliSettings& s) -> std::expected<void, std::string> {
      s.AuditCommands = on;
      return {};
    });
    if (!r) return fail(io.err, r.error());
    write(io.out, "CLI exec command lines in the audit log: " + word + "\n");
    return 0;
  }

  return usage(io, "mossgate-host cli: unknown subcommand " + sub);
}

}  // namespace mossgate::cmd
