#include "pkg/net/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/net/url.h"

namespace mossgate::net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool truncated = false;
  base::ContextPtr ctx;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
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
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpResponse, std::string> httpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                                const HttpOptions& opts) {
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

  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(what + "cannot create a request");
  CURL* c = easy.get();
  Transfer t;
  t.cap = opts.maxBody;
  t.ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(headers.get(), line.c_str());
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  addHeader("Expect:");  // no 100-continue round trip

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  std::string ca = opts.caFile;
  if (ca.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!opts.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
    else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // stopped at the cap on purpose
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done()) return std::unexpected(what + ctx->err());
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(what + (ctxDeadlineFirst ? std::string(base::Context::kDeadlineExceeded)
                                                      : std::string("timeout awaiting the reply")));
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(what + detail);
  }
  HttpResponse res;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.contentType = ct;
  res.body = std::move(t.body);
  res.truncated = t.truncated;
  return res;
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
