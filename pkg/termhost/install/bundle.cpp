#include "pkg/termhost/install/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "pkg/base/json.h"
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

// ---- Owner pin ----------------------------------------------------------------------

namespace mossgate::termhost {

namespace {

bool validDeviceID(std::string_view id) {
  if (id.size() < 6 || id.size() > 12) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validWallet(std::string_view w) {
  if (w.size() != 42 || w[0] != '0' || w[1] != 'x') return false;
  for (char c : w.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encodePin(std::string_view deviceID, std::string_view wallet) {
  base::Json j = base::Json::object();
  j["device_id"] = std::string(deviceID);
  j["wallet"] = std::string(wallet);
  return base::marshalJSON(j) + "\n";
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::size_t kMaxPinBytes = 512;

}  // namespace

namespace ownerpin {

std::expected<std::string, std::string> Encode(std::string_view deviceID, std::string_view wallet) {
  std::string w(wallet);
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!w.empty() && sp(w.back())) w.pop_back();
  std::size_t lead = 0;
  while (lead < w.size() && sp(w[lead])) ++lead;
  w.erase(0, lead);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!validDeviceID(deviceID) || !validWallet(w)) return std::unexpected(std::string(kErrMalformed));
  return encodePin(deviceID, w);
}

std::expected<std::string, std::string> EncodeUnowned(std::string_view deviceID) {
  if (!validDeviceID(deviceID)) return std::unexpected(std::string(kErrMalformed));
  return encodePin(deviceID, "");
}

std::expected<Pin, std::string> Parse(std::string_view bytes) {
  const auto malformed = [] { return std::unexpected(std::string(kErrMalformed)); };
  if (bytes.size() > kMaxPinBytes) return malformed();
  // Strict: the parser's own callback sees every key, so a repeated key is caught.
  int keys = 0;
  bool dup = false, haveID = false, haveWallet = false;
  base::Json j;
  try {
    j = base::Json::parse(
        bytes,
        [&](int depth, base::Json::parse_event_t ev, base::Json& parsed) {
          if (ev == base::Json::parse_event_t::key && depth == 1) {
            ++keys;
            const std::string k = parsed.is_string() ? parsed.get<std::string>() : std::string();
            bool& seen = k == "device_id" ? haveID : haveWallet;
            if (k != "device_id" && k != "wallet") dup = true;
            else if (seen) dup = true;
            else seen = true;
          }
          return true;
        },
        false);
  } catch (...) {
    return malformed();
  }
  if (j.is_discarded() || !j.is_object() || dup || keys != 2 || !haveID || !haveWallet) return malformed();
  const auto& id = j["device_id"];
  const auto& w = j["wallet"];
  if (!id.is_string() || !w.is_string()) return malformed();
  Pin p{id.get<std::string>(), w.get<std::string>()};
  if (!validDeviceID(p.DeviceID) || (!p.Wallet.empty() && !validWallet(p.Wallet))) return malformed();
  return p;
}

std::expected<Pin, std::string> Read(const std::string& path) {
  const auto untrusted = [] { return std::unexpected(std::string(kErrUntrusted)); };
  const std::string dir = dirOf(path);
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The directory is opened without following a link, and the file is opened through
  // it: what is checked is what is read.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(std::string(errno == ENOENT ? kErrNoPin : kErrUntrusted));
  struct stat ds {};
  if (::fstat(dfd, &ds) != 0 || ds.st_uid != 0 || (ds.st_mode & 022) != 0) {
    ::close(dfd);
    return untrusted();
  }
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  int openErr = errno;
  ::close(dfd);
  if (fd < 0) return std::unexpected(std::string(openErr == ENOENT ? kErrNoPin : kErrUntrusted));
  struct stat fs {};
  std::string data;
  bool ok = ::fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_uid == 0 && (fs.st_mode & 022) == 0 &&
            fs.st_size <= static_cast<off_t>(kMaxPinBytes);
  if (ok) {
    char buf[kMaxPinBytes + 1];
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0 || (got += static_cast<std::size_t>(n)) == sizeof buf) break;
    }
    if (got > kMaxPinBytes) ok = false;
    data.assign(buf, got);
  }
  ::close(fd);
  if (!ok) return untrusted();
  return Parse(data);
}

}  // namespace ownerpin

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
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(fileErrorText("mkdir", dir, errno));
      if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fileErrorText("lstat", dir, errno));
      if (S_ISDIR(st.st_mode)) ::chmod(dir.c_str(), 0755);
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + ": not a directory (symlink?), refusing");
  }
  return WriteSystemFile(path, data, mode);
}

void clearCodeSwitchOnNewPin(const std::string& pinPath, std::string_view newPin) {
  auto cur = ownerpin::Read(pinPath);
  auto next = ownerpin::Parse(newPin);
  if (cur && next && *cur == *next) return;
  const std::string sw = dirOf(pinPath) + "/code_mode";
  struct stat st {};
  if (::lstat(sw.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(sw.c_str());
}

}  // namespace mossgate::termhost
