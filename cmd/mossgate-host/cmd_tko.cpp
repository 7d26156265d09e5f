// "takeover on|off|status": the owner's switch of browser takeover ("attn_takeover.json").
#include <cstdio>

#include "cmd/mossgate-host/cmd_help.h"
#include "cmd/mossgate-host/commands.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/flag.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/attn/switches.h"

namespace mossgate::cmd {

int cmdTakeover(Args args, const Stdio& io) {
  base::FlagSet fs("takeover");
  std::FILE* err = io.err;
  fs.setOutput([err](std::string_view t) { std::fwrite(t.data(), 1, t.size(), err); });
  fs.setUsage([] {});
  std::string dir;
  fs.stringVar(&dir, "dir", "", "config directory (default ~/.config/mossgate-host)");
  auto usage = [&] {
    std::fputs("usage: mossgate-host takeover on|off|status\n", io.err);
    return 2;
  };
  if (!fs.parse(args) || fs.args().size() != 1) return usage();
  const std::string word = fs.args()[0];
  if (word != "on" && word != "off" && word != "status") return usage();
  dir = helpDir(dir);
  if (word != "status") {
    if (auto w = termhost::WriteAttnTkoSwitch(dir, word == "on"); !w) return fail(io.err, w.error());
  }
  const bool on = termhost::ReadAttnTkoSwitch(dir);
  std::fprintf(io.out,
               "takeover: %s (an agent may ask you to take over one browser window from your "
               "phone: mossgate-host human-help / MCP request_human)\n",
               on ? "on" : "off");
  if (!on) return 0;
  if (auto s = termhost::ReadAttnSettings(dir); s) {
    std::string mode = s->Mode;
    if (mode != "on" && mode != "off" && mode != "auto") mode = s->Enabled ? "on" : "off";
    if (mode == "off") std::fputs("attention itself is turned off on this PC: mossgate-host attn auto\n", io.out);
  }
  std::fputs("on macOS the phone sees only that window while it is taken over (screen sharing must be "
             "on: mossgate-host screen enable)\n",
             io.out);
  return 0;
}

}  // namespace mossgate::cmd
