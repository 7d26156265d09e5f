// The authenticated restart: the owner, with an administrator's approval, hands a disk
// encryption user's password to the system's restart facility (fdesetup), so that the
// next start unlocks the disk once by itself.
//
// The password exists in the request's Secret and in one more buffer only: the input
// property list, which is sized once before it is written (it never grows, so no copy is
// left behind by a reallocation) and wiped when it goes away. Neither is ever logged or
// put into a reply. The tool reads the list on its standard input, never from its
// arguments.
//
// The functions here are pure and thread-safe; nothing throws on any input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syslayout.h"

namespace mossgate::hostsys {

// The tool, at its macOS path on either platform: this platform has none, so nothing
// outside tests (which place a fake there below their root) runs it.
inline constexpr platform::SysPath kSysFdesetup{"/usr/bin/fdesetup", "/usr/bin/fdesetup"};

// The restart run's limit, and that of the two questions.
inline constexpr std::chrono::seconds kAuthRestartLimit{120};
inline constexpr std::chrono::seconds kFdesetupAskLimit{15};

// The request's bounds.
inline constexpr std::size_t kMaxShortName = 64;
inline constexpr std::size_t kMaxRestartPassword = 1024;
inline constexpr std::int64_t kMinRestartDelay = -1;  // at the next restart
inline constexpr std::int64_t kMaxRestartDelay = 1440;

// How the service reaches fdesetup. Run runs it with args and stdinBytes on its
// standard input (an error for a start failure, a non-zero exit or the time limit);
// FileVault and Supported answer "isactive" and "supportsauthrestart". A build without
// them has no authenticated restart. PlistWiped, when set, is called with the input
// property list's buffer after it was wiped (tests look at it).
struct AuthRestartDeps {
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t> stdinBytes,
                                                 const std::vector<std::string>& args)>
      Run;
  std::function<bool()> FileVault;
  std::function<bool()> Supported;
  std::function<void(std::span<const std::uint8_t> wiped)> PlistWiped;
};

// 1 to 64 bytes of ASCII letters, digits, "_", "." and "-", the first not "-" or ".".
bool validShortName(std::string_view user);
// validShortName(user); a password of 1 to 1024 bytes of valid UTF-8 without a zero
// byte; a delay of -1 to 1440.
bool ValidAuthRestart(std::string_view user, std::span<const std::uint8_t> password, std::int64_t delay);

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

// A byte buffer of a fixed capacity that never grows and is wiped when it goes away.
// Not copyable; movable (the bytes move with it). Not thread-safe.
class PlistBuffer {
 public:
  explicit PlistBuffer(std::size_t capacity) { b_.reserve(capacity); }
  ~PlistBuffer() { Wipe(); }
  PlistBuffer(const PlistBuffer&) = delete;
  PlistBuffer& operator=(const PlistBuffer&) = delete;
  PlistBuffer(PlistBuffer&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  PlistBuffer& operator=(PlistBuffer&&) = delete;

  // Appends text when it fits the capacity; false (and nothing appended) otherwise.
  bool Append(std::string_view text);
  // Zeroes every byte written (the length stays).
  void Wipe() { wipe(b_); }
  std::span<const std::uint8_t> bytes() const { return b_; }
  std::size_t capacity() const { return b_.capacity(); }
  // Whether every byte reads zero.
  bool zeroed() const;

 private:
  std::vector<std::uint8_t> b_;
};

// The capacity AuthRestartPlist reserves: 6 × (user + password) + 320 bytes.
std::size_t plistCapacity(std::size_t userLen, std::size_t passwordLen);

// fdesetup's input property list: the XML declaration, the property-list document type,
// and a plist whose dict holds Username and Password, each value written with XML text
// escaping (& < > " ' tab, line feed and carriage return as character references; a
// byte that is not valid UTF-8, and a character XML does not allow, as U+FFFD).
PlistBuffer AuthRestartPlist(std::string_view user, std::span<const std::uint8_t> password);

// The administrator's prompt: when (delay), whose password (user) and who asks.
std::string AuthRestartPrompt(std::int64_t delay, std::string_view user, std::string_view ownerName);

}  // namespace mossgate::hostsys
