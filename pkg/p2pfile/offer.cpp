#include "pkg/p2pfile/offer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace mossgate::p2pfile {

namespace {

std::atomic<int> gActive{0};

// Lines split at LF, a CR before it dropped; a text ending in LF gives an empty last line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    std::string_view l = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view l) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < l.size()) {
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t' || l[i] == '\r' || l[i] == '\v' || l[i] == '\f')) ++i;
    const std::size_t b = i;
    while (i < l.size() && !(l[i] == ' ' || l[i] == '\t' || l[i] == '\r' || l[i] == '\v' || l[i] == '\f')) ++i;
    if (i > b) out.push_back(l.substr(b, i - b));
  }
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool v4Allowed(const std::uint8_t* a) {
  if (a[0] == 127) return false;                               // loopback
  if (a[0] == 169 && a[1] == 254) return false;                // link-local unicast
  if (a[0] == 224 && a[1] == 0 && a[2] == 0) return false;     // link-local multicast
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  return true;
}

}  // namespace

bool p2pIPAllowed(std::string_view ip) {
  if (ip.empty() || ip.size() > 64) return false;
  const std::string s(ip);
  std::uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return v4Allowed(b);
  if (s.find('%') != std::string::npos) return false;  // a zone: link-local by nature
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return v4Allowed(b + 12);
  static const std::uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return false;                        // ::
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return false;          // ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                // fe80::/10
  if (b[0] == 0xff && b[1] == 0x02) return false;                         // ff02::/16
  return true;
}

bool p2pOfferShape(std::string_view sdp) {
  int mLines = 0;
  bool app = false, fp = false;
  for (std::string_view l : lines(sdp)) {
    if (l.starts_with("m=")) {
      ++mLines;
      app = l.starts_with("m=application ");
    }
    if (startsWithFold(l, "a=fingerprint:sha-256 ")) fp = true;
  }
  return mLines == 1 && app && fp;
}

std::optional<std::string> ParseOffer(base::ByteView payload) {
  if (payload.empty() || payload.size() > kMaxOfferBytes) return std::nullopt;
  auto j = base::parseJSON(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!j || !j->is_object()) return std::nullopt;
  const base::Json* v = base::member(*j, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  const std::string* sdp = base::stringMember(*j, "sdp");
  if (!sdp || !p2pOfferShape(*sdp)) return std::nullopt;
  return *sdp;
}

std::string p2pFilterCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  bool first = true;
  for (std::string_view l : lines(sdp)) {
    if (l.starts_with("a=candidate:")) {
      auto f = fields(l);
      const bool keep = f.size() >= 8 && f[6] == "typ" && (f[7] == "host" || f[7] == "srflx" || f[7] == "prflx") &&
                        p2pIPAllowed(f[4]);
      if (!keep) continue;
    }
    if (!first) out += '\n';
    first = false;
    out.append(l);
  }
  return out;
}

std::vector<std::string> p2pLocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (p2pIPAllowed(buf)) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

base::Bytes encodeFileAbort(std::uint16_t code, std::string_view word) {
  base::Bytes out{kSubError, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)};
  out.insert(out.end(), word.begin(), word.end());
  return out;
}

void Acquire() { gActive.fetch_add(1); }
void Release() { gActive.fetch_sub(1); }
int Active() { return gActive.load(); }

}  // namespace mossgate::p2pfile
