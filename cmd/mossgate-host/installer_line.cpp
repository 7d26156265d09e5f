#include "cmd/mossgate-host/installer_line.h"

#include <cstdio>

#include "build_config.h"
#include "cmd/mossgate-host/common.h"

namespace mossgate::cmd {
namespace {

void write(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

std::string encodeInstallerLine(const InstallerLine& line) {
  // Members in sorted key order, as the installer contract reads them.
  base::Json o = base::Json::object();
  o["deviceId"] = line.deviceId;
  if (line.files) o["dryRun"] = true;
  if (!line.error.empty()) o["error"] = line.error;
  if (!line.expectWallet.empty()) o["expectWallet"] = line.expectWallet;
  if (line.files) o["files"] = *line.files;
  o["hostVersion"] = line.hostVersion;
  if (!line.error.empty()) o["message"] = line.message;
  o["pairingCode"] = line.pairingCode;
  o["pairingExpiresAt"] = line.pairingExpiresAt;
  return base::marshalJSON(o);
}

int emit(const Stdio& io, bool json, const InstallerLine& line, int code) {
  if (json) {
    write(io.out, encodeInstallerLine(line) + "\n");
  } else if (!line.error.empty()) {
    printError(io.err, line.message);
  }
  std::fflush(io.out);
  return code;
}

int emitErr(const Stdio& io, bool json, std::string_view code, std::string_view err) {
  InstallerLine line;
  line.hostVersion = build::kVersion;
  line.error = code;
  line.message = err;
  return emit(io, json, line, 1);
}

int printPairing(const Stdio& io, bool json, const termhost::PairResult& r,
                 std::string_view fingerprint) {
  if (json) {
    InstallerLine line;
    line.deviceId = r.DeviceID;
    line.pairingCode = r.PairingCode;
    line.pairingExpiresAt = r.PairingExpiresAt;
    line.hostVersion = r.HostVersion;
    if (!r.Error.empty()) {
      line.error = r.Error;
      line.message = r.Message;
    }
    line.expectWallet = r.ExpectWallet;
    return emit(io, true, line, 0);
  }
  std::string text = "Pairing code:  " + r.PairingCode + "   (valid until " + r.PairingExpiresAt +
                     ", single use)\n";
  text += "Sign in at " + std::string(kPairPageURL) +
          " with the wallet that should own this machine and enter the code.\n";
  text += "Only continue if the page shows device " + r.DeviceID + " and host key fingerprint\n";
  text += "  " + std::string(fingerprint) + "\n";
  if (!r.ExpectWallet.empty())
    text += "Only " + r.ExpectWallet +
            " can own this machine (a pairing to any other wallet is refused).\n";
  write(io.out, text);
  std::fflush(io.out);
  return 0;
}

}  // namespace mossgate::cmd
