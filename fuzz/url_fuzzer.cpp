// URL parsing and proxy choice on arbitrary text: relay URLs come from tickets, service
// and proxy URLs from configuration and the environment.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/net/proxy.h"
#include "pkg/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by newlines: target URL, proxy setting, no-proxy list.
  auto cut = [&in]() {
    auto nl = in.find('\n');
    std::string_view field = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return std::string(field);
  };
  const std::string target = cut(), proxy = cut(), noProxy = std::string(in);

  auto u = mossgate::net::parseURL(target);
  if (!u) return 0;
  (void)mossgate::net::isLoopbackHost(u->host);
  // What a URL prints as parses back to the same place.
  auto again = mossgate::net::parseURL(u->scheme + "://" + u->hostPort() + u->requestTarget());
  if (!again || again->host != u->host || again->port != u->port || again->requestTarget() != u->requestTarget())
    std::abort();
  (void)mossgate::net::proxyFor(*u, mossgate::net::ProxyEnv{proxy, proxy, noProxy});
  return 0;
}
