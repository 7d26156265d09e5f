// Fixed-width integers in byte buffers, little- and big-endian, and a reader that walks a
// buffer. Wire formats read with ByteReader never read past the end: a short read
// returns zero (or an empty view) and marks the reader short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/bytes.h"

namespace mossgate::base {

constexpr std::uint16_t getLE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t getLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr std::uint64_t getLE64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(getLE32(p)) | (static_cast<std::uint64_t>(getLE32(p + 4)) << 32);
}
constexpr std::uint32_t getBE32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

constexpr void putLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void putLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void putBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

inline void appendLE16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  putLE16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void appendLE32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  putLE32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void appendLE64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  putLE64(b, v);
  out.insert(out.end(), b, b + 8);
}
inline void appendBE32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  putBE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Reads little-endian fields from the front of a buffer, which must outlive the reader.
// Once a read finds too few bytes the reader is short: that read and every later one
// return zero or empty. Not thread-safe.
class ByteReader {
 public:
  explicit ByteReader(ByteView b) : b_(b) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str8();   // u8 length, then that many bytes
  std::string str16();  // u16 length, then that many bytes
  // The next n bytes (empty and short when fewer are left).
  ByteView bytes(std::size_t n);
  // Every byte left; never short.
  ByteView rest();

  bool isShort() const { return short_; }
  std::size_t remaining() const { return short_ ? 0 : b_.size() - pos_; }
  // No read was short and every byte was read.
  bool done() const { return !short_ && pos_ == b_.size(); }

 private:
  bool take(std::size_t n);

  ByteView b_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

}  // namespace mossgate::base
