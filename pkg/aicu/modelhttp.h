// The HTTP client of every request to a model provider, and providerCall, the JSON POST
// of the provider families that share one error mapping.
//
// A client made here guards which addresses it reaches: after name resolution every
// address it is about to connect to passes dialAllowed under the client's DialPolicy
// (public addresses only by default, loopback only for a local model server, anything
// when the owner allowed private addresses). It never follows a redirect, never uses a
// proxy (whatever the environment says), speaks only http and https, always verifies TLS
// and offers HTTP/2 over TLS. One limit of 45 s covers the TCP connect and the TLS
// handshake; nothing else times a request out: the caller's context bounds it, and its
// cancellation ends a request at once.
//
// Clients are shared (shared_ptr) and safe for use from several threads at once. Each
// keeps at most 4 idle connections; one idle for more than 90 s is never reused and is
// closed when the client is next used (or dropped). Nothing here throws on outside input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/aicu/conv.h"
#include "pkg/base/context.h"

namespace mossgate::aicu {

// Which addresses a client may connect to.
enum DialPolicy : int {
  DialPublic = 0,    // only public addresses
  DialAny = 1,       // every address
  DialLoopback = 2,  // only loopback addresses (a local model server)
};

// The refusal word of an address a client may not reach.
inline constexpr std::string_view kPrivateBaseURL = "private_base_url";
// The error of every redirect a client is answered with.
inline constexpr std::string_view kRedirectRefused = "redirect refused";

// Whether an address is not public: no address (empty), loopback, private, link-local,
// multicast, unspecified, shared (100.64/10), 0/8, benchmarking (198.18/15), the local
// NAT64 prefix 64:ff9b:1::/48, and well-known NAT64 (64:ff9b::/96) or 6to4 (2002::/16)
// addresses whose embedded IPv4 address is not public. IPv4-mapped IPv6 addresses are
// judged as IPv4. ip holds 4 or 16 bytes; any other length counts as no address.
bool PrivateIP(std::span<const std::uint8_t> ip);

// Checks the host of a base address before any request: with allowPrivate nothing is
// refused; otherwise "localhost", names ending in ".localhost" (one trailing "." ignored)
// and IP literals for which PrivateIP holds give "private_base_url". A base address that
// does not parse gives the parser's error. Names are not resolved here.
std::expected<void, std::string> CheckBaseHost(std::string_view base, bool allowPrivate);

// The dial-time check of the address a connection is about to be opened to ("host:port",
// "[v6]:port"): "private_base_url" when the policy refuses it, the splitting error when
// the text is no host and port.
std::expected<void, std::string> dialAllowed(DialPolicy policy, std::string_view hostPort);

// The redirect policy of every client made here: refuses with "redirect refused".
std::expected<void, std::string> noRedirect(std::string_view location);

// The standard reason phrase of an HTTP status ("Service Unavailable"); empty for a
// status without one. HTTP/2 answers carry none, so this table gives them.
std::string_view StatusText(int status);

// ---------------------------------------------------------------------------------
// The client

struct HTTPRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // not owned; must stay live for the call
};

struct HTTPAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // at most maxBody + 1 bytes: more means the answer was too large
};

// Why a request failed, in the order a caller tells failures apart.
enum class HTTPFault {
  BadRequest,  // the address is unusable (not an absolute http or https URL)
  Canceled,    // the context was cancelled
  Deadline,    // the context's deadline passed
  DialRefused, // no connection, and the dial policy refused an address on the way
  Redirect,    // 301, 302, 303, 307 or 308 with a Location (text has "redirect refused")
  Transport,   // no answer: resolution, connection, TLS or protocol failure
  Read,        // the answer's head arrived but its body could not be read
};
struct HTTPFailure {
  HTTPFault fault;
  std::string text;  // "POST https://host/x: ..." for logs; never holds a header value
};

