#include "pkg/deskhost/ownerpin/pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "platform/paths.h"

namespace mossgate::deskhost::ownerpin {

namespace {

bool validDeviceID(std::string_view id) { return base::allDigits(id, 6, 12); }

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

std::unexpected<std::string> fail(std::string_view err) { return std::unexpected(std::string(err)); }

// The trust test of an entry's status, taken without following links: owned by root,
// not a link, not writable by group or others, and of the expected type.
bool trustedRoot(const struct stat& st, bool dir) {
  if (st.st_uid != 0 || S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

std::expected<std::string, std::string> Encode(std::string_view deviceID, std::string_view wallet) {
  const std::string w = base::lowerASCII(base::trimSpace(wallet));
  if (!validDeviceID(deviceID) || !validWallet(w)) return fail(kErrMalformed);
  return encodePin(deviceID, w);
}

std::expected<std::string, std::string> EncodeUnowned(std::string_view deviceID) {
  if (!validDeviceID(deviceID)) return fail(kErrMalformed);
  return encodePin(deviceID, "");
}

ReadResult Parse(std::string_view bytes) {
  static constexpr base::JsonKey kKeys[] = {{"device_id", base::JsonKind::String},
                                            {"wallet", base::JsonKind::String}};
  if (bytes.empty() || bytes.size() > kMaxPinBytes || !base::exactKeys(bytes, kKeys, true))
    return fail(kErrMalformed);
  auto j = base::parseJSON(bytes);
  if (!j) return fail(kErrMalformed);
  Pin p{(*j)["device_id"].get<std::string>(), (*j)["wallet"].get<std::string>()};
  if (!validDeviceID(p.DeviceID) || (!p.Wallet.empty() && !validWallet(p.Wallet))) return fail(kErrMalformed);
  return p;
}

std::expected<std::string, std::string> ReadRootFile(const std::string& path, std::size_t limit) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The directory is opened without following a link, and the file through it.
  base::OwnedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) return fail(errno == ENOENT ? kErrNoPin : kErrUntrusted);
  struct stat ds {};
  if (::fstat(dfd.get(), &ds) != 0 || !trustedRoot(ds, true)) return fail(kErrUntrusted);
  // Non-blocking: a FIFO in the file's place must not hang the reader.
  base::OwnedFd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(errno == ENOENT ? kErrNoPin : kErrUntrusted);
  struct stat fs {};
  if (::fstat(fd.get(), &fs) != 0 || !trustedRoot(fs, false) || fs.st_size < 0 ||
      static_cast<std::uint64_t>(fs.st_size) > limit)
    return fail(kErrUntrusted);
  // One byte more than the file's size shows a file that grew meanwhile.
  const std::size_t want = std::min(limit, static_cast<std::size_t>(fs.st_size)) + 1;
  std::string data(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.get(), data.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kErrUntrusted);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return fail(kErrUntrusted);
  data.resize(got);
  return data;
}

ReadResult Read(const std::string& path) {
  auto data = ReadRootFile(path, kMaxPinBytes);
  if (!data) return std::unexpected(data.error());
  return Parse(*data);
}

std::string PinPath() { return platform::rootSupportFile(kPinFileName); }

std::string Check(const ReadResult& pin, std::string_view deviceID, bool required, std::string_view pairedWallet) {
  if (!pin) {
    if (pin.error() == kErrNoPin) return required ? std::string(kPinMissing) : std::string();
    return std::string(kPinInvalid);
  }
  if (pin->DeviceID != deviceID) return std::string(kPinDevice);
  if (pin->Unowned()) return std::string(kPinUnowned);
  if (!base::equalFold(pin->Wallet, base::trimSpace(pairedWallet))) return std::string(kPinWallet);
  return {};
}

std::string CheckCode(const ReadResult& pin, std::string_view deviceID, std::string_view pairedWallet) {
  if (!pin || !pin->Unowned()) return Check(pin, deviceID, true, pairedWallet);
  if (pin->DeviceID != deviceID) return std::string(kPinDevice);
  if (!base::trimSpace(pairedWallet).empty()) return std::string(kPinUnownedButPaired);
  return {};
}

}  // namespace mossgate::deskhost::ownerpin
