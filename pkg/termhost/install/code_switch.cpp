#include "pkg/termhost/install/code_switch.h"

#include <sys/stat.h>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/termhost/install/bundle.h"

namespace mossgate::termhost {

namespace codemode = deskhost::codemode;

namespace {

// Windows PCs take at most this many characters in the code field.
constexpr std::size_t kWindowsCodeMax = 10;

// The fields a switch write does not set, from the switch of the pinned device.
struct Kept {
  std::string deviceID;
  bool own = false;  // the current switch reads and names the pinned device
  codemode::Switch current;
};

std::expected<Kept, std::string> pinnedSwitch(const std::string& pinPath) {
  auto pin = ownerpin::Read(pinPath);
  if (!pin) return std::unexpected("no valid owner pin (" + pin.error() + "): set up remote control first");
  Kept k;
  k.deviceID = pin->DeviceID;
  if (auto sw = codemode::ReadSwitch(codemode::RootPath(pinPath)); sw && sw->DeviceID == pin->DeviceID) {
    k.own = true;
    k.current = *sw;
  }
  return k;
}

std::expected<CodeSwitchWritten, std::string> store(const std::string& pinPath, const CodeSwitchWritten& w) {
  auto bytes = codemode::EncodeSwitch(w.DeviceID, w.Enabled, w.Prompt, w.Term);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = writeBundleFile(codemode::RootPath(pinPath), *bytes, 0644); !r) return std::unexpected(r.error());
  return w;
}

}  // namespace

std::string encodeCodeReport(const codeReport& r) {
  base::Json j = base::Json::object();
  j["supported"] = r.Supported;
  base::putNonEmpty(j, "deviceId", r.DeviceID);
  j["enabled"] = r.Enabled;
  j["prompt"] = r.Prompt;
  j["switchOk"] = r.SwitchOK;
  base::putNonEmpty(j, "reason", r.Reason);
  j["codeSet"] = r.CodeSet;
  j["rotateEach"] = r.RotateEach;
  j["paused"] = r.Paused;
  base::putNonZero(j, "pausedAt", r.PausedAt);
  j["windowsTypable"] = r.WindowsTypable;
  j["terminal"] = r.Terminal;
  return base::marshalJSON(j);
}

codeReport codeStatus(const std::string& dir, const std::string& pinPath) {
  codeReport r;
  auto pin = ownerpin::Read(pinPath);
  if (pin) r.DeviceID = pin->DeviceID;
  auto sw = codemode::ReadSwitch(codemode::RootPath(pinPath));
  if (!sw) {
    r.Reason = sw.error() == codemode::kErrNoFile ? "off" : "switch_invalid";
  } else if (!pin) {
    r.Reason = "no_owner_pin";
  } else if (sw->DeviceID == pin->DeviceID) {
    r.SwitchOK = true;
    r.Enabled = sw->Enabled;
    r.Prompt = sw->Prompt;
    r.Terminal = sw->Term;
    if (!sw->Enabled) r.Reason = "off";
  } else {
    r.Reason = "switch_other_device";
  }
  if (!dir.empty()) {
    if (auto o = codemode::ReadOwner(dir)) {
      r.CodeSet = true;
      r.RotateEach = o->RotateEach;
      r.Paused = o->Paused;
      r.PausedAt = o->PausedAt;
      r.WindowsTypable = o->Code.size() <= kWindowsCodeMax &&
                         deskhost::auth::codeShape(o->Code, codemode::kCodeMin, codemode::kCodeMax);
    }
  }
  return r;
}

std::expected<CodeSwitchWritten, std::string> writeCodeSwitch(const std::string& pinPath, bool enabled,
                                                              bool prompt) {
  auto k = pinnedSwitch(pinPath);
  if (!k) return std::unexpected(k.error());
  return store(pinPath, {k->deviceID, enabled, prompt, k->own && k->current.Term});
}

std::expected<CodeSwitchWritten, std::string> setCodePrompt(const std::string& pinPath, bool prompt) {
  auto k = pinnedSwitch(pinPath);
  if (!k) return std::unexpected(k.error());
  return store(pinPath, {k->deviceID, k->own && k->current.Enabled, prompt, k->own && k->current.Term});
}

std::expected<CodeSwitchWritten, std::string> setCodeTerminal(const std::string& pinPath, bool term) {
  auto k = pinnedSwitch(pinPath);
  if (!k) return std::unexpected(k.error());
  return store(pinPath, {k->deviceID, k->own && k->current.Enabled, !k->own || k->current.Prompt, term});
}

bool setupTermValue(const std::string& pinPath) {
  auto sw = codemode::ReadSwitch(codemode::RootPath(pinPath));
  if (sw) return sw->Term;
  struct stat st {};
  if (::lstat(base::joinPath(base::dirOf(pinPath), kCodeTermDecidedFile).c_str(), &st) == 0) return false;
  return sw.error() == codemode::kErrNoFile;
}

std::expected<void, std::string> markTermDecided(const std::string& pinPath) {
  return writeBundleFile(base::joinPath(base::dirOf(pinPath), kCodeTermDecidedFile), "1\n", 0644);
}

std::string groupID(std::string_view id) {
  std::string out;
  out.reserve(id.size() + id.size() / 3);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

}  // namespace mossgate::termhost
