#include "cmd/mossgate-host/system_boot.h"

#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/hostsys/secret.h"
#include "platform/subprocess.h"
#include "platform/sysrun.h"

namespace mossgate::cmd {

namespace {

// Runs fdesetup with args and in on its standard input, under the fixed environment. The
// runner's copy of in is sized before it is filled (so no reallocation leaves bytes
// behind) and wiped when the run returns.
platform::RunResult fdesetup(const std::vector<std::string>& args, std::span<const std::uint8_t> in,
                             std::chrono::seconds limit) {
  platform::RunRequest req;
  req.argv.push_back(platform::sysPath(hostsys::kSysFdesetup));
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = std::vector<std::string>(std::begin(platform::kSysRunEnv), std::end(platform::kSysRunEnv));
  req.dir = std::string(1, '/');
  req.input.reserve(in.size());
  req.input.append(reinterpret_cast<const char*>(in.data()), in.size());
  req.combined = true;
  req.limit = limit;
  req.maxOut = platform::kSysRunMaxOut;
  req.ownGroup = true;
  platform::RunResult r = platform::Run(req);
  hostsys::wipeBytes(req.input.data(), req.input.size());
  return r;
}

bool saysTrue(const std::vector<std::string>& args) {
  const platform::RunResult r = fdesetup(args, {}, hostsys::kFdesetupAskLimit);
  return base::trimSpace(r.out) == "true";
}

}  // namespace

hostsys::AuthRestartDeps systemAuthRestartDeps() {
  hostsys::AuthRestartDeps d;
  d.Run = [](std::span<const std::uint8_t> in, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    const platform::RunResult r = fdesetup(args, in, hostsys::kAuthRestartLimit);
    if (!r.err.empty()) return std::unexpected(r.err);
    return {};
  };
  d.FileVault = [] { return saysTrue({"isactive"}); };
  d.Supported = [] { return saysTrue({"supportsauthrestart"}); };
  return d;
}

hostsys::PowerDeps systemPowerDeps() { return hostsys::RootPowerDeps(); }

}  // namespace mossgate::cmd
