// The "status" report of the host's pairing and daemon state: read only, it never
// creates or changes a state file.
#include "pkg/termhost/ky/pairing.h"

#include <sys/stat.h>

#include "pkg/base/files.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/ky/kyconn.h"
#include "pkg/termhost/store/status.h"
#include "pkg/termhost/store/store.h"
#include "pkg/termpair/termpair.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Json StatusReport(const std::string& dir, base::SysTime now) {
  auto [cfg, cfgErr] = LoadConfig(dir);
  if (!cfgErr.empty()) cfg = Config{};
  Credentials creds = LoadCredentials(dir).value_or(Credentials{});
  const bool paired = !creds.Wallet.empty() && !creds.HostToken.empty();

  base::Json j = base::Json::object();
  j["dir"] = dir;
  j["deviceId"] = cfg.DeviceID;
  j["enabled"] = ReadOptIn(dir);
  j["configured"] = !cfg.DeviceID.empty() && !cfg.TicketPublicKey.empty();
  j["hostVersion"] = std::string(kHostVersion);
  j["registered"] = !creds.DeviceSecret.empty();
  j["paired"] = paired;
  j["wallet"] = creds.Wallet;
  j["tokenValid"] = creds.TokenValid(now, 0s);
  j["pairingPending"] = !paired && creds.PairingLive(now);
  if (!cfg.ExpectWallet.empty()) j["expectWallet"] = cfg.ExpectWallet;
  if (cfg.EnableAfterPairing) j["enableAfterPairing"] = true;
  auto cli = ReadCliSettings(dir);
  j["cliEnabled"] = cli && cli->Enabled;
  if (cli && !cli->Blocked.empty()) j["cliBlocked"] = cli->Blocked.size();
  if (!creds.RejectedWallet.empty()) j["rejectedWallet"] = creds.RejectedWallet;
  if (RegistrationLost(dir)) j["registrationLost"] = true;
  if (!cfg.ServerURL.empty()) j["server"] = cfg.ServerURL;
  if (!creds.TokenExpiresAt.empty()) j["tokenExpiresAt"] = creds.TokenExpiresAt;
  const std::string keyPath = base::joinPath(dir, kHostKeyFile);
  if (fileExists(keyPath)) {
    j["identity"] = true;
    // Read only: the status never creates a key.
    if (checkPrivate(keyPath, 0600)) {
      if (auto pem = readFileErrno(keyPath)) {
        if (auto id = decodeHostKeyPEM(*pem)) j["hostKeyFingerprint"] = termpair::Fingerprint(id->PublicB64());
      }
    }
  }
  auto [st, stErr] = ReadStatus(dir);
  if (stErr.empty()) {
    if (auto d = base::parseJSON(encodeStatus(st))) j["daemon"] = *d;
  }
  return j;
}

}  // namespace mossgate::termhost
