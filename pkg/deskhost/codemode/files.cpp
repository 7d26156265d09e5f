#include "pkg/deskhost/codemode/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/filelock.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/codemode/labels.h"
#include "pkg/deskhost/ownerpin/pin.h"

namespace mossgate::deskhost::codemode {

namespace {

std::unexpected<std::string> fail(std::string_view err) { return std::unexpected(std::string(err)); }

bool validDeviceID(std::string_view id) { return base::allDigits(id, 6, 12); }

bool validStoredCode(std::string_view code) { return auth::codeShape(code, kCodeMin, kCodeMax); }

// The code file's lock, held across one read-modify-write. The directory is created
// first when the operation may create the file; otherwise a missing directory means
// there is no file.
std::expected<base::FileLock, std::string> lockCodeFile(const std::string& dir, bool create) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(base::fileErrorText("stat", dir, errno));
    if (!create) return fail(kErrNoFile);
    if (auto made = base::EnsureDir(dir); !made) return std::unexpected(made.error());
  }
  return base::lockFile(base::joinPath(dir, kCodeLockFile), base::kStateLockWait);
}

std::expected<void, std::string> writeOwnerLocked(const std::string& dir, const Owner& o) {
  auto bytes = EncodeOwner(o);
  if (!bytes) return std::unexpected(bytes.error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto made = base::EnsureDir(dir); !made) return std::unexpected(made.error());
  }
  return base::writeFileAtomic(base::joinPath(dir, kCodeFile), *bytes, 0600);
}

// Rotate's work, with the lock held by the caller.
std::expected<Rotation, std::string> rotateLocked(const std::string& dir) {
  auto code = generate();
  if (!code) return std::unexpected(code.error());
  Owner o;
  if (auto old = ReadOwner(dir)) o = *old;
  else if (old.error() != kErrNoFile && old.error() != kErrMalformed) return std::unexpected(old.error());
  o.Code = *code;
  o.Paused = false;
  o.PausedAt = 0;
  o.PausedWhy.clear();
  if (auto w = writeOwnerLocked(dir, o); !w) return std::unexpected(w.error());
  Rotation r{*code, {}};
  if (auto m = markGenerated(dir, *code, true); !m) r.MarkerError = m.error();
  return r;
}

}  // namespace

// ---- switch ----

std::expected<std::string, std::string> EncodeSwitch(std::string_view deviceID, bool enabled, bool prompt,
                                                     bool term) {
  if (!validDeviceID(deviceID)) return fail(kErrMalformed);
  base::Json j = base::Json::object();
  j["device_id"] = std::string(deviceID);
  j["enabled"] = enabled;
  j["prompt"] = prompt;
  base::putTrue(j, "term", term);
  return base::marshalJSON(j) + "\n";
}

std::expected<Switch, std::string> ParseSwitch(std::string_view bytes) {
  static constexpr base::JsonKey kWithTerm[] = {{"device_id", base::JsonKind::String},
                                                {"enabled", base::JsonKind::Bool},
                                                {"prompt", base::JsonKind::Bool},
                                                {"term", base::JsonKind::Bool}};
  const std::span<const base::JsonKey> withoutTerm(kWithTerm, 3);
  if (bytes.empty() || bytes.size() > kMaxSwitchBytes) return fail(kErrMalformed);
  if (!base::exactKeys(bytes, withoutTerm, true) && !base::exactKeys(bytes, kWithTerm, true))
    return fail(kErrMalformed);
  auto j = base::parseJSON(bytes);
  if (!j) return fail(kErrMalformed);
  Switch s;
  s.DeviceID = j->at("device_id").get<std::string>();
  s.Enabled = j->at("enabled").get<bool>();
  s.Prompt = j->at("prompt").get<bool>();
  if (j->contains("term")) s.Term = j->at("term").get<bool>();
  if (!validDeviceID(s.DeviceID)) return fail(kErrMalformed);
  return s;
}

std::expected<Switch, std::string> ReadSwitch(const std::string& path) {
  auto data = ownerpin::ReadRootFile(path, kMaxSwitchBytes);
  if (!data) return fail(data.error() == ownerpin::kErrNoPin ? kErrNoFile : kErrUntrusted);
  return ParseSwitch(*data);
}

