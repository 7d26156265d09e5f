#include "pkg/termhost/store/store.h"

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

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/statedir.h"
#include "pkg/base/strings.h"

namespace mossgate::termhost {
namespace {

}  // namespace

std::expected<std::string, std::string> DefaultDir() { return base::hostStateDir(); }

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
  const std::string path = base::joinPath(dir, kConfigFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return {Config{}, ""};
    return {Config{}, base::fileErrorText("open", path, text.error())};
  }
  return decodeConfig(*text);
}

std::expected<void, std::string> SaveConfig(const std::string& dir, const Config& c) {
  if (auto ok = EnsureDir(dir); !ok) return ok;
  return writeFileAtomic(base::joinPath(dir, kConfigFile), encodeConfig(c), 0600);
}

bool ReadOptIn(const std::string& dir) {
  auto text = readFileErrno(base::joinPath(dir, kOptInFile));
  return text && base::trimSpace(*text) == "on";
}

std::expected<void, std::string> WriteOptIn(const std::string& dir, bool on) {
  if (auto ok = EnsureDir(dir); !ok) return ok;
  return writeFileAtomic(base::joinPath(dir, kOptInFile), on ? "on\n" : "off\n", 0600);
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
  const std::string path = base::joinPath(dir, kHostKeyFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() != ENOENT) return std::unexpected(base::fileErrorText("open", path, text.error()));
    auto id = GenerateIdentity();
    if (!id) return std::unexpected(id.error());
    auto pem = encodeHostKeyPEM(*id);
    if (!pem) return std::unexpected(pem.error());
    // Created only where no key exists: when another process stored one meanwhile,
    // that key is the host's and is loaded below instead.
    bool exists = false;
    auto written = base::createFileAtomic(path, *pem, 0600, &exists);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (written) return LoadedIdentity{std::move(*id), true};
    if (!exists) return std::unexpected(written.error());
    text = readFileErrno(path);
    if (!text) return std::unexpected(base::fileErrorText("open", path, text.error()));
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
