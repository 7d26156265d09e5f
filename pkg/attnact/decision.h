// Signed phone decisions: the binary decision message an approver key signs, and the
// blob that carries message and signature from the phone to the host.
//
// Message (integers little-endian, L = device id length, 105 + L bytes in all):
//   "MGATTNAC" "T1" 0x00 L device[L] sid:u32 attn[16] choice:u8 nonce[16]
//   issued:i64 exp:i64 detail_hash[32] kid[8]
// Blob: base64url without padding (1 to 683 characters) of
//   0x01 M:u16 message[M] S:u8 signature[S]
// with S from 1 to 255 and nothing after the signature; the signature is DER ECDSA P-256
// over SHA-256 of the message bytes.
//
// Pure functions, safe from any thread; nothing throws on any input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace mossgate::attnact {

inline constexpr std::string_view kMessageMagic = "MGATTNAC";
inline constexpr std::string_view kMessageTag = "T1";
inline constexpr std::size_t kMessageFixedSize = 105;  // the message without the device id
inline constexpr std::size_t kMaxBlobText = 683;       // unpadded base64 of 512 bytes
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::uint8_t kChoiceApprove = 1;
inline constexpr std::uint8_t kChoiceDeny = 2;

// One decoded decision message.
struct Decision {
  std::string Device;                      // host device id, 6 to 12 ASCII digits
  std::uint32_t Sid = 0;                   // attention session id
  std::array<std::uint8_t, 16> Attn{};     // attention id of the item
  std::uint8_t Choice = 0;                 // kChoiceApprove or kChoiceDeny
  std::array<std::uint8_t, 16> Nonce{};    // single-use phone nonce
  std::int64_t Issued = 0;                 // Unix seconds
  std::int64_t Exp = 0;                    // Unix seconds
  std::array<std::uint8_t, 32> DetailHash{};  // DetailHash(tool, detail) as the phone saw them
  std::array<std::uint8_t, 8> Kid{};       // approver key id, raw

  std::string AttnHex() const;   // 32 lower-case hex characters
  std::string NonceHex() const;  // 32 lower-case hex characters
  std::string KidHex() const;    // 16 lower-case hex characters

  bool operator==(const Decision&) const = default;
};

// A blob that passed ParseBlob: copies of its message and signature bytes, and the
// decoded message.
struct ParsedBlob {
  base::Bytes Message;
  base::Bytes Signature;
  Decision Dec;
};

// True for 6 to 12 ASCII digits.
bool ValidDeviceID(std::string_view device);

// Decodes a message: nullopt for a wrong length, magic, tag, separator byte or device
// id. The choice is not checked here.
std::optional<Decision> parseMessage(base::ByteView message);
// The message bytes of a decision (the inverse of parseMessage for a valid device id).
base::Bytes encodeMessage(const Decision& d);

// Decodes and checks a blob text; every refusal is kBadFormat.
std::expected<ParsedBlob, std::string_view> ParseBlob(std::string_view text);
// The blob text of a message and a signature; empty when the message is longer than
// 65535 bytes or the signature is empty or longer than 255 bytes.
std::string EncodeBlob(base::ByteView message, base::ByteView signature);

// SHA-256 of kDetailLabel, 0x00, the tool name, 0x00 and the detail text.
std::array<std::uint8_t, 32> DetailHash(std::string_view tool, std::string_view detail);

}  // namespace mossgate::attnact