std::string RootPath(const std::string& pinPath) { return base::joinPath(base::dirOf(pinPath), kSwitchFile); }

// ---- code file ----

std::expected<Owner, std::string> ParseOwner(std::string_view bytes) {
  static constexpr base::JsonKey kKeys[] = {
      {"v", base::JsonKind::Number},       {"code", base::JsonKind::String},
      {"rotate_each", base::JsonKind::Bool}, {"paused", base::JsonKind::Bool},
      {"paused_at", base::JsonKind::Number}, {"paused_why", base::JsonKind::String}};
  if (bytes.empty() || bytes.size() > kMaxCodeFileBytes || !base::exactKeys(bytes, kKeys, false))
    return fail(kErrMalformed);
  auto j = base::parseJSON(bytes);
  if (!j) return fail(kErrMalformed);
  Owner o;
  base::ObjectReader r(*j);
  r.get("v", o.V).get("code", o.Code).get("rotate_each", o.RotateEach).get("paused", o.Paused);
  r.get("paused_at", o.PausedAt).get("paused_why", o.PausedWhy);
  if (!r.ok() || o.V != 1 || !validStoredCode(o.Code) || o.PausedWhy.size() > kMaxPausedWhyBytes)
    return fail(kErrMalformed);
  return o;
}

std::expected<std::string, std::string> EncodeOwner(const Owner& o) {
  if (!validStoredCode(o.Code) || o.PausedWhy.size() > kMaxPausedWhyBytes) return fail(kErrMalformed);
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["code"] = o.Code;
  j["rotate_each"] = o.RotateEach;
  j["paused"] = o.Paused;
  j["paused_at"] = o.PausedAt;
  j["paused_why"] = o.PausedWhy;
  return base::marshalJSON(j) + "\n";
}

std::expected<Owner, std::string> ReadOwner(const std::string& dir) {
  const std::string path = base::joinPath(dir, kCodeFile);
  // Not following a link, not waiting on a FIFO; the checks are made on what was opened.
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno == ENOENT ? kErrNoFile : kErrUntrusted);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kMaxCodeFileBytes))
    return fail(kErrUntrusted);
  auto data = base::readFdBounded(fd.get(), kMaxCodeFileBytes);
  if (!data || data->size() > kMaxCodeFileBytes) return fail(kErrUntrusted);
  return ParseOwner(*data);
}

std::expected<void, std::string> WriteOwner(const std::string& dir, const Owner& o) {
  if (!EncodeOwner(o)) return fail(kErrMalformed);
  auto lock = lockCodeFile(dir, true);
  if (!lock) return std::unexpected(lock.error());
  return writeOwnerLocked(dir, o);
}

// ---- operations ----

std::expected<Rotation, std::string> Rotate(const std::string& dir) {
  auto lock = lockCodeFile(dir, true);
  if (!lock) return std::unexpected(lock.error());
  return rotateLocked(dir);
}

std::expected<void, std::string> SetCode(const std::string& dir, std::string_view code) {
  if (!auth::codeShape(code, kCodeMin, kSetCodeMax)) return fail(kErrMalformed);
  auto lock = lockCodeFile(dir, true);
  if (!lock) return std::unexpected(lock.error());
  Owner o;
  if (auto old = ReadOwner(dir)) o = *old;
  else if (old.error() != kErrNoFile && old.error() != kErrMalformed) return std::unexpected(old.error());
  if (auto m = markGenerated(dir, code, false); !m) return m;
  o.Code = std::string(code);
  o.Paused = false;
  o.PausedAt = 0;
  o.PausedWhy.clear();
  return writeOwnerLocked(dir, o);
}

std::expected<void, std::string> Resume(const std::string& dir) {
  auto lock = lockCodeFile(dir, false);
  if (!lock) return std::unexpected(lock.error());
  auto o = ReadOwner(dir);
  if (!o) return std::unexpected(o.error());
  o->Paused = false;
  o->PausedAt = 0;
  o->PausedWhy.clear();
  return writeOwnerLocked(dir, *o);
}

