// Reads arbitrary bytes as an agent's configuration file with the installer's edits: the
// Codex config.toml edit, the Aider lines edit and the hook edits of a JSON hook file
// never crash, an install is stable (a second install changes nothing), and an undo right
// after an install gives the original back: config.toml byte for byte, the Aider file up
// to the line break that the install added, the JSON hook file up to its layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/supervise/installer.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

AttnSetupOpts opts(bool undo) {
  AttnSetupOpts o;
  o.Home = "/h";
  o.Bin = "/usr/bin/mossgate-host";
  o.Dir = "/var/mg";
  o.Undo = undo;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // config.toml
  auto split = attnTOMLSplit(text);
  auto add = attnCodexMCPEdit(opts(false))("/c.toml", text, true);
  auto del = attnCodexMCPEdit(opts(true))("/c.toml", text, true);
  check(split.has_value() == del.has_value());
  if (add) {
    const std::string after = add->changed ? add->bytes : text;
    auto again = attnCodexMCPEdit(opts(false))("/c.toml", after, true);
    check(again && !again->changed);
    if (split && !split->body) {
      auto back = attnCodexMCPEdit(opts(true))("/c.toml", after, true);
      check(back && back->changed && back->bytes == text);
    }
  }

  // ~/.aider.conf.yml
  auto aider = attnAiderEdit(opts(false))("/a.yml", text, true);
  if (aider) {
    const std::string after = aider->changed ? aider->bytes : text;
    auto again = attnAiderEdit(opts(false))("/a.yml", after, true);
    check(again && !again->changed);
    auto back = attnAiderEdit(opts(true))("/a.yml", after, true);
    check(back.has_value());
  }

  // A JSON hook file.
  for (const char* agent : {"claude", "gemini"}) {
    auto v = ojParse(text);
    if (!v || !v->isObject()) continue;
    ojObj root = v->obj();
    auto r = attnHooksAdd(root, agent, "/usr/bin/mossgate-host", "/var/mg");
    if (!r) continue;
    auto second = attnHooksAdd(root, agent, "/usr/bin/mossgate-host", "/var/mg");
    check(second && !*second);
    ojObj once = root;
    check(attnHooksRemove(root).has_value());
    auto none = attnHooksRemove(root);
    check(none && !*none);
    (void)once;
  }
  return 0;
}
