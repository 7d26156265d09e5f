#include "pkg/aicu/modelhttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/net/curlapi.h"
#include "pkg/net/url.h"

namespace mossgate::aicu {

namespace {

using IPv4 = std::array<std::uint8_t, 4>;

bool inV4(const IPv4& a, std::uint8_t b0, std::uint8_t b1, int bits) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

bool privateV4(const IPv4& a) {
  return inV4(a, 127, 0, 8) ||                         // loopback
         inV4(a, 10, 0, 8) || inV4(a, 172, 16, 12) ||  // private
         inV4(a, 192, 168, 16) ||                      //
         inV4(a, 169, 254, 16) ||                      // link-local unicast
         inV4(a, 224, 0, 4) ||                         // multicast (link-local 224.0.0/24 included)
         inV4(a, 0, 0, 8) ||                           // "this network", 0.0.0.0 included
         inV4(a, 100, 64, 10) ||                       // shared address space
         inV4(a, 198, 18, 15);                         // benchmarking
}

IPv4 v4at(std::span<const std::uint8_t> ip, std::size_t at) { return IPv4{ip[at], ip[at + 1], ip[at + 2], ip[at + 3]}; }

bool hasPrefix(std::span<const std::uint8_t> ip, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (std::uint8_t b : prefix) {
    if (ip[i++] != b) return false;
  }
  return true;
}

// The bytes of an IP literal (4 or 16), or nothing when text is not one.
std::optional<std::vector<std::uint8_t>> parseIP(const std::string& text) {
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 16);
  return std::nullopt;
}

bool isLoopbackIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  if (hasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return ip[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// Splits "host:port" or "[host]:port" as a dialler reads it: the port follows the last
// colon, which must directly follow the "]" of a bracketed host.
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return std::unexpected("address " + std::string(hp) + ": " + why); };
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

// ---- module test settings ----------------------------------------------------------------

std::mutex gSettingsMu;
modelhttp_testing::Settings& settings() {
  static modelhttp_testing::Settings s;
  return s;
}
modelhttp_testing::Settings currentSettings() {
  std::lock_guard lk(gSettingsMu);
  return settings();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Address checks

bool PrivateIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return privateV4(v4at(ip, 0));
  if (ip.size() != 16) return true;  // no address
  if (hasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return privateV4(v4at(ip, 12));
  // NAT64 and 6to4 carry an IPv4 address that decides for the whole address.
  if (hasPrefix(ip, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
  if (hasPrefix(ip, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) && privateV4(v4at(ip, 12))) return true;
  if (hasPrefix(ip, {0x20, 0x02}) && privateV4(v4at(ip, 2))) return true;
  bool zero = true;
  for (std::size_t i = 0; i < 15; ++i) zero = zero && ip[i] == 0;
  if (zero && (ip[15] == 0 || ip[15] == 1)) return true;  // unspecified, loopback
  if ((ip[0] & 0xfe) == 0xfc) return true;                // unique local fc00::/7
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (ip[0] == 0xff) return true;  // multicast, interface- and link-local multicast included
  return false;
}

std::expected<void, std::string> CheckBaseHost(std::string_view base, bool allowPrivate) {
  if (allowPrivate) return {};
  auto u = net::parseURL(base);
  if (!u) return std::unexpected(u.error());
  std::string host = base::lowerASCII(u->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return std::unexpected(std::string(kPrivateBaseURL));
  if (auto ip = parseIP(host); ip && PrivateIP(*ip)) return std::unexpected(std::string(kPrivateBaseURL));
  return {};
}

std::expected<void, std::string> dialAllowed(DialPolicy policy, std::string_view hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  const auto ip = parseIP(hp->first);
  bool allowed = true;
  if (policy == DialPublic) {
    allowed = !PrivateIP(ip ? std::span<const std::uint8_t>(*ip) : std::span<const std::uint8_t>());
  } else if (policy == DialLoopback) {
    allowed = ip && isLoopbackIP(*ip);
  }
  if (!allowed) return std::unexpected(std::string(kPrivateBaseURL));
  return {};
}

std::expected<void, std::string> noRedirect(std::string_view) { return std::unexpected(std::string(kRedirectRefused)); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---------------------------------------------------------------------------------
// The client

namespace {

const net::CurlApi* loadedApi() {
  const auto& api = net::curlApi();
  return api ? &*api : nullptr;
}

// One transfer engine: a multi handle with its own connection cache. A request takes an
// idle one from the client's pool, so concurrent requests never share one.
struct Engine {
  CURLM* multi = nullptr;
  std::chrono::steady_clock::time_point idleSince{};
  ~Engine() {
    if (multi) loadedApi()->multiCleanup(multi);
  }
};

// What the callbacks of one transfer see and record.
struct Transfer {
  DialPolicy policy = DialPublic;
  bool checkDial = true;
  bool refused = false;  // the dial test refused an address
  std::string refusedAddr;
  std::size_t keep = 0;  // body bytes kept at most (0: all)
  bool overCap = false;
  bool headDone = false;  // a final (non-1xx) answer head arrived
  HTTPAnswer answer;
};

std::string hostPortOf(const curl_sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &a->addr, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (a->family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &a->addr, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

// Opens every connection of a transfer: the dial test runs here, after name resolution,
// once for each address curl is about to connect to. A refused address is given up
// (curl goes on with the next one); the refusal is recorded for the error word.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->checkDial && purpose == CURLSOCKTYPE_IPCXN) {
    const std::string hp = hostPortOf(addr);
    if (!dialAllowed(t->policy, hp)) {
      t->refused = true;
      if (t->refusedAddr.empty()) t->refusedAddr = hp;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& body = t->answer.body;
  if (t->keep == 0 || body.size() + len <= t->keep) {
    body.append(data, len);
    return len;
  }
  // One byte beyond the cap tells "too large"; reading stops there.
  body.append(data, t->keep - body.size());
  t->overCap = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after an interim 1xx one): forget the previous head's fields.
    t->answer.headers.clear();
    const auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->headDone = false;
    t->answer.status = status;
    return len;
  }
  if (line.empty()) {
    if (t->answer.status >= 200) t->headDone = true;
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->answer.headers.emplace_back(base::lowerASCII(line.substr(0, colon)), std::string(v));
  }
  return len;
}

std::string headerOf(const HTTPAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

constexpr long kConnectLimitMs = 45'000;  // TCP connect and TLS handshake together
constexpr long kKeepAliveSecs = 30;
constexpr long kIdleSecs = 90;
constexpr long kContinueWaitMs = 1'000;
constexpr std::size_t kIdleEngines = 4;  // one cached connection each

}  // namespace

// Idle engines, most recently used last. An engine idle for longer than kIdleSecs is
// closed (with its connection) the next time the pool is used; libcurl itself never
// reuses a connection idle for that long.
struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Engine>> idle;

  // Removes the engines idle for too long; the caller destroys them outside the lock.
  std::vector<std::unique_ptr<Engine>> expiredLocked(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<Engine>> old;
    while (!idle.empty() && now - idle.front()->idleSince > std::chrono::seconds(kIdleSecs)) {
      old.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
    return old;
  }

  std::unique_ptr<Engine> take(const net::CurlApi& api) {
    std::vector<std::unique_ptr<Engine>> old;
    {
      std::lock_guard lk(mu);
      old = expiredLocked(std::chrono::steady_clock::now());
      if (!idle.empty()) {
        auto e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    auto e = std::make_unique<Engine>();
    e->multi = api.multiInit();
    if (!e->multi) return nullptr;
    api.multiSetopt(e->multi, CURLMOPT_MAXCONNECTS, 1L);
    api.multiSetopt(e->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    return e;
  }
  void give(std::unique_ptr<Engine> e) {
    std::vector<std::unique_ptr<Engine>> old;
    std::lock_guard lk(mu);
    e->idleSince = std::chrono::steady_clock::now();
    old = expiredLocked(e->idleSince);
    if (idle.size() < kIdleEngines) idle.push_back(std::move(e));
    else old.push_back(std::move(e));
    // old is destroyed after the lock is released (declared before it).
  }
};

HTTPClient::HTTPClient(DialPolicy policy, bool checkDial,
                       std::function<std::expected<void, std::string>(std::string_view)> redirect)
    : policy_(policy), checkDial_(checkDial), redirect_(std::move(redirect)), pool_(std::make_unique<Pool>()) {}

HTTPClient::~HTTPClient() = default;

std::expected<HTTPAnswer, HTTPFailure> HTTPClient::Do(const base::ContextPtr& ctxIn, const HTTPRequest& req,
                                                      std::size_t maxBody) const {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const std::string what = req.method + " " + req.url + ": ";
  auto fail = [&](HTTPFault f, std::string_view why) {
    return std::unexpected(HTTPFailure{f, what + std::string(why)});
  };
  auto ctxFail = [&]() {
    return ctx->err() == base::Context::kDeadlineExceeded ? fail(HTTPFault::Deadline, ctx->err())
                                                          : fail(HTTPFault::Canceled, ctx->err());
  };
  auto u = net::parseURL(req.url);
  if (!u) return fail(HTTPFault::BadRequest, u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return fail(HTTPFault::BadRequest, "unsupported protocol scheme \"" + u->scheme + "\"");
  if (ctx->done()) return ctxFail();

  const net::CurlApi* apiP = loadedApi();
  if (!apiP) return fail(HTTPFault::Transport, net::curlApi().error());
  const net::CurlApi& api = *apiP;
  const modelhttp_testing::Settings seams = currentSettings();

  std::unique_ptr<Engine> engine = pool_->take(api);
  if (!engine) return fail(HTTPFault::Transport, "cannot create a transfer");
  CURL* c = api.easyInit();
  if (!c) return fail(HTTPFault::Transport, "cannot create a request");
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  auto append = [&](curl_slist*& list, const std::string& line) {
    if (curl_slist* n = api.slistAppend(list, line.c_str())) list = n;
  };
  for (const auto& [k, v] : req.headers) append(headers, k + ": " + v);
  for (const auto& r : seams.resolve) append(resolve, r);

  Transfer t;
  t.policy = policy_;
  t.checkDial = checkDial_;
  t.keep = maxBody == 0 ? 0 : maxBody + 1;
  char errbuf[CURL_ERROR_SIZE] = {0};

  api.easySetopt(c, CURLOPT_URL, req.url.c_str());
  api.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(c, CURLOPT_VERBOSE, 0L);  // it would print the keys
  api.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easySetopt(c, CURLOPT_PROXY, "");
  api.easySetopt(c, CURLOPT_NOPROXY, "*");
  api.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easySetopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!seams.caFile.empty()) api.easySetopt(c, CURLOPT_CAINFO, seams.caFile.c_str());
  api.easySetopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  api.easySetopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  api.easySetopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easySetopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  api.easySetopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  api.easySetopt(c, CURLOPT_MAXAGE_CONN, kIdleSecs);
  api.easySetopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  api.easySetopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  api.easySetopt(c, CURLOPT_OPENSOCKETDATA, &t);
  api.easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easySetopt(c, CURLOPT_WRITEDATA, &t);
  api.easySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easySetopt(c, CURLOPT_HEADERDATA, &t);
  if (resolve) api.easySetopt(c, CURLOPT_RESOLVE, resolve);
  api.easySetopt(c, CURLOPT_HTTPHEADER, headers);
  if (req.method == "GET") {
    api.easySetopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") api.easySetopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    api.easySetopt(c, CURLOPT_POST, 1L);
    api.easySetopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  // Drive the transfer on this thread; the context's end wakes the poll at once.
  CURLM* m = engine->multi;
  api.multiAddHandle(m, c);
  auto wake = ctx->onDone([&api, m] { api.multiWakeup(m); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool stopped = false;
  while (true) {
    int running = 0;
    if (api.multiPerform(m, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = api.multiInfoRead(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx->done()) {
      stopped = true;
      break;
    }
    api.multiPoll(m, nullptr, 0, 1000, nullptr);
  }
  wake.reset();
  api.multiRemoveHandle(m, c);  // an unfinished transfer's connection is closed, not reused
  api.easyCleanup(c);
  api.slistFreeAll(headers);
  api.slistFreeAll(resolve);
  pool_->give(std::move(engine));

  if (stopped || (!finished && ctx->done())) return ctxFail();
  if (!finished) return fail(HTTPFault::Transport, "the transfer failed");
  if (rc == CURLE_WRITE_ERROR && t.overCap) rc = CURLE_OK;  // stopped at the cap on purpose
  if (rc != CURLE_OK) {
    if (ctx->done()) return ctxFail();
    const std::string detail = errbuf[0] ? errbuf : api.easyStrerror(rc);
    if (t.refused) return fail(HTTPFault::DialRefused, "dial tcp " + t.refusedAddr + ": " + std::string(kPrivateBaseURL));
    if (t.headDone) return fail(HTTPFault::Read, detail);
    return fail(HTTPFault::Transport, detail);
  }
  if (isRedirect(t.answer.status)) {
    const std::string loc = headerOf(t.answer, "location");
    if (!loc.empty() && redirect_) {
      if (auto ok = redirect_(loc); !ok) return fail(HTTPFault::Redirect, ok.error());
    }
  }
  return std::move(t.answer);
}

std::shared_ptr<HTTPClient> ModelHTTPClient(const std::shared_ptr<HTTPClient>& start, DialPolicy policy) {
  if (start) return std::make_shared<HTTPClient>(start->policy(), start->checksDial(), noRedirect);
  return std::make_shared<HTTPClient>(policy, policy != DialAny, noRedirect);
}

std::shared_ptr<HTTPClient> modelHTTPClient(const std::shared_ptr<HTTPClient>& start, bool anyAddress) {
  return ModelHTTPClient(start, anyAddress ? DialAny : DialPublic);
}

// ---------------------------------------------------------------------------------
// Provider calls

void providerCall::headers(HTTPRequest& req) const {
  req.headers.emplace_back("Content-Type", "application/json");
  if (key.empty()) return;
  if (auth == "bearer") req.headers.emplace_back("Authorization", "Bearer " + key);
  else if (auth == "api-key") req.headers.emplace_back("api-key", key);
  else if (auth == "x-api-key") req.headers.emplace_back("x-api-key", key);
  else if (auth == "x-goog-api-key") req.headers.emplace_back("x-goog-api-key", key);
}

std::expected<std::string, ModelError> providerCall::post(const base::ContextPtr& ctxIn, std::string_view url,
                                                          std::string_view body) const {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  auto err = [](std::string result, std::string detail) {
    return std::unexpected(ModelError{std::move(result), std::move(detail)});
  };
  // A context that ended: a stop, or the caller's deadline.
  auto ended = [&]() {
    return ctx->err() == base::Context::kDeadlineExceeded ? err("model_error", "timeout") : err("stopped", "stopped");
  };
  if (!hc) return err("model_error", "could not reach the provider");
  HTTPRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = body;
  headers(req);
  const modelhttp_testing::Settings seams = currentSettings();

  std::expected<std::string, ModelError> last = err("model_error", "could not reach the provider");
  for (std::size_t attempt = 0;; ++attempt) {
    bool retry = false;
    auto ans = hc->Do(ctx, req, kMaxAnswer);
    if (!ans) {
      switch (ans.error().fault) {
        case HTTPFault::BadRequest: return err("model_error", "bad endpoint");
        case HTTPFault::Canceled: return err("stopped", "stopped");
        case HTTPFault::Deadline: return err("model_error", "timeout");
        case HTTPFault::DialRefused: return err("model_error", std::string(kPrivateBaseURL));
        case HTTPFault::Redirect: return err("model_error", "the provider answered with a redirect (refused)");
        case HTTPFault::Transport:
          last = err("model_error", "could not reach the provider");
          retry = true;
          break;
        case HTTPFault::Read:
          last = err("model_error", "could not read the provider's answer");
          retry = true;
          break;
      }
    } else if (ans->body.size() > kMaxAnswer) {
      return err("model_error", "the provider's answer is too large");
    } else if (ans->status >= 200 && ans->status <= 299) {
      return std::move(ans->body);
    } else {
      last = std::unexpected(statusError(ans->status, ans->body));
      retry = ans->status == 429 || ans->status >= 500;
    }
    if (!retry || attempt >= std::size(kRetryWaits)) return last;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryWaits[attempt]);
    const bool waited = seams.retryWait ? seams.retryWait(ctx, wait) : !ctx->waitFor(wait);
    if (!waited || ctx->done()) return ended();
  }
}

ModelError statusError(int status, std::string_view body) {
  const std::string word = errWord(body);
  if (status == 401 || status == 403)
    return {"bad_key", "the provider refused the API key (" + std::string(StatusText(status)) + ")"};
  if (status == 400 && (word == "api_key_invalid" || body.find("API_KEY_INVALID") != std::string_view::npos))
    return {"bad_key", "the provider refused the API key (invalid key)"};
  if (status == 402) return {"model_error", "the provider says the account has no credit (Payment Required)"};
  if (status == 404) return {"model_error", "unknown model or endpoint (Not Found)"};
  if (status == 429) return {"model_error", "the provider's rate or spend limit (Too Many Requests)"};
  std::string_view phrase = StatusText(status);
  std::string detail = "the provider answered " + std::string(phrase.empty() ? "status" : phrase);
  if (!word.empty()) detail += " (" + word + ")";
  return {"model_error", std::move(detail)};
}

std::string errWord(std::string_view body) {
  auto doc = base::parseJSON(body);
  if (!doc || !doc->is_object()) return "";
  const base::Json* e = base::member(*doc, "error");
  if (!e || e->is_null() || !e->is_object()) return "";  // missing, null or not an object ("error" as a plain string)
  // Decoding the members as typed fields: a member of the wrong type fails the whole
  // decoding, as it would for a typed record.
  const base::Json* code = base::member(*e, "code");
  std::string type, status;
  for (auto [name, out] : {std::pair{"type", &type}, std::pair{"status", &status}}) {
    const base::Json* v = base::member(*e, name);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return "";
    *out = v->get<std::string>();
  }
  std::string chosen;
  if (const base::Json* details = base::member(*e, "details"); details && !details->is_null()) {
    if (!details->is_array()) return "";
    for (const auto& d : *details) {
      if (d.is_null()) continue;
      if (!d.is_object()) return "";
      const base::Json* r = base::member(d, "reason");
      if (!r || r->is_null()) continue;
      if (!r->is_string()) return "";
      if (chosen.empty() && !r->get<std::string>().empty()) chosen = r->get<std::string>();
    }
  }
  if (chosen.empty() && code && code->is_string()) chosen = code->get<std::string>();
  if (chosen.empty()) chosen = type;
  if (chosen.empty()) chosen = status;
  return safeWord(base::lowerASCII(chosen));
}

std::string safeWord(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 40) break;
    if ((c >= 'a' && c <= 'z') || c == '_') out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Test settings

namespace modelhttp_testing {

Scoped::Scoped(Settings s) {
  std::lock_guard lk(gSettingsMu);
  settings() = std::move(s);
}

Scoped::~Scoped() {
  std::lock_guard lk(gSettingsMu);
  settings() = Settings{};
}

Settings current() { return currentSettings(); }

}  // namespace modelhttp_testing

}  // namespace mossgate::aicu
