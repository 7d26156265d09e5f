#include "pkg/base/byteorder.h"

namespace mossgate::base {

bool ByteReader::take(std::size_t n) {
  if (short_ || b_.size() - pos_ < n) {
    short_ = true;
    return false;
  }
  return true;
}

std::uint8_t ByteReader::u8() {
  if (!take(1)) return 0;
  return b_[pos_++];
}
std::uint16_t ByteReader::u16() {
  if (!take(2)) return 0;
  auto v = getLE16(b_.data() + pos_);
  pos_ += 2;
  return v;
}
std::uint32_t ByteReader::u32() {
  if (!take(4)) return 0;
  auto v = getLE32(b_.data() + pos_);
  pos_ += 4;
  return v;
}
std::uint64_t ByteReader::u64() {
  if (!take(8)) return 0;
  auto v = getLE64(b_.data() + pos_);
  pos_ += 8;
  return v;
}
ByteView ByteReader::bytes(std::size_t n) {
  if (!take(n)) return {};
  auto v = b_.subspan(pos_, n);
  pos_ += n;
  return v;
}
ByteView ByteReader::rest() {
  if (short_) return {};
  auto v = b_.subspan(pos_);
  pos_ = b_.size();
  return v;
}
std::string ByteReader::str8() {
  const std::size_t n = u8();
  return toText(bytes(n));
}
std::string ByteReader::str16() {
  const std::size_t n = u16();
  return toText(bytes(n));
}

}  // namespace mossgate::base
