#include "pkg/termhost/install/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "pkg/deskhost/codemode/files.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"

namespace mossgate::termhost {

std::expected<InstallFiles, std::string> BundleInstallPlan(std::string_view user, std::string_view home,
                                                           std::uint32_t uid) {
  if (!ValidUnixUser(user)) return std::unexpected(std::string(kErrInstallUserName));
  if (!SafeAbsPath(home)) return std::unexpected(std::string(kErrInstallHomePath));
  if (uid == 0) return std::unexpected(std::string("install: --user must be a non-root user"));
  return InstallFiles{
      {std::string(kBundlePlistPath), "0644", launchdPlist(kBundleLabel, user, home, kBundleProgram)},
      {std::string(kBundleOwnerFile), "0644", std::to_string(uid) + "\n"},
  };
}

}  // namespace mossgate::termhost

// ---- Around the owner pin --------------------------------------------------------------

namespace mossgate::termhost {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, std::string> bundlePinAllowed(const std::string& path, std::string_view wallet, bool resetOwner,
                                                  const OwnerPinReader& read) {
  if (wallet.empty())
    return std::unexpected(std::string("--bundle needs --expect-wallet 0x.. (the owner pin the screen host enforces)"));
  if (resetOwner) return {};
  auto pin = read(path);
  if (!pin) {
    if (pin.error() == ownerpin::kErrNoPin) return {};
    return std::unexpected("the existing owner pin " + path + " cannot be trusted; replace it with --reset-owner");
  }
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  if (lower(pin->Wallet) == lower(wallet)) return {};
  return std::unexpected("this machine is pinned to owner " + pin->Wallet + "; pass --reset-owner to change the owner");
}

std::expected<void, std::string> writeBundleFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  if (dir == platform::rootPath(kBundleSupportDir) || dir == platform::rootSupportDir()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(fileErrorText("lstat", dir, errno));
      // Made with its missing parents, each mode 0755 whatever the umask.
      std::string made;
      for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        made = dir.substr(0, i);
        if (::mkdir(made.c_str(), 0755) == 0) {
          ::chmod(made.c_str(), 0755);
        } else if (errno != EEXIST) {
          return std::unexpected(fileErrorText("mkdir", made, errno));
        }
      }
      if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fileErrorText("lstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + ": not a directory (symlink?), refusing");
  }
  return WriteSystemFile(path, data, mode);
}

void clearCodeSwitchOnNewPin(const std::string& pinPath, std::string_view newPin) {
  auto cur = ownerpin::Read(pinPath);
  auto next = ownerpin::Parse(newPin);
  if (cur && next && *cur == *next) return;
  const std::string sw = deskhost::codemode::RootPath(pinPath);
  struct stat st {};
  if (::lstat(sw.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(sw.c_str());
}

}  // namespace mossgate::termhost
