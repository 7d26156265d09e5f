// "migrate-pin" (root) and "pin-info" (the owner): the owner pin of an older package
// install's "expect_wallet", confirmed against the owner's own pairing.
#include "cmd/mossgate-host/migrate_pin.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/mossgate-host/common.h"
#include "cmd/mossgate-host/system_common.h"
#include "pkg/base/context.h"
#include "pkg/base/flag.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/install/bundle.h"
#include "pkg/termhost/install/install.h"
#include "pkg/termhost/install/privdrop_unix.h"
#include "pkg/termhost/ky/credentials.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"

namespace mossgate::cmd {

namespace {

namespace ownerpin = termhost::ownerpin;

// The most bytes read of the owner file and of the old expected wallet.
constexpr std::size_t kOwnerFileLimit = 64;
constexpr std::size_t kExpectWalletLimit = 128;
// "pin-info" only reads two small files; a step that hangs is ended.
constexpr auto kPinInfoLimit = std::chrono::seconds(60);

void line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// The path as it stands on a real system (the test root taken off), for messages.
std::string shown(const std::string& path) { return platform::unrootPath(path); }

}  // namespace

std::string encodePinInfo(const pinInfo& p) {
  base::Json j = base::Json::object();
  j["deviceId"] = p.DeviceID;
  j["pairedWallet"] = p.PairedWallet;
  return base::marshalJSON(j);
}

std::optional<pinInfo> decodePinInfo(std::string_view text) {
  auto j = base::parseJSON(base::trimSpace(text));
  if (!j || !j->is_object()) return std::nullopt;
  pinInfo p;
  base::ObjectReader rd(*j);
  rd.get("deviceId", p.DeviceID).get("pairedWallet", p.PairedWallet);
  if (!rd.ok()) return std::nullopt;
  return p;
}

pinInfo readPinInfo(const std::string& dir) {
  pinInfo info;
  auto creds = termhost::LoadCredentials(dir);
  if (!creds) return info;
  info.DeviceID = creds->DeviceID;
  if (creds->DeviceID.empty() || creds->HostToken.empty() || !creds->RejectedWallet.empty()) return info;
  const std::string wallet(base::trimSpace(creds->Wallet));
  auto [cfg, err] = termhost::LoadConfig(dir);
  if (!err.empty()) return info;
  const std::string_view expected = base::trimSpace(cfg.ExpectWallet);
  if (expected.empty() || base::equalFold(expected, wallet)) info.PairedWallet = wallet;
  return info;
}

std::expected<std::string, std::string> migratePin(std::string_view expectWallet, std::string_view deviceID,
                                                   std::string_view pairedWallet) {
  const std::string expected = base::lowerASCII(base::trimSpace(expectWallet));
  if (expected.empty()) return std::unexpected(std::string("the old expect_wallet file is empty (no owner was set)"));
  if (pairedWallet.empty()) return std::unexpected(std::string("this Mac is not paired (or its pairing was refused)"));
  if (!base::equalFold(pairedWallet, expected))
    return std::unexpected("this Mac is paired to " + base::lowerASCII(pairedWallet) + ", not to the expected owner " +
                           expected);
  return ownerpin::Encode(deviceID, expected);
}

std::string pinRepairHint(std::string_view user) {
  // The desktop package's install on this system: the installed program, and the
  // flags that write the owner pin here.
  return "sudo " + std::string(platform::kHostProgram) + " install --desktop --os linux --user " +
         std::string(user.empty() ? "<owner>" : user) + " --expect-wallet 0xOWNER_WALLET";
}

int migratePinAsRoot(const Stdio& io, const MigrateOps& ops) {
  if (!isRoot()) return fail(io.err, "migrate-pin: run as root (the .pkg postinstall does)");
  const std::string pinPath = platform::rootSupportFile(ownerpin::kPinFileName);
  const std::string ownerPath = platform::rootSupportFile("owner");
  const std::string expectPath = platform::rootSupportFile("expect_wallet");

  // An existing valid pin is never replaced.
  auto pin = ownerpin::Read(pinPath);
  if (pin) {
    line(io.out, "owner pin present");
    return 0;
  }
  if (pin.error() != ownerpin::kErrNoPin)
    return fail(io.err, shown(pinPath) + " cannot be trusted; re-run: " + pinRepairHint("") + " --reset-owner");

  auto ownerText = ownerpin::ReadRootFile(ownerPath, kOwnerFileLimit);
  if (!ownerText) return fail(io.err, "no trusted owner file; run: " + pinRepairHint(""));
  std::int64_t uid = 0;
  const auto users = ops.Users ? ops.Users : std::function<std::optional<UserRecord>(std::int64_t)>(userByUID);
  std::optional<UserRecord> rec;
  if (base::parseInt(base::trimSpace(*ownerText), uid) && uid > 0 && uid <= 0xffffffffLL) rec = users(uid);
  if (!rec) return fail(io.err, "owner uid unknown; run: " + pinRepairHint(""));
  const std::string hint = pinRepairHint(rec->Username);

  auto expectWallet = ownerpin::ReadRootFile(expectPath, kExpectWalletLimit);
  if (!expectWallet) return fail(io.err, "no trusted " + shown(expectPath) + " to migrate; run: " + hint);

  auto ids = userIDsMax(rec, 16);
  if (!ids) return fail(io.err, ids.error());
  std::string program = ops.Program;
  if (program.empty()) {
    auto self = ownExecutable();
    if (!self) return fail(io.err, "cannot find executable path");
    program = *self;
  }

  // The owner's own view of the pairing, read by this program running as the owner.
  auto limit = base::Context::withTimeout(base::Context::background(), kPinInfoLimit);
  auto cmd = termhost::UserStepCommandContext(
      limit, program, {"pin-info", "--dir", rec->HomeDir + "/.config/mossgate-host"}, ids->uid, ids->gid,
      ids->groups, termhost::UserStepEnv(rec->Username, rec->HomeDir, termhost::processEnv));
  std::fflush(io.err);
  termhost::StepOutput step = termhost::runCaptured(*cmd, ::fileno(io.err));
  std::optional<pinInfo> info;
  if (step.err.empty()) info = decodePinInfo(step.out);
  if (!info) return fail(io.err, "could not read the owner's registration; run: " + hint);

  auto bytes = migratePin(*expectWallet, info->DeviceID, info->PairedWallet);
  if (!bytes) return fail(io.err, "owner pin not migrated: " + bytes.error() + "; run: " + hint);
  if (auto w = termhost::writeBundleFile(pinPath, *bytes, 0644); !w) return fail(io.err, w.error());
  line(io.out, "owner pin written from " + shown(expectPath) + " (device " + info->DeviceID + ")");
  return 0;
}

int cmdMigratePin(Args, const Stdio& io) { return migratePinAsRoot(io, {}); }

int cmdPinInfo(Args args, const Stdio& io) {
  base::FlagSet fs("pin-info");
  fs.setOutput([&io](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), io.err);
    std::fflush(io.err);
  });
  std::string dir;
  fs.stringVar(&dir, "dir", "", "config directory");
  if (!fs.parse(args)) return 2;
  if (isRoot() || dir.empty()) {
    line(io.err, "pin-info: run by migrate-pin as the owner");
    return 2;
  }
  line(io.out, encodePinInfo(readPinInfo(dir)));
  return 0;
}

}  // namespace mossgate::cmd
