#include "pkg/termhost/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "pkg/base/json.h"

namespace mossgate::termhost {
namespace {

void (*gBeforeRename)(const std::string&) = nullptr;

// The C library's text for err, starting in lower case ("no such file or directory").
std::string errText(int err) {
  std::string msg = std::strerror(err);
  if (msg.size() > 1 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// "op path: no such file or directory", the form file errors take throughout the daemon.
std::string fsError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(errText(err));
  return out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::uint32_t randomNumber() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return fallback();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::string, int> readFileErrno(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string fileErrorText(std::string_view op, std::string_view path, int err) {
  return fsError(op, path, err);
}

void setBeforeRenameHookForTesting(void (*fn)(const std::string&)) { gBeforeRename = fn; }

std::expected<std::string, std::string> DefaultDir() {
  if (const char* d = std::getenv("MOSSGATE_HOST_DIR"); d && *d) return std::string(d);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    return joinPath(x, "mossgate-host");
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    // No HOME: the account database still names the home directory.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0])
      home = result->pw_dir;
  }
  if (home.empty()) return std::unexpected(std::string("$HOME is not defined"));
  return joinPath(joinPath(home, ".config"), "mossgate-host");
}

std::expected<void, std::string> EnsureDir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(fsError("mkdir", dir, ENOENT));
  // Create each missing component from the top down.
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/') continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return std::unexpected(fsError("mkdir", partial, e));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fsError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fsError("mkdir", dir, ENOTDIR));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(fsError("chmod", dir, errno));
  return {};
}

std::expected<void, std::string> checkPrivate(const std::string& path, mode_t want) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fsError("stat", path, errno));
  unsigned perm = st.st_mode & 0777;
  if ((perm & 077) == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, ": permissions %o, want %o (fix with chmod %o)", perm,
                static_cast<unsigned>(want), static_cast<unsigned>(want));
  return std::unexpected(path + buf);
}

namespace {

enum class Place { Replace, CreateOnly };

// The atomic writer. With Place::CreateOnly the finished file is linked into place
// instead of renamed, so that an existing target (say, one that another process created
// meanwhile) is never replaced: that case answers EEXIST in *exists.
std::expected<void, std::string> placeFile(const std::string& path, std::string_view data, mode_t mode,
                                           Place place, bool* exists) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, ".tmp-" + std::to_string(randomNumber()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(fsError("open", tmp, errno));

  auto fail = [&](std::string_view op, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fsError(op, tmp, err));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (gBeforeRename) gBeforeRename(tmp);
  if (place == Place::Replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected("rename " + tmp + " " + path + ": " + errText(e));
    }
  } else {
    int lrc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (lrc != 0) {
      if (e == EEXIST && exists) *exists = true;
      return std::unexpected("link " + tmp + " " + path + ": " + errText(e));
    }
  }
  // Make the rename itself durable. File systems that cannot sync a directory answer
  // EINVAL; the replacement has happened either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(fsError("open", dir, errno));
  int src = ::fsync(dfd);
  int se = errno;
  ::close(dfd);
  if (src != 0 && se != EINVAL) return std::unexpected(fsError("sync", dir, se));
  return {};
}

}  // namespace

std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t mode) {
  return placeFile(path, data, mode, Place::Replace, nullptr);
}

std::string encodeConfig(const Config& c) {
  base::Json j = base::Json::object();
  j["deviceId"] = c.DeviceID;
  j["wallet"] = c.Wallet;
  j["ticketPublicKey"] = c.TicketPublicKey;
  j["issuerUrl"] = c.IssuerURL;
  if (!c.ServerURL.empty()) j["serverUrl"] = c.ServerURL;
  if (!c.ExpectWallet.empty()) j["expectWallet"] = c.ExpectWallet;
  if (c.EnableAfterPairing) j["enableAfterPairing"] = true;
  std::string out = base::marshalIndentJSON(j, "  ");
  out.push_back('\n');
  return out;
}

std::pair<Config, std::string> decodeConfig(std::string_view text) {
  Config c;
  auto parsed = base::parseJSON(text);
  if (!parsed) return {c, parsed.error()};
  if (parsed->is_null()) return {c, ""};
  base::ObjectReader r(*parsed);
  r.get("deviceId", c.DeviceID)
      .get("wallet", c.Wallet)
      .get("ticketPublicKey", c.TicketPublicKey)
      .get("issuerUrl", c.IssuerURL)
      .get("serverUrl", c.ServerURL)
      .get("expectWallet", c.ExpectWallet)
      .get("enableAfterPairing", c.EnableAfterPairing);
  return {c, r.error()};
}

