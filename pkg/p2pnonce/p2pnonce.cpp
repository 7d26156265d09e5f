#include "pkg/p2pnonce/p2pnonce.h"
#include "pkg/base/strings.h"

#include <vector>

namespace mossgate::p2pnonce {
namespace {

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
template <class Pred>
bool allOf(std::string_view s, std::size_t minLen, std::size_t maxLen, Pred ok) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

std::optional<Nonce> Parse(std::string_view nonce) {
  if (nonce.size() > kMaxNonceSize) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = nonce.find(':', start);
    fields.push_back(nonce.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 5 || fields[0] != kLabel || fields[1] != kVersion) return std::nullopt;
  if (!allOf(fields[2], 1, 64, [](char c) { return isAlnum(c) || c == '_' || c == '-'; })) return std::nullopt;
  if (!allOf(fields[3], 1, 12, base::isDigit)) return std::nullopt;
  if (!allOf(fields[4], 8, 64, isAlnum)) return std::nullopt;
  Nonce n;
  n.Device = fields[2];
  for (char c : fields[3]) n.Minute = n.Minute * 10 + (c - '0');
  n.Random = fields[4];
  return n;
}

std::string_view CheckWindow(std::string_view nonce, std::string_view device, std::int64_t now,
                             std::int64_t window) {
  auto n = Parse(nonce);
  if (!n) return kNonceMalformed;
  if (device.empty() || device != n->Device) return kNonceWrongDevice;
  if (window < 1) window = 1;
  const std::int64_t d = now / 60 - n->Minute;
  if (d > window || d < -window) return kNonceStale;
  return "";
}

}  // namespace mossgate::p2pnonce
