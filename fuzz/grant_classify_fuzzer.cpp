// Classifies arbitrary start records and command lines against a fixed grant folder:
// nothing may crash or hang, every verdict has a known kind and reason, an accepted
// command is rewritten to "/bin/sh" "-c" line in the folder, and any other record is
// left exactly as it came.
//
// Input: one selector byte, then the rest. Selector bit 0: the rest is an encoded start
// record (else a command line of a line-mode record); bits 1-2: the grant (0 normal,
// 1 trust with the folder, 2 trust without a folder, 3 normal); bit 3: the record's
// working directory is the folder's "src" (line mode only).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/exec/grant_classify.h"

using mossgate::fuzzsupport::check;
using namespace mossgate::termhost;

namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string home, folder;
  Folder() {
    const std::string root = fs::canonical(mossgate::fuzzsupport::scratchDir().path()).string();
    home = root + "/home";
    folder = home + "/proj";
    for (const char* d : {"/src", "/sub/.claude", "/links", "/.git/objects", "/glob"})
      fs::create_directories(folder + d);
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/.config/mossgate-host");
    using mossgate::fuzzsupport::writeAll;
    for (const char* f : {"/a.txt", "/b.o", "/-oCLAUDE.md", "/src/main.c", "/script.py",
                          "/build.sh", "/Makefile", "/glob/x1", "/glob/x2", "/glob/*"})
      writeAll(folder + f, "x\n");
    writeAll(folder + "/.git/HEAD", "ref: refs/heads/master\n");
    writeAll(folder + "/.git/config", "[core]\n\tbare = false\n");
    writeAll(home + "/.ssh/id_rsa", "KEY\n");
    fs::create_symlink("../../.ssh/id_rsa", folder + "/links/key");
    fs::create_symlink("links", folder + "/loop");
  }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

constexpr std::array<std::string_view, 16> kReasons = {
    "",           "power",       "unreadable",     "env",
    "secret",     "tamper",      "mossgate",       "agent_config",
    "outside_folder", "program_outside_folder", "not_allowlisted", "code",
    "install",    "delete_many", "runner",         "screenshot"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Folder& fx = folder();
  const std::uint8_t sel = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  ExecStart req;
  if (sel & 1) {
    auto decoded = DecodeExecStart(mossgate::base::ByteView(
        reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    if (!decoded) return 0;
    req = std::move(*decoded);
  } else {
    req.Args = {std::string(rest)};
    if (sel & 8) req.Cwd = fx.folder + "/src";
  }
  grantCtx ctx;
  ctx.home = fx.home;
  ctx.stateDir = fx.home + "/.config/mossgate-host";
  ctx.pathDirs = {"/usr/bin", "", "/bin"};
  const int grant = (sel >> 1) & 3;
  ctx.mode = grant == 1 || grant == 2 ? "trust" : "normal";
  ctx.folder = grant == 2 ? std::string() : fx.folder;

  const ExecStart orig = req;
  const grantVerdict v = classify(ctx, req);
  check(std::find(kReasons.begin(), kReasons.end(), v.reason) != kReasons.end());
  check(v.kind == "exec" || v.kind == "read" || v.kind == "write" || v.kind == "shot");
  if (v.kind == "exec") check(v.text == execShownCommand(orig));
  const bool rewritten = v.kind == "exec" && (v.reason.empty() || v.reason == "runner");
  if (!rewritten) {
    check(req == orig);
    return 0;
  }
  check(req.Args.size() == 3 && req.Args[0] == "/bin/sh" && req.Args[1] == "-c");
  check(req.Shell == kExecShellDefault);
  check((req.Flags & ~(kExecFlagStdin | kExecFlagJob | kExecFlagBackground)) == kExecFlagArgv);
  check(!req.Cwd.empty() && req.Cwd.front() == '/');
  if (!ctx.folder.empty()) check(under(req.Cwd, ctx.folder));
  check(req.Env == orig.Env);
  // A trust grant never leaves a runner for the owner.
  if (ctx.mode == "trust") check(v.reason.empty());
  return 0;
}