std::pair<Config, std::string> LoadConfig(const std::string& dir) {
  const std::string path = joinPath(dir, kConfigFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return {Config{}, ""};
    return {Config{}, fsError("open", path, text.error())};
  }
  return decodeConfig(*text);
}

std::expected<void, std::string> SaveConfig(const std::string& dir, const Config& c) {
  if (auto ok = EnsureDir(dir); !ok) return ok;
  return writeFileAtomic(joinPath(dir, kConfigFile), encodeConfig(c), 0600);
}

bool ReadOptIn(const std::string& dir) {
  auto text = readFileErrno(joinPath(dir, kOptInFile));
  return text && trimSpace(*text) == "on";
}

std::expected<void, std::string> WriteOptIn(const std::string& dir, bool on) {
  if (auto ok = EnsureDir(dir); !ok) return ok;
  return writeFileAtomic(joinPath(dir, kOptInFile), on ? "on\n" : "off\n", 0600);
}

namespace {
constexpr std::string_view kPemType = "EC PRIVATE KEY";
constexpr std::string_view kErrNotECKey = "host_key.pem: not an EC private key";
constexpr std::string_view kErrUnreadable = "host_key.pem: unreadable";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
}  // namespace

std::expected<std::string, std::string> encodeHostKeyPEM(const Identity& id) {
  auto der = id.PrivateKeySec1DER();
  if (!der) return std::unexpected(der.error());
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::unexpected(std::string("host_key.pem: out of memory"));
  int ok = PEM_write_bio(bio.get(), std::string(kPemType).c_str(), "", der->data(),
                         static_cast<long>(der->size()));
  OPENSSL_cleanse(der->data(), der->size());
  if (ok <= 0) return std::unexpected(std::string("host_key.pem: encoding failed"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(len));
  // The memory BIO still holds the key text; wipe it before it is freed.
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return out;
}

std::expected<Identity, std::string> decodeHostKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio || pem.size() > 1 << 20) return std::unexpected(std::string(kErrNotECKey));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The first PEM block; anything before it is skipped, as the format allows.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) <= 0)
    return std::unexpected(std::string(kErrNotECKey));
  std::string blockType = name ? name : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::expected<Identity, std::string> out = std::unexpected(std::string(kErrNotECKey));
  if (blockType == kPemType) {
    out = identityFromSec1DER(base::ByteView(data, static_cast<std::size_t>(len)));
    if (!out && out.error() != kErrNotP256Key) out = std::unexpected(std::string(kErrUnreadable));
  }
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return out;
}

std::expected<LoadedIdentity, std::string> LoadOrCreateIdentity(const std::string& dir) {
  if (auto ok = EnsureDir(dir); !ok) return std::unexpected(ok.error());
  if (auto ok = checkPrivate(dir, 0700); !ok) return std::unexpected(ok.error());
  const std::string path = joinPath(dir, kHostKeyFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() != ENOENT) return std::unexpected(fsError("open", path, text.error()));
    auto id = GenerateIdentity();
    if (!id) return std::unexpected(id.error());
    auto pem = encodeHostKeyPEM(*id);
    if (!pem) return std::unexpected(pem.error());
    // Created only where no key exists: when another process stored one meanwhile,
    // that key is the host's and is loaded below instead.
    bool exists = false;
    auto written = placeFile(path, *pem, 0600, Place::CreateOnly, &exists);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (written) return LoadedIdentity{std::move(*id), true};
    if (!exists) return std::unexpected(written.error());
    text = readFileErrno(path);
    if (!text) return std::unexpected(fsError("open", path, text.error()));
  }
  auto wipe = [&] { OPENSSL_cleanse(text->data(), text->size()); };
  if (auto ok = checkPrivate(path, 0600); !ok) {
    wipe();
    return std::unexpected(ok.error());
  }
  auto id = decodeHostKeyPEM(*text);
  wipe();
  if (!id) return std::unexpected(id.error());
  return LoadedIdentity{std::move(*id), false};
}

}  // namespace mossgate::termhost
