// The pairing fingerprint (the short text a person compares on two screens to check a
// public key) and the shape check of the host's device secret.
//
// Pure functions: no files, no clock, no network; safe from any thread; nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::termpair {

// Eight groups of four lower-case hexadecimal digits separated by single blanks (39
// characters): the first 16 bytes of SHA-256 of the key bytes. keyB64 is standard
// base64 with padding; text that does not decode, or decodes to nothing, gives "".
std::string Fingerprint(std::string_view keyB64);

// True when text is exactly 43 characters that decode (base64url without padding) to
// 32 bytes.
bool ValidSecret(std::string_view text);

}  // namespace mossgate::termpair
