// Parses arbitrary lines of the grant shell language: nothing may crash, every refusal
// is "unreadable", and the rendering of an accepted parse parses back to the same
// commands, with git hardened and glob words behind "./" as the renderer writes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/exec/grant_shell.h"

using mossgate::termhost::hardenGit;
using mossgate::termhost::parseShell;
using mossgate::termhost::renderShell;
using mossgate::termhost::shCmd;

namespace {

// The renderer writes a quote inside a word as '\'' for /bin/sh; the parser, which
// knows no backslash, reads the same word from '"'"'. The pattern occurs nowhere else in
// a rendering: a quote there only opens, closes or escapes.
std::string forParser(const std::string& rendered) {
  std::string out;
  for (std::size_t i = 0; i < rendered.size();) {
    if (rendered.compare(i, 4, "'\\''") == 0) {
      out += "'\"'\"'";
      i += 4;
    } else {
      out.push_back(rendered[i++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmds = parseShell(line);
  if (!cmds) {
    if (cmds.error() != "unreadable") std::abort();
    return 0;
  }
  if (cmds->empty() || !cmds->back().sep.empty()) std::abort();
  std::vector<shCmd> want;
  for (const shCmd& c : *cmds) {
    if (c.words.size() != c.globs.size()) std::abort();
    if (c.words.empty() && c.redirs.empty()) std::abort();
    shCmd h = hardenGit(c);
    for (std::size_t i = 0; i < h.words.size(); ++i)
      if (h.globs[i] && !h.words[i].starts_with("/")) h.words[i] = "./" + h.words[i];
    want.push_back(std::move(h));
  }
  const std::string rendered = renderShell(*cmds);
  auto again = parseShell(forParser(rendered));
  if (!again || *again != want) std::abort();
  return 0;
}
