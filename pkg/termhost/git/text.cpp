#include "pkg/termhost/git/text.h"

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {

namespace {

using sv = std::string_view;

bool controlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 32 || u == 127;
}

bool alnum(char c) { return base::isLetter(c) || base::isDigit(c); }

// The characters Go's URL parser accepts in a user-info part.
bool userinfoOK(sv u) {
  for (char c : u)
    if (!alnum(c) && sv("-._:~!$&'()*+,;=%@").find(c) == sv::npos) return false;
  return true;
}

// The host name (without port or brackets) of the authority part of a URL, or nothing
// when it does not parse. Percent escapes are refused in the host: no push host needs
// them.
std::optional<std::string> urlHost(sv authority) {
  const std::size_t at = authority.rfind('@');
  if (at != sv::npos && !userinfoOK(authority.substr(0, at))) return std::nullopt;
  sv host = at == sv::npos ? authority : authority.substr(at + 1);
  sv port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == sv::npos) return std::nullopt;
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != sv::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty() && !base::allDigits(port.substr(1)) && port.size() > 1) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || alnum(c)) continue;
    if (sv("-_.~!$&'()*+,;=:[]<>\"").find(c) == sv::npos) return std::nullopt;
  }
  return std::string(host);
}

// "^(?:[A-Za-z0-9._-]+@)?[A-Za-z0-9.-]+:[^:]"
bool scpLike(sv u) {
  auto hostThenColon = [](sv s) {
    std::size_t i = 0;
    while (i < s.size() && (alnum(s[i]) || s[i] == '.' || s[i] == '-')) ++i;
    return i > 0 && i + 1 < s.size() && s[i] == ':' && s[i + 1] != ':';
  };
  std::size_t i = 0;
  while (i < u.size() && (alnum(u[i]) || u[i] == '.' || u[i] == '_' || u[i] == '-')) ++i;
  if (i > 0 && i < u.size() && u[i] == '@' && hostThenColon(u.substr(i + 1))) return true;
  return hostThenColon(u);
}

bool tokenLine(sv line) {
  if (base::containsFold(line, "token")) return true;
  if (line.find("github_pat_") != sv::npos) return true;
  for (sv p : {"gho_", "ghp_", "ghu_", "ghs_"})
    for (std::size_t at = line.find(p); at != sv::npos; at = line.find(p, at + 1))
      if (at + p.size() < line.size() && alnum(line[at + p.size()])) return true;
  return false;
}

}  // namespace

bool AttnGitPathOK(sv p) {
  if (p.empty() || p.size() > 4096 || !base::validUTF8(p)) return false;
  for (char c : p)
    if (c == '\\' || controlByte(c)) return false;
  if (p[0] == '/' || (p.size() > 1 && p[1] == ':')) return false;
  for (sv part : base::split(p, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool attnGitMsgOK(sv m) {
  return !m.empty() && m.size() <= 8000 && base::validUTF8(m) && m.find('\0') == sv::npos &&
         !base::trimSpace(m).empty();
}

bool AttnGitProtected(sv branch) {
  const std::string b = base::lowerASCII(branch);
  for (sv p : {"main", "master", "develop", "trunk", "release", "stable", "prod", "production",
               "live"})
    if (b == p) return true;
  return b.starts_with("release/");
}

std::optional<std::string> AttnGitRemoteOK(sv url, bool fileRemote) {
  // Local repositories, in tests only.
  if (fileRemote && (url.starts_with('/') || base::hasPrefixFold(url, "file://")))
    return std::string("localhost");
  if (url.empty() || url.size() > 2048 || url.starts_with('-') ||
      url.find("::") != sv::npos || url.find('\\') != sv::npos)
    return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return std::nullopt;
  const std::string lower = base::lowerASCII(url);
  for (sv scheme : {"https://", "ssh://"}) {
    if (!lower.starts_with(scheme)) continue;
    sv rest = url.substr(scheme.size());
    auto host = urlHost(rest.substr(0, rest.find_first_of("/?#")));
    if (!host || host->empty() || host->starts_with('-')) return std::nullopt;
    return base::lowerASCII(*host);
  }
  const bool hasScheme = url.find("://") != sv::npos;
  if (!hasScheme && scpLike(url)) {
    const sv head = url.substr(0, url.find(':'));
    const std::size_t at = head.rfind('@');
    const sv host = at == sv::npos ? head : head.substr(at + 1);
    if (host.empty() || host.starts_with('-') || host.find('/') != sv::npos) return std::nullopt;
    return base::lowerASCII(host);
  }
  return std::nullopt;
}

std::string attnGitShown(sv out) {
  std::string kept;
  bool first = true;
  std::string noCR;
  noCR.reserve(out.size());
  for (char c : out)
    if (c != '\r') noCR.push_back(c);
  for (sv line : base::split(noCR, '\n')) {
    if (tokenLine(line)) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  return attnCleanText(base::trimSpace(kept), 8192);
}

std::string attnCleanText(sv s, std::size_t limit) {
  std::string t = base::replaceInvalidUTF8(s);
  if (t.size() <= limit) return t;
  std::size_t cut = limit;
  for (std::size_t back = 0; back < 4 && back <= limit; ++back) {
    const std::size_t at = limit - back;
    if ((static_cast<unsigned char>(t[at]) & 0xC0) != 0x80) {
      cut = at;
      break;
    }
  }
  t.resize(cut);
  return t;
}

}  // namespace mossgate::termhost
