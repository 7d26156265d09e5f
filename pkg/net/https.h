// HTTP(S) requests with a total time-out, a body cap and no redirects.
//
// Redirects are not followed (a 3xx reply is returned as it is) unless a request asks for
// the https-only rule of HttpOptions::followHTTPSRedirects. TLS certificates and
// host names are always verified, against the system's bundle, SSL_CERT_FILE when set,
// or HttpOptions::caFile. Plain http:// is refused for hosts other than localhost and
// loopback addresses unless allowPlainRemote is set. The proxy comes from the
// environment like a WebSocket dial's (loopback never proxied). Requests honour the
// context (cancellation within about a second, and its deadline). Calls are
// independent and may run on any thread at once. Nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/net/proxy.h"

namespace mossgate::net {

struct HttpOptions {
  // Limit of the whole request, reply body included; 0: only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Reply bytes kept; the rest of the body is not read. 0: no cap.
  std::size_t maxBody = 0;
  // User-Agent header; empty: none.
  std::string userAgent;
  // PEM bundle of trusted roots; empty: SSL_CERT_FILE or the system's bundle.
  std::string caFile;
  ProxyMode proxyMode = ProxyMode::FromEnvironment;
  std::string proxyURL;  // for ProxyMode::Explicit
  bool allowPlainRemote = false;
  // When set, the body of a 2xx reply is handed to it chunk by chunk as it arrives
  // instead of being kept (maxBody does not apply to it); returning false stops the
  // transfer with the error "body sink stopped". Bodies of other replies are kept as
  // usual.
  std::function<bool(std::string_view chunk)> bodySink;
  // Redirects followed: 0 (the default) returns a 3xx reply as it is. N > 0 follows up
  // to N redirects whose targets are https URLs (N + 1 requests in the chain); a
  // further redirect, or one to any other scheme, fails with "redirect refused". Only
  // for content whose integrity is checked apart from the transport (signed, hashed).
  int followHTTPSRedirects = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body went on beyond maxBody
  std::string contentType;
};

// Sends one request. Errors are texts beginning with the method and URL
// ("POST http://127.0.0.1:9/x: Couldn't connect to server", "...: context deadline
// exceeded", "...: plain http is allowed only to loopback addresses").
std::expected<HttpResponse, std::string> httpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                                const HttpOptions& opts);

// POST of a JSON body with "Content-Type: application/json".
std::expected<HttpResponse, std::string> postJSON(const base::ContextPtr& ctx, std::string_view url,
                                                  const base::Json& body, const HttpOptions& opts);

// GET with "Accept: application/json".
std::expected<HttpResponse, std::string> getJSON(const base::ContextPtr& ctx, std::string_view url,
                                                 const HttpOptions& opts);

}  // namespace mossgate::net