std::expected<void, std::string> SetRotateEach(const std::string& dir, bool flag) {
  auto lock = lockCodeFile(dir, true);
  if (!lock) return std::unexpected(lock.error());
  auto o = ReadOwner(dir);
  if (!o) {
    if (o.error() != kErrNoFile) return std::unexpected(o.error());
    // A new file gets a code, but no marker: it counts as generated only once rotated.
    auto code = generate();
    if (!code) return std::unexpected(code.error());
    Owner fresh;
    fresh.V = 1;
    fresh.Code = *code;
    o = std::move(fresh);
  }
  o->RotateEach = flag;
  return writeOwnerLocked(dir, *o);
}

std::expected<void, std::string> Pause(const std::string& dir, std::string_view reason,
                                       std::chrono::system_clock::time_point at, std::string_view expectedCode) {
  auto lock = lockCodeFile(dir, false);
  if (!lock) return std::unexpected(lock.error());
  auto o = ReadOwner(dir);
  if (!o) return std::unexpected(o.error());
  if (o->Code != expectedCode) return fail(kErrCodeChanged);
  o->Paused = true;
  o->PausedAt = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  o->PausedWhy = std::string(base::cutAtChar(reason, kMaxPausedWhyBytes));
  return writeOwnerLocked(dir, *o);
}

std::expected<Owner, std::string> EnsureCode(const std::string& dir) {
  auto lock = lockCodeFile(dir, true);
  if (!lock) return std::unexpected(lock.error());
  auto o = ReadOwner(dir);
  if (o || o.error() != kErrNoFile) return o;
  if (auto r = rotateLocked(dir); !r) return std::unexpected(r.error());
  return ReadOwner(dir);
}

// ---- marker ----

std::string codeDigest(std::string_view code) {
  std::string text(kGeneratedLabel);
  text.append(code);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return base::LowerHex(base::ByteView(sum, sizeof sum));
}

bool IsGenerated(const std::string& dir, std::string_view code) {
  if (dir.empty() || code.empty()) return false;
  const std::string path = base::joinPath(dir, kMarkerFile);
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxMarkerBytes))
    return false;
  auto data = base::readFdBounded(fd.get(), kMaxMarkerBytes);
  if (!data || data->size() > kMaxMarkerBytes) return false;
  const std::string_view have = base::trimSpace(*data);
  const std::string want = codeDigest(code);
  return have.size() == want.size() && CRYPTO_memcmp(have.data(), want.data(), want.size()) == 0;
}

std::expected<void, std::string> markGenerated(const std::string& dir, std::string_view code, bool generated) {
  (void)::unlink(base::joinPath(dir, kCustomFile).c_str());
  const std::string path = base::joinPath(dir, kMarkerFile);
  if (generated) return writeFileSync(path, codeDigest(code) + "\n");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(base::fileErrorText("remove", path, errno));
  return {};
}

std::expected<void, std::string> writeFileSync(const std::string& path, std::string_view bytes) {
  return base::writeFileAtomic(path, bytes, 0600);
}

// ---- generation ----

UniformSource secureUniform() {
  return [](std::uint32_t bound) -> std::expected<std::uint32_t, std::string> {
    static const bool ready = ::sodium_init() >= 0;
    if (!ready) return std::unexpected(std::string("codemode: random source unavailable"));
    return ::randombytes_uniform(bound);
  };
}

std::expected<std::string, std::string> generate(const UniformSource& source) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < kMaxGenerateTries; ++attempt) {
    std::string code(kGeneratedLength, '\0');
    for (char& c : code) {
      auto i = source(static_cast<std::uint32_t>(kAlphabet.size()));
      if (!i) return std::unexpected(i.error());
      if (*i >= kAlphabet.size()) return fail(kErrBrokenRandom);
      c = kAlphabet[*i];
    }
    if (auth::codeShape(code, kCodeMin, kCodeMax)) return code;
  }
  return fail(kErrBrokenRandom);
}

std::expected<std::string, std::string> generate() {
  static const UniformSource source = secureUniform();
  return generate(source);
}

}  // namespace mossgate::deskhost::codemode
