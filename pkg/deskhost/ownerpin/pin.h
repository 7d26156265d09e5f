// Folder ownerpin/: the owner pin, the root-owned file that binds this computer to one
// device id and, optionally, one owner wallet ("owner_pin" in the root support
// directory): its strict encoder and parser, the two checks that turn it into reason
// words, and the safe reader of small root-owned files that other root files use too.
//
// Format: {"device_id": 6 to 12 digits, "wallet": "" or "0x" + 40 lower-case hex} and a
// line feed, nothing else, at most 512 bytes; only root may have written the file and
// its directory. Plain functions, no state, thread-safe; nothing here writes, and
// nothing throws on any input. Callers tell the three errors apart by their texts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mossgate::deskhost::ownerpin {

inline constexpr std::string_view kErrNoPin = "ownerpin: no owner pin";
inline constexpr std::string_view kErrMalformed = "ownerpin: owner pin malformed";
inline constexpr std::string_view kErrUntrusted = "ownerpin: owner pin not root-owned / writable by others";

// The pin's file name in the root support directory.
inline constexpr std::string_view kPinFileName = "owner_pin";
// The pin file's size limit.
inline constexpr std::size_t kMaxPinBytes = 512;

// Reason words of the checks.
inline constexpr std::string_view kPinMissing = "owner_pin_missing";
inline constexpr std::string_view kPinInvalid = "owner_pin_invalid";
inline constexpr std::string_view kPinDevice = "owner_pin_device";
inline constexpr std::string_view kPinUnowned = "owner_pin_unowned";
inline constexpr std::string_view kPinWallet = "owner_pin_wallet";
inline constexpr std::string_view kPinUnownedButPaired = "owner_pin_unowned_but_paired";

struct Pin {
  std::string DeviceID;  // "device_id"
  std::string Wallet;    // "wallet"; empty: a device without an owner
  // The pin names no owner.
  bool Unowned() const { return Wallet.empty(); }
  bool operator==(const Pin&) const = default;
};

// What reading a pin gave: the pin, or one of the three errors.
using ReadResult = std::expected<Pin, std::string>;

// The file bytes of an owned pin (wallet trimmed and lower-cased; an empty wallet is
// malformed), or kErrMalformed.
std::expected<std::string, std::string> Encode(std::string_view deviceID, std::string_view wallet);
// The file bytes of a pin without owner, or kErrMalformed.
std::expected<std::string, std::string> EncodeUnowned(std::string_view deviceID);
// Strict reading of pin bytes: 1 to 512 bytes, one object with exactly the two keys
// (each once, both strings, valid values) and nothing after it; else kErrMalformed.
ReadResult Parse(std::string_view bytes);

// The whole file at path, at most limit bytes, only when its directory is a
// root-owned directory and the file a root-owned regular file, neither a symbolic link
// nor writable by group or others. Errors: kErrNoPin (file or directory missing),
// kErrUntrusted (everything else). The file is opened without following links and
// checked on its descriptor, so what is checked is what is read.
std::expected<std::string, std::string> ReadRootFile(const std::string& path, std::size_t limit);
// ReadRootFile(path, 512), then Parse.
ReadResult Read(const std::string& path);
// The pin's path: "owner_pin" in the root support directory (moved below the test root
// in tests).
std::string PinPath();

// Whether the pin allows an owner connection: "" when it does, else a reason word. No
// pin at all allows unless required; a pin that did not read or parse is
// "owner_pin_invalid"; then the device id (exact), an owner, and the owner against the
// paired wallet (trimmed, case ignored).
std::string Check(const ReadResult& pin, std::string_view deviceID, bool required, std::string_view pairedWallet);
// Whether the pin allows code mode: a pin is needed; an unowned one only while no
// wallet is paired ("owner_pin_unowned_but_paired"). "" when allowed.
std::string CheckCode(const ReadResult& pin, std::string_view deviceID, std::string_view pairedWallet);

}  // namespace mossgate::deskhost::ownerpin