class HTTPClient {
 public:
  // checkDial false: no dial test (a client made with DialAny, or the copy of a starting
  // client without one). The redirect policy is consulted for each redirect answer.
  HTTPClient(DialPolicy policy, bool checkDial,
             std::function<std::expected<void, std::string>(std::string_view)> redirect);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  DialPolicy policy() const { return policy_; }
  bool checksDial() const { return checkDial_; }

  // Sends one request bound to ctx and reads its answer, keeping at most maxBody + 1
  // bytes of the body (maxBody 0: no cap). Blocks until the answer is read, the request
  // fails or ctx is done (the request then ends at once).
  std::expected<HTTPAnswer, HTTPFailure> Do(const base::ContextPtr& ctx, const HTTPRequest& req,
                                            std::size_t maxBody) const;

 private:
  struct Pool;
  DialPolicy policy_;
  bool checkDial_;
  std::function<std::expected<void, std::string>(std::string_view)> redirect_;
  std::unique_ptr<Pool> pool_;  // idle transfer engines, each holding its connections
};

// A new client with its own connections. With a starting client: a copy of its settings
// whose redirect policy is noRedirect, without a dial test of its own (only tests pass
// one). Otherwise the dial test of policy applies (none for DialAny).
std::shared_ptr<HTTPClient> ModelHTTPClient(const std::shared_ptr<HTTPClient>& start, DialPolicy policy);
// ModelHTTPClient with DialAny when anyAddress is set, DialPublic otherwise.
std::shared_ptr<HTTPClient> modelHTTPClient(const std::shared_ptr<HTTPClient>& start, bool anyAddress);

// ---------------------------------------------------------------------------------
// Provider calls

// The largest answer body a provider call takes: 16 MiB.
inline constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;
// The waits before the first and the second retry.
inline constexpr std::chrono::seconds kRetryWaits[] = {std::chrono::seconds(2), std::chrono::seconds(6)};

// One provider's JSON POST. Safe for use from several threads at once.
struct providerCall {
  std::shared_ptr<HTTPClient> hc;
  std::string auth;  // the provider row's authentication kind
  std::string key;   // empty for providers that need none

  // Sets the headers of one request: "Content-Type: application/json" and, with a key,
  // the authentication header of auth ("bearer", "api-key", "x-api-key",
  // "x-goog-api-key"; no header for any other kind).
  void headers(HTTPRequest& req) const;

  // POSTs body to url: up to three attempts, waiting 2 s and then 6 s before the retries
  // of transient failures (no connection, an unreadable answer, 429, 5xx). Every failure
  // is a ModelError; a successful answer (2xx) is never returned with an error.
  std::expected<std::string, ModelError> post(const base::ContextPtr& ctx, std::string_view url,
                                              std::string_view body) const;
};

// The ModelError of a non-2xx answer.
ModelError statusError(int status, std::string_view body);
// The error word a provider's answer body names ("error"."details"[]."reason", else
// "code", "type" or "status"), lower-cased and passed through safeWord; empty when none.
std::string errWord(std::string_view body);
// Keeps only the letters "a" to "z" and "_" of text, in order, at most 40 of them.
std::string safeWord(std::string_view text);

// ---------------------------------------------------------------------------------
// Test-only settings of the module. Every client reads them per request; the program never
// sets them. Not for concurrent change while requests run.
namespace modelhttp_testing {

struct Settings {
  // Name-resolution overrides in libcurl's "host:port:address" form.
  std::vector<std::string> resolve;
  // PEM bundle of trusted roots instead of the system's.
  std::string caFile;
  // The wait before a retry; returns false when ctx ended first. Empty: a real wait.
  std::function<bool(const base::ContextPtr&, std::chrono::milliseconds)> retryWait;
};

// The settings in force (what a request made now would read).
Settings current();

// Installs s for as long as the object lives, then restores the real settings.
class Scoped {
 public:
  explicit Scoped(Settings s);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};

}  // namespace modelhttp_testing

}  // namespace mossgate::aicu
