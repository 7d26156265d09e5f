// The model providers the computer-use engine and the AI commands reach: one row per
// provider, its public base address and the prefix its API keys start with. The
// Anthropic row comes first; it is also what an empty base address stands for.
#pragma once

#include <array>
#include <string_view>

namespace mossgate::aicu {

struct ProviderRow {
  std::string_view id;
  std::string_view baseURL;    // public HTTPS base address, no trailing "/"
  std::string_view keyPrefix;  // how the provider's API keys begin ("" when unknown)
};

inline constexpr std::array<ProviderRow, 1> kProviderRows{{
    {"anthropic", "https://api.anthropic.com", "sk-ant-"},
}};

inline constexpr const ProviderRow& kAnthropicRow = kProviderRows[0];
// The base address of the Anthropic Messages API when the settings name none.
inline constexpr std::string_view kAnthropicBaseURL = kAnthropicRow.baseURL;
// The prefix of an Anthropic API key.
inline constexpr std::string_view kAnthropicKeyPrefix = kAnthropicRow.keyPrefix;

}  // namespace mossgate::aicu
