// Proxy choice from the standard environment settings, as Go's ProxyFromEnvironment
// makes it.
//
// HTTPS_PROXY (or https_proxy) serves https and wss targets, HTTP_PROXY (or http_proxy)
// serves http and ws targets; NO_PROXY (or no_proxy) lists exceptions: "*", host names
// (".example.com" and "*.example.com" match subdomains, "example.com" matches itself and
// its subdomains), IP addresses and CIDR ranges, each optionally with ":port". Targets
// on "localhost" or a loopback IP literal are never proxied. Only http:// proxies are
// supported; a proxy text without a scheme is read as http://.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "pkg/net/url.h"

namespace mossgate::net {

// How a connection chooses its proxy.
enum class ProxyMode {
  FromEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY; loopback never proxied
  Direct,           // never a proxy
  Explicit,         // a given proxy URL for every target, loopback included
};

struct ProxyEnv {
  std::string httpProxy, httpsProxy, noProxy;

  // Reads the variables of the running process (the upper-case form wins when both
  // are set and non-empty).
  static ProxyEnv fromEnvironment();
};

// The proxy for target, nullopt for a direct connection, or an error for a proxy
// setting that does not parse or names an unsupported scheme
// ("proxy: invalid proxy address ...", "proxy: unsupported proxy scheme ...").
std::expected<std::optional<URL>, std::string> proxyFor(const URL& target, const ProxyEnv& env);

}  // namespace mossgate::net
