// The two "allow" decisions the Ky service signs (Ed25519) for remote-desktop
// connections: a paired-wallet allow and a device-code allow. Both accept an issue time
// within 120 seconds of now either way. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"
#include "pkg/termticket/errors.h"

namespace mossgate::termticket {

inline constexpr std::int64_t kDeskAllowWindowSeconds = 120;

// "mossgate-desk-allow:v1\n" device id "\n" nonce "\n" lower-case wallet "\n" issued.
std::string deskAllowMessage(std::string_view deviceID, std::string_view nonce,
                             std::string_view wallet, std::int64_t issued);
// "mossgate-desk-code-allow:v1\n" device id "\n" nonce "\n" issued.
std::string deskCodeAllowMessage(std::string_view deviceID, std::string_view nonce,
                                 std::int64_t issued);

// nullopt when the allow verifies. Errors: SigningKeyNotConfigured, DeskAllowBadFields,
// DeskAllowBadSignature, DeskAllowClock.
std::optional<Error> VerifyDeskAllow(base::ByteView allowKey, std::string_view signature,
                                     std::string_view deviceID, std::string_view nonce,
                                     std::string_view wallet, std::int64_t issued,
                                     base::SysTime now);
// nullopt when the allow verifies. Errors: SigningKeyNotConfigured,
// DeskCodeAllowBadFields, DeskCodeAllowBadSignature, DeskAllowClock.
std::optional<Error> VerifyDeskCodeAllow(base::ByteView allowKey, std::string_view signature,
                                         std::string_view deviceID, std::string_view nonce,
                                         std::int64_t issued, base::SysTime now);

}  // namespace mossgate::termticket
