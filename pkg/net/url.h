// URLs as the network layer reads them, and the loopback rule for plain connections.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mossgate::net {

// One parsed absolute URL: scheme://[userinfo@]host[:port][/path][?query][#fragment].
// The scheme is lower-cased; the host is kept without the brackets of an IPv6 literal.
struct URL {
  std::string scheme;
  std::string userinfo;  // raw "user[:password]" text; hasUserinfo tells "@" was present
  bool hasUserinfo = false;
  std::string host;      // host name or IP literal, without brackets
  std::string port;      // decimal digits, or empty
  std::string path;      // from the first "/" of the path on, or empty
  std::string query;     // without the "?"
  bool hasQuery = false;
  std::string fragment;  // without the "#"

  // host[:port], with brackets around an IPv6 literal.
  std::string hostPort() const;
  // The port, or the scheme's default ("80" for http/ws, "443" for https/wss).
  std::string portOrDefault() const;
  // path (or "/") followed by "?" and the query when there is one.
  std::string requestTarget() const;
};

// Parses an absolute URL with an authority. Errors: "url: missing scheme",
// "url: missing host", "url: invalid port", "url: invalid character in host".
std::expected<URL, std::string> parseURL(std::string_view text);

// True for "localhost" (any letter case) and for IP literals of the loopback ranges
// (127.0.0.0/8, ::1). Host names are not resolved.
bool isLoopbackHost(std::string_view host);

}  // namespace mossgate::net
