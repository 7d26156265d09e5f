#include "pkg/net/url.h"
#include "pkg/base/strings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace mossgate::net {

namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool validHostChar(unsigned char c) {
  // Unreserved and sub-delimiter characters plus percent escapes, as URLs allow in a
  // registered name.
  return std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

}  // namespace

std::string URL::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

std::string URL::requestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::expected<URL, std::string> parseURL(std::string_view text) {
  URL u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon)))
    return std::unexpected("url: missing scheme");
  u.scheme = base::lowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::unexpected("url: missing host");
  rest.remove_prefix(2);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("url: invalid character in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("url: invalid port");
      port = after.substr(1);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
      return std::unexpected("url: invalid character in host");
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected("url: invalid character in host");
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char ch) { return std::isdigit(ch); }) ||
        std::stoul(std::string(port)) > 65535)
      return std::unexpected("url: invalid port");
  }
  if (host.empty()) return std::unexpected("url: missing host");
  if (authority[0] != '[' && !std::all_of(host.begin(), host.end(), [](unsigned char ch) { return validHostChar(ch); }))
    return std::unexpected("url: invalid character in host");
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (base::lowerASCII(host) == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // IPv4-mapped loopback (::ffff:127.x.x.x).
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace mossgate::net
