// The fixed ASCII labels that open every text this package signs, hashes or seals. Each
// names its use and version 1 ("mossgate-" + use + "-v1"); the phone application uses
// the same bytes, so a label never changes once released. The lengths are part of the
// formats: the key id and enrolment labels are 25 bytes, the detail label 27 and the
// result label 24 (the detail and result labels are followed by one 0x00 byte where
// they are used).
#pragma once

#include <string_view>

namespace mossgate::attnact {

// SHA-256 prefix of an approver key id (then the 65 public-key bytes).
inline constexpr std::string_view kKeyIDLabel = "mossgate-attn-appr-kid-v1";
// SHA-256 prefix of a detail hash (then 0x00, tool, 0x00, detail).
inline constexpr std::string_view kDetailLabel = "mossgate-decision-detail-v1";
// Additional data prefix of a sealed result (then 0x00, device id, 0x00, nonce hex).
inline constexpr std::string_view kResultLabel = "mossgate-phone-result-v1";
// First word of the first line of an enrolment statement.
inline constexpr std::string_view kEnrolLabel = "mossgate-attn-approver-v1";

static_assert(kKeyIDLabel.size() == 25);
static_assert(kDetailLabel.size() == 27);
static_assert(kResultLabel.size() == 24);
static_assert(kEnrolLabel.size() == 25);

}  // namespace mossgate::attnact
