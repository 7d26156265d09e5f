// The end-to-end channel between a remote controller and the host: the two hellos, the
// transcript hash, the key derivation and the sealed record layer.
//
//   client hello (67 bytes):  01 01, client ephemeral P-256 point
//   host hello (163 bytes):   02 01, host ephemeral point, 32-byte challenge,
//                             Sign("mossgate-term-e2e:v1:host-sig:" ‖ transcript hash)
//   record (17 … 65,553):     03, AES-256-GCM ciphertext, 16-byte tag
//
// The relay only forwards bytes; this layer gives confidentiality, integrity and the
// host's proof of identity. Records are numbered per direction and must arrive exactly
// once and in order. All functions are free of shared state; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/aead.h"
#include "pkg/base/bytes.h"
#include "pkg/termhost/store/identity.h"

namespace mossgate::termhost {

inline constexpr std::size_t kClientHelloSize = 67;
inline constexpr std::size_t kHostHelloSize = 163;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kTranscriptHashSize = 32;
inline constexpr std::size_t kMaxRecordPlaintext = 65536;
inline constexpr std::size_t kRecordOverhead = 17;  // type byte and tag
inline constexpr std::size_t kMaxRecordSize = kMaxRecordPlaintext + kRecordOverhead;
inline constexpr std::size_t kMaxDeviceIDSize = 64;

// Direction bytes bound into each record's associated data.
inline constexpr std::uint8_t kDirClientToHost = 1;
inline constexpr std::uint8_t kDirHostToClient = 2;

inline constexpr std::string_view kTranscriptLabel = "mossgate-term-e2e:v1";
inline constexpr std::string_view kHostSigLabel = "mossgate-term-e2e:v1:host-sig:";
inline constexpr std::string_view kKeysInfo = "mossgate-term-e2e:v1 keys";
inline constexpr std::string_view kErrRecordBadKey = "record: bad key";

using TranscriptHashBytes = std::array<std::uint8_t, kTranscriptHashSize>;

// SHA-256 over the label, the header 00 01 01 02 01 L, the device id, the host identity
// point, the client and host ephemeral points and the challenge. nullopt when the device
// id is empty or longer than 64 bytes, or another input has the wrong length.
std::optional<TranscriptHashBytes> TranscriptHash(std::string_view deviceID,
                                                  base::ByteView hostPoint,
                                                  base::ByteView clientPoint,
                                                  base::ByteView hostEphemeralPoint,
                                                  base::ByteView challenge);

// The two directional keys; wiped when destroyed.
struct SessionKeys {
  std::array<std::uint8_t, 32> clientToHost{};
  std::array<std::uint8_t, 32> hostToClient{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  SessionKeys(SessionKeys&& other) noexcept;
  SessionKeys& operator=(SessionKeys&&) = delete;
  ~SessionKeys();
};

// HKDF-SHA-256 (RFC 5869) with the shared secret as input keying material, the
// transcript hash as salt and "mossgate-term-e2e:v1 keys" as info; 64 bytes split into
// the client-to-host key (0–31) and the host-to-client key (32–63).
std::expected<SessionKeys, std::string> DeriveKeys(base::ByteView sharedSecret,
                                                   base::ByteView transcriptHash);

// "mossgate-term-auth:v1:" + device id + ":" + minute + ":" + lower-case hex of the
// transcript hash: the text a wallet signs to bind itself to one connection.
std::string AuthMessage(std::string_view deviceID, std::int64_t minute,
                        base::ByteView transcriptHash);

// One direction of the record layer. Not thread-safe: the connection serialises its
// calls. Movable, not copyable (it owns the keyed cipher). The first failure of any
// kind marks the cipher failed for good; Seal and Open report only success.
class RecordCipher {
 public:
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  ~RecordCipher();

  // 03 ‖ ciphertext ‖ tag of a plaintext of at most 65,536 bytes.
  std::optional<base::Bytes> Seal(base::ByteView plaintext);
  // The plaintext of the next record in sequence (an empty plaintext is valid).
  std::optional<base::Bytes> Open(base::ByteView record);

  std::uint64_t seq() const { return seq_; }
  bool failed() const { return failed_; }
  std::uint8_t direction() const { return dir_; }

 private:
  friend std::expected<RecordCipher, std::string> NewRecordCipher(base::ByteView key,
                                                                  std::uint8_t direction);
  RecordCipher(base::AesGcm gcm, std::uint8_t dir) : gcm_(std::move(gcm)), dir_(dir) {}

  base::AesGcm gcm_;  // a moved-from cipher refuses every call
  std::uint8_t dir_ = 0;
  std::uint64_t seq_ = 0;
  bool failed_ = false;
};

// A cipher with seq 0; kErrRecordBadKey unless the key is exactly 32 bytes.
std::expected<RecordCipher, std::string> NewRecordCipher(base::ByteView key,
                                                        std::uint8_t direction);

// What the host keeps from a successful handshake.
struct HostHandshake {
  base::Bytes hello;                                  // the 163-byte host hello to send
  std::array<std::uint8_t, kChallengeSize> challenge{};
  TranscriptHashBytes transcriptHash{};
  RecordCipher rx;  // opens client-to-host records (direction 1)
  RecordCipher tx;  // seals host-to-client records (direction 2)
};

// The host side of the handshake for one client hello. identity may be null (the host
// has none). Errors are the reason words "bad client hello", "no identity", "keygen",
// "rand", "bad client key", "transcript", "keys" and "sign".
std::expected<HostHandshake, std::string> RunHostHandshake(const Identity* identity,
                                                           std::string_view deviceID,
                                                           base::ByteView clientHello);

namespace detail {
// The primitives under the channel, visible for known-answer tests.
// HKDF-SHA-256 (RFC 5869) of length bytes.
std::expected<base::Bytes, std::string> hkdfSha256(base::ByteView ikm, base::ByteView salt,
                                                   base::ByteView info, std::size_t length);
// AES-256-GCM with a 12-byte nonce: ciphertext ‖ 16-byte tag.
using base::aesGcmSeal;
}  // namespace detail

}  // namespace mossgate::termhost
