// "code": manages the access code for connecting with ID and code, and (as root) the
// switch that allows it on this machine.
#include "cmd/mossgate-host/cmd_code.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/mossgate-host/common.h"
#include "pkg/base/flag.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/termhost/install/code_switch.h"

namespace mossgate::cmd {
namespace {

namespace codemode = deskhost::codemode;

// Longest line "code set -" reads from standard input.
constexpr std::size_t kMaxCodeLine = 64;

constexpr std::string_view kShapeMessage =
    "the code must be 8-10 letters and digits with at least two of: lower case, upper case, digits";

void write(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

int usage(const Stdio& io) {
  write(io.err, kCodeUsage);
  return 2;
}

// Sub-commands that take one value right after their name.
bool takesValue(std::string_view sub) {
  return sub == "set" || sub == "rotate-each" || sub == "prompt" || sub == "terminal";
}

// One line of at most kMaxCodeLine bytes, up to and with the first line feed; the end of
// the input or a read error ends it too. Trailing CR and LF are removed.
std::string readCodeLine(std::FILE* in) {
  std::string line;
  while (line.size() < kMaxCodeLine) {
    int c = std::fgetc(in);
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string statusText(const termhost::codeReport& r) {
  std::string t = "connect with ID and code: ";
  if (r.Enabled) {
    t += "on";
    if (r.Prompt) t += " (asks at the computer before each connection)";
  } else {
    t += "off";
  }
  t += '\n';
  if (!r.DeviceID.empty()) t += "device ID: " + termhost::groupID(r.DeviceID) + "\n";
  if (r.CodeSet && r.Paused)
    t += "code: PAUSED after too many wrong codes (mossgate-host code resume, or code rotate)\n";
  else if (r.CodeSet)
    t += "code: set (mossgate-host code show)\n";
  else
    t += "code: not set yet (mossgate-host code rotate)\n";
  if (r.CodeSet && !r.WindowsTypable)
    t += "note: this code is longer than 10 characters, so it can't be typed on a Windows PC (set a new one: "
         "mossgate-host code rotate)\n";
  if (r.RotateEach) t += "a new code after each session: on\n";
  return t;
}

// The user sub-commands, on the resolved state directory.
int userCommand(const std::string& sub, const std::string& value, bool json, const std::string& dir,
                const Stdio& io) {
  if (sub == "set") {
    if (value != "-") {
      write(io.err, "mossgate-host code set: give the code on stdin: mossgate-host code set -\n");
      return 2;
    }
    const std::string code = readCodeLine(io.in);
    if (auto r = codemode::SetCode(dir, code); !r)
      return fail(io.err, r.error() == codemode::kErrMalformed ? kShapeMessage : r.error());
    write(io.out, "code set\n");
    return 0;
  }
  if (sub == "show") {
    auto o = codemode::EnsureCode(dir);
    if (!o) return fail(io.err, o.error());
    write(io.out, o->Code + "\n");
    return 0;
  }
  if (sub == "rotate") {
    auto r = codemode::Rotate(dir);
    if (!r) return fail(io.err, r.error());
    write(io.out, r->Code + "\n");
    return 0;
  }
  if (sub == "resume") {
    if (auto r = codemode::Resume(dir); !r) return fail(io.err, r.error());
    write(io.out, "code connections resumed\n");
    return 0;
  }
  if (sub == "rotate-each") {
    if (value != "on" && value != "off") return usage(io);
    if (auto r = codemode::SetRotateEach(dir, value == "on"); !r) return fail(io.err, r.error());
    write(io.out, "a new code after each session: " + value + "\n");
    return 0;
  }
  if (sub == "status") {
    auto r = termhost::codeStatus(dir, deskhost::ownerpin::PinPath());
    write(io.out, json ? termhost::encodeCodeReport(r) + "\n" : statusText(r));
    return 0;
  }
  return usage(io);
}

}  // namespace

int cmdCodeRoot(std::string_view sub, std::string_view value, bool noPrompt, const std::string& pinPath,
                const Stdio& io) {
  if (!isRoot()) {
    write(io.err, "mossgate-host code " + std::string(sub) +
                      ": needs root (an administrator decides who may connect with a code); use the Mossgate app, "
                      "or sudo\n");
    return 2;
  }
  std::expected<termhost::CodeSwitchWritten, std::string> w;
  if (sub == "on") {
    w = termhost::writeCodeSwitch(pinPath, true, !noPrompt);
  } else if (sub == "off") {
    w = termhost::writeCodeSwitch(pinPath, false, true);
  } else if (sub == "prompt" && (value == "on" || value == "off")) {
    w = termhost::setCodePrompt(pinPath, value == "on");
  } else {
    return usage(io);
  }
  if (!w) return fail(io.err, w.error());
  if (w->Enabled) {
    std::string t = "connect with ID and code: on for device " + termhost::groupID(w->DeviceID) +
                    " (anyone with the code can control this computer's screen)\n";
    if (w->Prompt)
      t += "each connection is asked at the computer (no desktop session = every code connection is refused; use "
           "--no-prompt there)\n";
    write(io.out, t);
  } else {
    write(io.out, "connect with ID and code: off\n");
  }
  return 0;
}

int cmdCodeTerminal(std::string_view value, const std::string& pinPath, const Stdio& io) {
  if (!isRoot()) {
    write(io.err,
          "mossgate-host code terminal: needs root; use the Mossgate app (it asks for this computer's password), or "
          "sudo\n");
    return 2;
  }
  if (value != "on" && value != "off") return usage(io);
  auto w = termhost::setCodeTerminal(pinPath, value == "on");
  if (!w) return fail(io.err, w.error());
  write(io.out, std::string("terminal with ID and code: ") + (w->Term ? "on" : "off") + "\n");
  return 0;
}

int cmdCode(Args args, const Stdio& io) {
  if (args.empty()) return usage(io);
  const std::string sub = args[0];

  // The value of a sub-command that takes one: the next word, unless it looks like a
  // long flag. A single dash is a value ("set -").
  std::string value;
  std::size_t rest = 1;
  if (takesValue(sub) && args.size() > 1 && !(args[1].size() >= 2 && args[1].starts_with("--"))) {
    value = args[1];
    rest = 2;
  }

  base::FlagSet fs("code " + sub, base::FlagSet::ErrorHandling::ContinueOnError);
  fs.setOutput([&io](std::string_view s) { write(io.err, s); });
  common c;
  c.bind(fs);
  bool json = false, noPrompt = false;
  fs.boolVar(&json, "json", false, "status: one JSON line");
  fs.boolVar(&noPrompt, "no-prompt", false,
             "on: do not ask at the computer before each code connection (headless machines)");
  const std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());
  if (auto parsed = fs.parse(words); !parsed) {
    if (parsed.error().help) return 0;
    return usage(io);
  }
  if (fs.nArg() != 0) return usage(io);

  const std::string pinPath = deskhost::ownerpin::PinPath();
  if (sub == "on" || sub == "off" || sub == "prompt") return cmdCodeRoot(sub, value, noPrompt, pinPath, io);
  if (sub == "terminal") return cmdCodeTerminal(value, pinPath, io);

  auto dir = c.resolve();
  if (!dir) return fail(io.err, dir.error());
  return userCommand(sub, value, json, *dir, io);
}

}  // namespace mossgate::cmd
