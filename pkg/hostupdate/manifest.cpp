#include "pkg/hostupdate/manifest.h"

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/labels.h"
#include "pkg/base/strings.h"
#include "pkg/hostupdate/version.h"
#include "pkg/termticket/crypto.h"
#include "pkg/updmode/modes.h"

namespace mossgate::hostupdate {

namespace {

constexpr std::string_view kNoKey = "hostupdate: no release key pinned in this build";
constexpr std::string_view kMalformed = "hostupdate: manifest malformed";
constexpr std::string_view kBadSignature = "hostupdate: manifest signature invalid";

std::string pkgNameOf(const Profile& profile, std::string_view version) {
  return profile.PkgName ? profile.PkgName(version) : PkgName(version);
}

bool validSha256(std::string_view s) { return s.size() == 64 && base::allLowerHex(s); }

bool validSize(std::int64_t n) { return n >= 1 && n <= kMaxPackageSize; }

// ^[0-9]{2}(\.[0-9]{1,2}){0,2}$
bool validMinMacOS(std::string_view s) {
  if (s.size() < 2 || !base::isDigit(s[0]) || !base::isDigit(s[1])) return false;
  std::size_t i = 2;
  for (int group = 0; group < 2 && i < s.size(); ++group) {
    if (s[i] != '.') return false;
    ++i;
    const std::size_t start = i;
    while (i < s.size() && base::isDigit(s[i]) && i - start < 2) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::optional<RollbackRef> decodeRollback(const base::Json& j) {
  if (!base::onlyKnownMembers(j, {"version", "pkg", "sha256", "size"})) return std::nullopt;
  RollbackRef r;
  base::ObjectReader rd(j);
  rd.get("version", r.version).get("pkg", r.pkg).get("sha256", r.sha256).get("size", r.size);
  if (!rd.ok()) return std::nullopt;
  return r;
}

std::optional<Manifest> decodeManifest(std::string_view text) {
  auto doc = base::parseJSON(text);
  if (!doc || !base::onlyKnownMembers(*doc, {"schema", "product", "version", "pkg", "sha256", "size",
                                              "min_macos", "seq", "expires", "rollback", "mode",
                                              "test_devices"})) {
    return std::nullopt;
  }
  Manifest m;
  std::optional<base::Json> rollback;
  base::ObjectReader rd(*doc);
  rd.get("schema", m.schema)
      .get("product", m.product)
      .get("version", m.version)
      .get("pkg", m.pkg)
      .get("sha256", m.sha256)
      .get("size", m.size)
      .get("min_macos", m.min_macos)
      .get("seq", m.seq)
      .get("expires", m.expires)
      .get("rollback", rollback)
      .get("mode", m.mode)
      .get("test_devices", m.test_devices);
  if (!rd.ok()) return std::nullopt;
  if (rollback) {
    m.rollback = decodeRollback(*rollback);
    if (!m.rollback) return std::nullopt;
  }
  return m;
}

}  // namespace

Profile DefaultProfile() {
  Profile p;
  p.Product = "mossgate-host-macos";
  p.PkgName = [](std::string_view v) { return PkgName(v); };
  p.Ext = ".pkg";
  p.UserAgent = "mossgate-host-mac";
  p.AllowMinMacOS = true;
  return p;
}

bool RollbackRef::valid(std::string_view manifestVersion, const Profile& profile) const {
  const VersionOrder order = CompareVersions(version, manifestVersion);
  return order.ok && order.cmp < 0 && pkg == pkgNameOf(profile, version) && validSha256(sha256) &&
         validSize(size);
}

std::expected<void, std::string> Manifest::validate(const Profile& given) const {
  const Profile profile = given.Product.empty() ? DefaultProfile() : given;
  if (schema != 1 && schema != 2) return std::unexpected("hostupdate: unsupported manifest schema");
  if (schema == 2) {
    if (seq < 1 || seq > kMaxSeq) return std::unexpected("hostupdate: bad seq");
    if (!validExpires(expires)) return std::unexpected("hostupdate: bad expires");
  }
  if (schema == 1 && (seq != 0 || !expires.empty() || rollback)) {
    return std::unexpected("hostupdate: schema 1 cannot carry seq / expires / rollback");
  }
  if (rollback && !rollback->valid(version, profile)) return std::unexpected("hostupdate: bad rollback entry");
  if (product != profile.Product) return std::unexpected("hostupdate: manifest is for another product");
  if (!ValidVersion(version)) return std::unexpected("hostupdate: bad version");
  if (pkg != pkgNameOf(profile, version)) {
    return std::unexpected("hostupdate: manifest pkg name does not match its version");
  }
  if (!validSha256(sha256)) return std::unexpected("hostupdate: bad sha256");
  if (!validSize(size)) return std::unexpected("hostupdate: bad size");
  if (!min_macos.empty() && (!profile.AllowMinMacOS || !validMinMacOS(min_macos))) {
    return std::unexpected("hostupdate: bad min_macos");
  }
  if (!updmode::Validate(mode, test_devices)) return std::unexpected("hostupdate: bad mode / test_devices");
  return {};
}

std::expected<std::vector<base::Bytes>, std::string> ParseKeys(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty()) return std::unexpected(std::string(kNoKey));
  std::vector<base::Bytes> keys;
  for (std::string_view item : base::split(text, ',')) {
    auto key = base::decodeBase64(base::trimSpace(item), base::Base64::Std);
    if (!key || key->size() != 32) return std::unexpected("hostupdate: malformed release key");
    keys.push_back(std::move(*key));
  }
  return keys;
}

bool signatureMatches(const std::vector<base::Bytes>& keys, base::ByteView message, base::ByteView signature) {
  for (const base::Bytes& key : keys) {
    if (key.size() != 32) continue;
    if (termticket::VerifyEd25519(key, message, signature)) return true;
  }
  return false;
}

std::expected<Manifest, std::string> VerifyManifestFor(const Profile& profile, std::string_view manifest,
                                                       std::string_view signature,
                                                       const std::vector<base::Bytes>& keys) {
  if (keys.empty()) return std::unexpected(std::string(kNoKey));
  if (manifest.empty() || manifest.size() > kMaxManifestBytes) return std::unexpected(std::string(kMalformed));
  auto sig = base::decodeBase64(base::trimSpace(signature), base::Base64::Std);
  if (!sig || sig->size() != 64) return std::unexpected(std::string(kBadSignature));
  std::string message(base::labels::kUpdateManifestLine);
  message.append(manifest);
  if (!signatureMatches(keys, base::asBytes(message), *sig)) return std::unexpected(std::string(kBadSignature));
  return ParseManifestFor(profile, manifest);
}

std::expected<Manifest, std::string> ParseManifestFor(const Profile& profile, std::string_view manifest) {
  if (manifest.empty() || manifest.size() > kMaxManifestBytes) return std::unexpected(std::string(kMalformed));
  std::optional<Manifest> m = decodeManifest(manifest);
  if (!m) return std::unexpected(std::string(kMalformed));
  if (auto ok = m->validate(profile); !ok) return std::unexpected(ok.error());
  return std::move(*m);
}

bool validExpires(std::string_view text) {
  if (text.size() > 40 || !base::parseRFC3339(text)) return false;
  // A parsed RFC 3339 time begins with its four-digit year, as written in its own zone.
  int year = 0;
  if (!base::parseInt(text.substr(0, 4), year)) return false;
  return year >= 2026 && year <= 2100;
}

std::expected<void, std::string> CheckFresh(base::SysTime now, std::int64_t seenSeq, const Manifest& m) {
  if (m.schema != 2) {
    return std::unexpected("hostupdate: manifest schema 1 is no longer accepted (no seq / expires)");
  }
  auto expires = base::parseRFC3339(m.expires);
  if (!expires || !(now < *expires)) return std::unexpected("hostupdate: release manifest has expired");
  if (m.seq < seenSeq) return std::unexpected("hostupdate: release manifest is older than one already seen (seq)");
  return {};
}

}  // namespace mossgate::hostupdate
