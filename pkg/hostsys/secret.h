// A password as the system socket receives it: bytes that can be wiped in place, never
// an immutable text. Decode reads one JSON string literal straight from the request
// line, so the password exists only in the request's raw buffer and in this one.
//
// The buffer is sized once, before decoding, and never grows, so no copy of the bytes is
// left behind by a reallocation. The destructor wipes. Not copyable; movable. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::hostsys {

inline constexpr std::string_view kErrBadSecret = "hostsys: bad secret string";

class Secret {
 public:
  Secret() = default;
  ~Secret() { Wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }

  // Decodes literal, the whole JSON string literal with its quotes: the bytes between the
  // quotes as they stand; the escapes \" \/ \\ \b \f \n \r \t; \uXXXX (either case) as
  // UTF-8, a high surrogate directly followed by a low one's escape as one code point,
  // and any unpaired or misordered surrogate as U+FFFD (only its own escape consumed).
  // Any other escape, a backslash at the end, or text that is not one string literal
  // fails with kErrBadSecret; the bytes decoded so far are zeroed first.
  static std::expected<Secret, std::string> Decode(std::string_view literal);

  std::span<const std::uint8_t> bytes() const { return b_; }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  // Zeroes the bytes in place (the length stays; every byte reads zero).
  void Wipe();

 private:
  std::vector<std::uint8_t> b_;
};

// Zeroes n bytes at p in a way the compiler cannot drop.
void wipeBytes(void* p, std::size_t n);

}  // namespace mossgate::hostsys
