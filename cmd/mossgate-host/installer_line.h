// The installer line and the pairing lines: what "install" and "pair" print once a
// pairing code is known, or when they fail.
//
// The installer line is one JSON object on one line of standard output, read by install
// scripts. Its keys are written in sorted order: "deviceId", "dryRun" (only with a
// plan), "error" (only when not empty), "expectWallet" (only when not empty), "files"
// (only with a plan), "hostVersion", "message" (whenever "error" is present),
// "pairingCode", "pairingExpiresAt".
//
// Plain functions that only write to the given streams; nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "cmd/mossgate-host/commands.h"
#include "pkg/base/json.h"
#include "pkg/termhost/ky/pairing.h"

namespace mossgate::cmd {

// The web application the owner uses: its host name, and the page where a pairing code
// is entered.
inline constexpr std::string_view kWebAppHost = "mossgate.cloud";
inline constexpr std::string_view kPairPageURL = "https://mossgate.cloud/pair";

// The values of one installer line.
struct InstallerLine {
  const base::Json* files = nullptr;  // the plan: array of {"path","mode","content"}; or none
  std::string deviceId;
  std::string pairingCode;
  std::string pairingExpiresAt;
  std::string hostVersion;
  std::string error;    // snake_case code, or empty
  std::string message;  // written whenever error is not empty
  std::string expectWallet;
};

// The line's text, without the final line feed. A plan makes "dryRun" true and
// "files" the plan (an absent or non-array plan is written as it is given).
std::string encodeInstallerLine(const InstallerLine& line);

// With json: the installer line and a line feed on io.out. Without it: when error is
// not empty, "mossgate-host: " + message on io.err; nothing otherwise. Returns code.
int emit(const Stdio& io, bool json, const InstallerLine& line, int code);

// emit with exit code 1, the program's version, the code and the error's text as
// message; every other value empty.
int emitErr(const Stdio& io, bool json, std::string_view code, std::string_view err);

// The success output of a pairing start, and 0. With json: the installer line of the
// result (its error and message only when the error is set; the fingerprint is not part
// of it). Without: the pairing code with its expiry, where to enter it, the device and
// host key fingerprint to compare, and the expected owner when one is set.
int printPairing(const Stdio& io, bool json, const termhost::PairResult& result,
                 std::string_view fingerprint);

}  // namespace mossgate::cmd
