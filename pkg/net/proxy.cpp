#include "pkg/net/proxy.h"
#include "pkg/base/strings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace mossgate::net {

namespace {

std::string envOf(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

// An IP address as 16 bytes (IPv4 mapped into IPv6) plus whether it was IPv4.
struct IP {
  unsigned char b[16]{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  IP ip;
  std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b, &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool inCIDR(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; no port leaves port empty.
void splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      host = std::string(s.substr(1, close - 1));
      if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
      return;
    }
  }
  auto c = s.rfind(':');
  if (c != std::string_view::npos && s.find(':') == c) {
    host = std::string(s.substr(0, c));
    port = std::string(s.substr(c + 1));
    return;
  }
  host = std::string(s);
}

bool useProxy(const std::string& hostIn, const std::string& port, const std::string& noProxy) {
  std::string host = base::lowerASCII(hostIn);
  if (isLoopbackHost(host)) return false;
  auto hostIP = parseIP(host);

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = base::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    std::string e = base::lowerASCII(entry);
    if (e == "*") return false;

    if (auto slash = e.find('/'); slash != std::string::npos) {
      auto net = parseIP(e.substr(0, slash));
      std::string bitsText = e.substr(slash + 1);
      if (net && hostIP && !bitsText.empty() && bitsText.size() <= 3 &&
          std::all_of(bitsText.begin(), bitsText.end(), [](unsigned char c) { return std::isdigit(c); })) {
        int bits = std::atoi(bitsText.c_str());
        if (net->v4) bits += 96;
        if (bits <= 128 && inCIDR(*hostIP, *net, bits)) return false;
      }
      continue;
    }
    std::string phost, pport;
    splitHostPort(e, phost, pport);
    if (auto pip = parseIP(phost)) {
      if (hostIP && std::memcmp(pip->b, hostIP->b, 16) == 0 && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envOf("HTTP_PROXY", "http_proxy"), envOf("HTTPS_PROXY", "https_proxy"),
                  envOf("NO_PROXY", "no_proxy")};
}

std::expected<std::optional<URL>, std::string> proxyFor(const URL& target, const ProxyEnv& env) {
  const std::string* setting = nullptr;
  if (target.scheme == "https" || target.scheme == "wss") setting = &env.httpsProxy;
  else if (target.scheme == "http" || target.scheme == "ws") setting = &env.httpProxy;
  if (!setting || setting->empty()) return std::optional<URL>{};
  if (!useProxy(target.host, target.portOrDefault(), env.noProxy)) return std::optional<URL>{};

  std::string text = *setting;
  // A setting without "scheme://" is a host[:port] of an http proxy.
  auto parsed = text.find("://") == std::string::npos ? parseURL("http://" + text) : parseURL(text);
  if (!parsed) return std::unexpected("proxy: invalid proxy address " + text);
  if (parsed->scheme != "http")
    return std::unexpected("proxy: unsupported proxy scheme " + parsed->scheme);
  return std::optional<URL>{*parsed};
}

}  // namespace mossgate::net
