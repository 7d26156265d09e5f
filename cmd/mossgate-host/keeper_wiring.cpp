#include "cmd/mossgate-host/keeper_wiring.h"

#include <unistd.h>

#include <cstdlib>

#include "cmd/mossgate-host/cmd_keeper.h"
#include "pkg/base/quote.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::cmd {

namespace {

void logTo(const termhost::KeepLogf& f, const std::string& line) {
  if (f) f(line);
}

}  // namespace

KeepStart startKeep(const std::string& dir, termhost::KeepLogf logf) {
  KeepStart out;
  if (::geteuid() == 0 || keeperDisabled(dir)) {
    logTo(logf, termhost::AuditLine("keeper_off").str());
    return out;
  }
  auto opts = keeperOptions(dir, logf);
  if (!opts) {
    logTo(logf, termhost::AuditLine("keeper_unavailable").quoted("err", opts.error()).str());
    return out;
  }
  opts->Exe = keeperExe(opts->Dir, opts->Exe, logf);
  auto client = termhost::EnsureKeeper(*opts);
  if (!client) {
    logTo(logf, termhost::AuditLine("keeper_unavailable").quoted("err", client.error()).str());
    return out;
  }
  const termhost::keepMsg& h = (*client)->Hello();
  logTo(logf, termhost::AuditLine("keeper_connected")
                  .num("pid", h.Pid)
                  .word("version", h.Version)
                  .num("shells", h.Entries)
                  .str());
  keeperBinCleanup(opts->Dir, h.Version);
  if (h.Entries > 0) {
    auto shells = (*client)->List();
    if (shells) {
      out.shells = std::move(*shells);
    } else {
      logTo(logf, termhost::AuditLine("keeper_list_failed").quoted("err", shells.error()).str());
    }
  }
  out.link = std::make_shared<termhost::KeepLink>(std::move(*opts), std::move(*client));
  return out;
}

void keeperKillAll(const std::string& dir, const termhost::KeepLinkPtr& link,
                   const termhost::KeepLogf& logf) {
  termhost::KeepClientPtr client;
  bool own = false;
  if (link) {
    client = link->Client();
  } else if (!keeperDisabled(dir) && ::geteuid() != 0) {
    if (auto opts = keeperOptions(dir, logf)) {
      if (auto c = termhost::KeepClient::dial(*opts, false)) {
        client = std::move(*c);
        own = true;
      }
    }
  }
  if (!client) return;
  if (auto r = client->KillAll(); !r)
    logTo(logf, termhost::AuditLine("keeper_killall_failed").quoted("err", r.error()).str());
  if (own) client->Close();
}

std::vector<std::string> keeperShellBaseEnv() {
  const char* lang = std::getenv("LANG");
  return {std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8")};
}

}  // namespace mossgate::cmd
