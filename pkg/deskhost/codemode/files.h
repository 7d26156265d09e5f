// Folder codemode/: code mode: its switch and code files, the wrong-code throttle,
// the code-mode authorizer with its grants and Mux, and (later) code terminals.
//
// This file: code mode's files.
// - "code_mode", the root-owned switch beside the owner pin: code mode on for which device
//   id, whether an admission also needs a prompt, whether code terminals are allowed.
//   Only read here; root writes it with EncodeSwitch.
// - "code.json" in the daemon's state directory (0600 in a 0700 directory): the access
//   code, whether it rotates per session, and the pause. The command line and the daemon
//   both rewrite it: every read-modify-write below, with its marker write, holds an
//   exclusive flock on "code.lock" beside it, so no update is lost between processes.
// - "code.generated": the digest of the current code when the daemon generated it.
// Plain functions, thread-safe; nothing throws. Errors are the texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mossgate::deskhost::codemode {

inline constexpr std::string_view kErrNoFile = "codemode: no file";
inline constexpr std::string_view kErrMalformed = "codemode: malformed";
inline constexpr std::string_view kErrUntrusted = "codemode: switch not root-owned / writable by others";
inline constexpr std::string_view kErrCodeChanged = "codemode: the code changed";
inline constexpr std::string_view kErrBrokenRandom = "codemode: random source looks broken";

inline constexpr std::string_view kSwitchFile = "code_mode";
inline constexpr std::string_view kCodeFile = "code.json";
inline constexpr std::string_view kCodeLockFile = "code.lock";
inline constexpr std::string_view kMarkerFile = "code.generated";
inline constexpr std::string_view kCustomFile = "code.custom";

inline constexpr std::size_t kMaxSwitchBytes = 1024;
inline constexpr std::size_t kMaxCodeFileBytes = 1024;
inline constexpr std::size_t kMaxMarkerBytes = 128;
inline constexpr std::size_t kMaxPausedWhyBytes = 32;
// Bounds of a stored code, of a code the owner chooses, and of a generated one.
inline constexpr std::size_t kCodeMin = 8;
inline constexpr std::size_t kCodeMax = 16;
inline constexpr std::size_t kSetCodeMax = 10;
inline constexpr std::size_t kGeneratedLength = 8;
// Codes drawn before generate gives up.
inline constexpr int kMaxGenerateTries = 64;

// The switch "code_mode".
struct Switch {
  std::string DeviceID;  // "device_id": 6 to 12 decimal digits
  bool Enabled = false;  // "enabled"
  bool Prompt = false;   // "prompt"
  bool Term = false;     // "term", omitted when false
  bool operator==(const Switch&) const = default;
};

// The file bytes of a switch: compact JSON and a line feed; kErrMalformed for a bad id.
std::expected<std::string, std::string> EncodeSwitch(std::string_view deviceID, bool enabled, bool prompt,
                                                     bool term);
// Strict reading: 1 to 1024 bytes, exactly the keys of a switch ("term" optional), each
// once and of its kind, a valid device id; else kErrMalformed.
std::expected<Switch, std::string> ParseSwitch(std::string_view bytes);
// Reads the root-owned switch at path under the owner pin's trust rules: kErrNoFile when
// it or its directory is missing, kErrUntrusted when it cannot be trusted, else parsed.
std::expected<Switch, std::string> ReadSwitch(const std::string& path);
// The switch's path: "code_mode" in the owner pin's directory.
std::string RootPath(const std::string& pinPath);

// The code file "code.json".
struct Owner {
  std::int64_t V = 0;           // "v", always 1
  std::string Code;             // "code"
  bool RotateEach = false;      // "rotate_each"
  bool Paused = false;          // "paused"
  std::int64_t PausedAt = 0;    // "paused_at", Unix seconds
  std::string PausedWhy;        // "paused_why", at most 32 bytes
  bool operator==(const Owner&) const = default;
};

// Strict reading of "code.json" bytes: 1 to 1024 bytes, known keys only (each once, of
// its kind; a missing one is zero), "v" 1, a code of 8 to 16 characters passing the code
// shape, a reason of at most 32 bytes; else kErrMalformed.
std::expected<Owner, std::string> ParseOwner(std::string_view bytes);
// All six keys in order and a line feed, with "v" set to 1; kErrMalformed for a bad code
// or reason.
std::expected<std::string, std::string> EncodeOwner(const Owner& o);
// Reads dir/"code.json": kErrNoFile when absent; kErrUntrusted unless it is a regular
// file (not a link) without group or other permissions of at most 1024 bytes; then
// ParseOwner. Opened without following links and checked on the descriptor.
std::expected<Owner, std::string> ReadOwner(const std::string& dir);
// Replaces dir/"code.json" atomically (mode 0600), creating dir (0700) when missing.
std::expected<void, std::string> WriteOwner(const std::string& dir, const Owner& o);

// What Rotate did: the new code is in the file; markerError is not empty when its
// marker could not be written (the code then does not count as generated).
struct Rotation {
  std::string Code;
  std::string MarkerError;
};
// A new generated code, unpaused, rotate_each kept; a missing or malformed file is
// replaced. Then marks it generated.
std::expected<Rotation, std::string> Rotate(const std::string& dir);
// Sets a code chosen by the owner (8 to 10 characters of the code shape, else
// kErrMalformed), unpaused, rotate_each kept; the code does not count as generated.
std::expected<void, std::string> SetCode(const std::string& dir, std::string_view code);
// Clears the pause; every read error (kErrNoFile included) is returned.
std::expected<void, std::string> Resume(const std::string& dir);
// Sets rotate_each; a missing file gets a new code (not marked generated); a malformed
// one is an error.
std::expected<void, std::string> SetRotateEach(const std::string& dir, bool flag);
// Pauses code mode with reason (cut to 32 bytes) at time, but only while the code is
// still expectedCode: otherwise kErrCodeChanged and nothing is written. The comparison
// and the write happen under the file's lock, so a rotation by another process is
// never overwritten.
std::expected<void, std::string> Pause(const std::string& dir, std::string_view reason,
                                       std::chrono::system_clock::time_point at, std::string_view expectedCode);
// The code file, created with a rotated code when missing.
std::expected<Owner, std::string> EnsureCode(const std::string& dir);

// The marker: whether code is the one the daemon generated last in dir. Any failure
// to read the marker means no.
bool IsGenerated(const std::string& dir, std::string_view code);
// Removes "code.custom" (errors ignored), then writes the marker for code when
// generated, else removes the marker (a missing one is no error).
std::expected<void, std::string> markGenerated(const std::string& dir, std::string_view code, bool generated);
// SHA-256 of the generated-code label and the code, as 64 lower-case hex digits.
std::string codeDigest(std::string_view code);

// Replaces path with bytes atomically and durably, mode 0600.
std::expected<void, std::string> writeFileSync(const std::string& path, std::string_view bytes);

// A uniform random integer below bound, or an error text.
using UniformSource = std::function<std::expected<std::uint32_t, std::string>(std::uint32_t bound)>;
// The system's secure source (libsodium's randombytes_uniform).
UniformSource secureUniform();
// A new code: 8 characters drawn uniformly from a-z, A-Z, 0-9 until one passes the code
// shape, at most 64 draws, then kErrBrokenRandom; a source error is returned at once.
std::expected<std::string, std::string> generate(const UniformSource& source);
std::expected<std::string, std::string> generate();

}  // namespace mossgate::deskhost::codemode
