// Delegation statements: the exact eleven-line text in which the owner's wallet lets a
// command-line key open remote terminals on some or all of the owner's devices.
//
//   mossgate-term-delegate:v1:<delegation id>
//   Mossgate: allow a command-line key to open remote terminals on your PCs.
//   Only sign this if you ran "mossgate login" yourself and the code and key below match your terminal.
//   wallet: <0x + 40 lower-case hex>
//   key: <canonical standard base64 of the 65-byte P-256 point>
//   key-fingerprint: <pairing fingerprint of the key>
//   name: <1 to 32 of A-Z a-z 0-9 . _ - and inner blanks>
//   devices: * | <sorted device ids joined with ",">
//   perms: <permission set>
//   issued: 2025-01-02T03:04:05Z
//   expires: <same form, at most 90 days after issued>
//
// The text is canonical: Parse accepts only the exact text that Build writes for the
// parsed fields. Every statement error is the one value Error::NotCanonical. Pure
// functions; safe from any thread; nothing throws.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"

namespace mossgate::termcli {

enum class Error {
  NotCanonical,  // "termcli: statement not canonical"
};
std::string_view ErrorText(Error e);

inline constexpr std::string_view kStatementTag = "mossgate-term-delegate:v1:";
inline constexpr std::string_view kNoticeLine1 =
    "Mossgate: allow a command-line key to open remote terminals on your PCs.";
inline constexpr std::string_view kNoticeLine2 =
    "Only sign this if you ran \"mossgate login\" yourself and the code and key below match your terminal.";
inline constexpr std::array<std::string_view, 8> kStatementLabels = {
    "wallet: ", "key: ", "key-fingerprint: ", "name: ", "devices: ", "perms: ", "issued: ", "expires: "};
inline constexpr std::size_t kMaxStatementSize = 1024;
inline constexpr std::size_t kMaxDevices = 32;
inline constexpr std::chrono::seconds kMaxStatementLifetime{90 * 24 * 3600};

struct Statement {
  std::string DelegID;
  std::string Wallet;
  std::string Key;
  std::string Name;
  bool AllDevices = false;
  std::vector<std::string> Devices;  // sorted, when AllDevices is false
  std::vector<std::string> Perms;
  base::SysTime Issued{};
  base::SysTime Expires{};

  // The canonical text (runs Validate first).
  std::expected<std::string, Error> Build() const;
  // The field rules; nullopt when they all hold.
  std::optional<Error> Validate() const;
  // True when AllDevices, or device is one of Devices (exact match).
  bool Covers(std::string_view device) const;

  bool operator==(const Statement&) const = default;
};

// Parses a statement text that must be exactly canonical.
std::expected<Statement, Error> Parse(std::string_view text);

// 1 to 32 ids, each 6 to 12 decimal digits, in strictly increasing byte order.
bool ValidDeviceList(const std::vector<std::string>& ids);

}  // namespace mossgate::termcli
