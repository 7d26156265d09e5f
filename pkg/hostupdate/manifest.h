// Release manifests: a small JSON document that describes one release, published with
// a detached Ed25519 signature (the manifest's URL + ".sig"). A release is accepted only
// when the signature verifies under one of the release keys pinned in the build
// (VerifyManifestFor), the document passes its rules (validate) and it is neither
// expired nor older than one already seen (CheckFresh).
//
// The signed message is labels::kUpdateManifestLine followed by the manifest's bytes
// exactly as served. Every refusal is an error value with a fixed text, reported in the
// order of the checks below (signature before content); a manifest is returned whole and
// valid or not at all. Pure functions over their arguments, thread-safe, never throw.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"

namespace mossgate::hostupdate {

// The most bytes of a manifest and of its signature file.
inline constexpr std::size_t kMaxManifestBytes = 4096;
inline constexpr std::size_t kMaxSignatureBytes = 1024;
// The largest package a manifest may describe (512 MiB).
inline constexpr std::int64_t kMaxPackageSize = 536870912;
// The largest "seq" (2^53).
inline constexpr std::int64_t kMaxSeq = 9007199254740992;

// What differs per product and platform. A profile with an empty Product stands for
// DefaultProfile().
struct Profile {
  std::string Product;                               // the manifest's "product" must equal it
  std::function<std::string(std::string_view)> PkgName;  // package file name of a version
  std::string Ext;                                   // file-name ending of packages
  // Checks an update's output (unset in the default profile, which never calls it).
  std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view)>
      CheckOutput;
  std::string UserAgent;
  bool AllowMinMacOS = false;
};

// The default profile: product "mossgate-host-macos", PkgName of version.h, ".pkg",
// user agent "mossgate-host-mac", "min_macos" allowed.
Profile DefaultProfile();

// A package of an older version that the updater may return to.
struct RollbackRef {
  std::string version;
  std::string pkg;
  std::string sha256;
  std::int64_t size = 0;

  // Valid when version is a version strictly older than manifestVersion, pkg is the
  // profile's package name of it, sha256 is 64 lower-case hex digits and size is 1 to
  // kMaxPackageSize.
  bool valid(std::string_view manifestVersion, const Profile& profile) const;
};

// One release manifest. Absent optional members read as zero or empty.
struct Manifest {
  std::int64_t schema = 0;
  std::string product;
  std::string version;
  std::string pkg;
  std::string sha256;
  std::int64_t size = 0;
  std::string min_macos;
  std::int64_t seq = 0;
  std::string expires;
  std::optional<RollbackRef> rollback;
  std::string mode;
  std::vector<std::string> test_devices;

  // The content rules, in order, stopping at the first failure: "hostupdate: unsupported
  // manifest schema", "hostupdate: bad seq", "hostupdate: bad expires", "hostupdate:
  // schema 1 cannot carry seq / expires / rollback", "hostupdate: bad rollback entry",
  // "hostupdate: manifest is for another product", "hostupdate: bad version",
  // "hostupdate: manifest pkg name does not match its version", "hostupdate: bad sha256",
  // "hostupdate: bad size", "hostupdate: bad min_macos", "hostupdate: bad mode /
  // test_devices". A profile with an empty Product means the default profile.
  std::expected<void, std::string> validate(const Profile& profile) const;
};

// The release keys of a key text: items separated by ",", each the standard base64 of
// 32 bytes with white space around it ignored. An empty text is "hostupdate: no release
// key pinned in this build"; any bad item (also an empty one) "hostupdate: malformed
// release key".
std::expected<std::vector<base::Bytes>, std::string> ParseKeys(std::string_view text);

// Checks the signature text (standard base64 of 64 bytes, white space around it
// ignored) over the label line and the manifest bytes under each key in turn (keys that
// are not 32 bytes long are skipped), then parses the manifest. Errors: "hostupdate: no
// release key pinned in this build", "hostupdate: manifest malformed" (empty or over
// 4096 bytes), "hostupdate: manifest signature invalid", or ParseManifestFor's.
std::expected<Manifest, std::string> VerifyManifestFor(const Profile& profile, std::string_view manifest,
                                                       std::string_view signature,
                                                       const std::vector<base::Bytes>& keys);

// Decodes one JSON object of 1 to 4096 bytes strictly (unknown keys, wrong types or
// anything after the object: "hostupdate: manifest malformed"), then validates it.
std::expected<Manifest, std::string> ParseManifestFor(const Profile& profile, std::string_view manifest);

// Whether text is a valid "expires": RFC 3339, at most 40 characters, year 2026 to 2100
// in its own zone.
bool validExpires(std::string_view text);

// The checks after every successful verification, against the highest "seq" seen so
// far: "hostupdate: manifest schema 1 is no longer accepted (no seq / expires)",
// "hostupdate: release manifest has expired" (now not strictly before "expires"),
// "hostupdate: release manifest is older than one already seen (seq)" (an equal seq
// passes).
std::expected<void, std::string> CheckFresh(base::SysTime now, std::int64_t seenSeq, const Manifest& m);

// Whether signature verifies over message under one of keys (pure Ed25519, tried in
// order; keys that are not 32 bytes long are skipped).
bool signatureMatches(const std::vector<base::Bytes>& keys, base::ByteView message, base::ByteView signature);

}  // namespace mossgate::hostupdate
