#include "pkg/net/https.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/net/curlapi.h"
#include "pkg/net/url.h"

namespace mossgate::net {

namespace {

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool truncated = false;
  base::ContextPtr ctx;
  // The streaming sink (HttpOptions::bodySink) and what it needs to see the status.
  const std::function<bool(std::string_view)>* sink = nullptr;
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  bool sinkStopped = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink) {
    // The status is known once the body arrives; only a 2xx body goes to the sink.
    long status = 0;
    t->api->easyGetinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      if ((*t->sink)(std::string_view(data, len))) return len;
      t->sinkStopped = true;
      return 0;
    }
  }
  if (t->cap == 0) {
    t->body.append(data, len);
    return len;
  }
  const size_t room = t->cap - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Keep what fits and stop reading: the rest of the body is ignored.
  t->body.append(data, room);
  t->truncated = true;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->ctx && t->ctx->done()) ? 1 : 0;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easyCleanup(c); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slistFreeAll(l); }
};

}  // namespace

namespace {

// One request of a chain, no redirect followed.
std::expected<HttpResponse, std::string> httpDoOnce(const base::ContextPtr& ctx, const HttpRequest& req,
                                                    const HttpOptions& opts, std::string* location) {
  const std::string what = req.method + " " + req.url + ": ";
  auto u = parseURL(req.url);
  if (!u) return std::unexpected(what + u.error());
  if (u->scheme != "http" && u->scheme != "https") return std::unexpected(what + "unsupported protocol scheme " + u->scheme);
  if (u->scheme == "http" && !opts.allowPlainRemote && !isLoopbackHost(u->host))
    return std::unexpected(what + "plain http is allowed only to loopback addresses");
  if (ctx && ctx->done()) return std::unexpected(what + ctx->err());

  std::string proxy;  // empty: direct (and no proxy from curl's own environment reading)
  if (opts.proxyMode == ProxyMode::FromEnvironment) {
    auto p = proxyFor(*u, ProxyEnv::fromEnvironment());
    if (!p) return std::unexpected(what + p.error());
    if (*p) proxy = (*p)->scheme + "://" + ((*p)->hasUserinfo ? (*p)->userinfo + "@" : "") + (*p)->hostPort();
  } else if (opts.proxyMode == ProxyMode::Explicit) {
    proxy = opts.proxyURL;
  }

  // The time left: the earlier of the client's limit and the context's deadline.
  long timeoutMs = opts.timeout.count() > 0 ? static_cast<long>(opts.timeout.count()) : 0;
  bool ctxDeadlineFirst = false;
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() - std::chrono::steady_clock::now());
    long leftMs = std::max<long>(1, static_cast<long>(left.count()));
    if (timeoutMs == 0 || leftMs < timeoutMs) {
      timeoutMs = leftMs;
      ctxDeadlineFirst = true;
    }
  }

  const auto& loaded = curlApi();
  if (!loaded) return std::unexpected(what + loaded.error());
  const CurlApi& api = *loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(api.easyInit(), EasyDeleter{&api});
  if (!easy) return std::unexpected(what + "cannot create a request");
  CURL* c = easy.get();
  Transfer t;
  t.cap = opts.maxBody;
  t.ctx = ctx;
  if (opts.bodySink) {
    t.sink = &opts.bodySink;
    t.api = &api;
    t.easy = c;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&api});
  auto addHeader = [&](const std::string& line) {
    curl_slist* n = api.slistAppend(headers.get(), line.c_str());
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  addHeader("Expect:");  // no 100-continue round trip

  api.easySetopt(c, CURLOPT_URL, req.url.c_str());
  api.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easySetopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  std::string ca = opts.caFile;
  if (ca.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
  }
  if (!ca.empty()) api.easySetopt(c, CURLOPT_CAINFO, ca.c_str());
  api.easySetopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!opts.userAgent.empty()) api.easySetopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (timeoutMs > 0) api.easySetopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  api.easySetopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easySetopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  api.easySetopt(c, CURLOPT_WRITEDATA, &t);
  api.easySetopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easySetopt(c, CURLOPT_XFERINFODATA, &t);
  api.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    api.easySetopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") api.easySetopt(c, CURLOPT_POST, 1L);
    else api.easySetopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    api.easySetopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = api.easyPerform(c);
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // stopped at the cap on purpose
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done()) return std::unexpected(what + ctx->err());
    if (rc == CURLE_WRITE_ERROR && t.sinkStopped) return std::unexpected(what + "body sink stopped");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(what + (ctxDeadlineFirst ? std::string(base::Context::kDeadlineExceeded)
                                                      : std::string("timeout awaiting the reply")));
    std::string detail = errbuf[0] ? errbuf : api.easyStrerror(rc);
    return std::unexpected(what + detail);
  }
  HttpResponse res;
  long status = 0;
  api.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  char* ct = nullptr;
  if (api.easyGetinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.contentType = ct;
  res.body = std::move(t.body);
  res.truncated = t.truncated;
  if (location) {
    char* loc = nullptr;
    if (api.easyGetinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) *location = loc;
  }
  return res;
}

}  // namespace

std::expected<HttpResponse, std::string> httpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                                const HttpOptions& opts) {
  if (opts.followHTTPSRedirects <= 0) return httpDoOnce(ctx, req, opts, nullptr);
  HttpRequest cur = req;
  for (int requests = 1;; ++requests) {
    std::string location;
    auto res = httpDoOnce(ctx, cur, opts, &location);
    if (!res || res->status < 300 || res->status > 399 || location.empty()) return res;
    // A redirect: followed while the chain is short enough and the target is https.
    auto target = parseURL(location);
    if (requests > opts.followHTTPSRedirects || !target || target->scheme != "https")
      return std::unexpected(cur.method + " " + cur.url + ": redirect refused");
    cur.url = location;
    if (res->status == 303 && cur.method != "HEAD") {
      cur.method = "GET";
      cur.body.clear();
    }
  }
}

std::expected<HttpResponse, std::string> postJSON(const base::ContextPtr& ctx, std::string_view url,
                                                  const base::Json& body, const HttpOptions& opts) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = base::marshalJSON(body);
  return httpDo(ctx, req, opts);
}

std::expected<HttpResponse, std::string> getJSON(const base::ContextPtr& ctx, std::string_view url,
                                                 const HttpOptions& opts) {
  HttpRequest req;
  req.url = std::string(url);
  req.headers.emplace_back("Accept", "application/json");
  return httpDo(ctx, req, opts);
}

}  // namespace mossgate::net
