// The named character entities of HTML 4 and "apos", for XML readers that accept them
// besides XML's own (property lists written by tools that emit "&eacute;").
// A constant table, sorted by name in byte order; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace mossgate::hostsys {

struct HTMLEntity {
  std::string_view name;  // without "&" and ";"
  char32_t rune;
};

inline constexpr std::size_t kHTMLEntityCount = 253;

extern const std::array<HTMLEntity, kHTMLEntityCount> kHTMLEntities;

// The character a name stands for (case matters: "Eacute" and "eacute" differ).
std::optional<char32_t> lookupHTMLEntity(std::string_view name);

}  // namespace mossgate::hostsys
