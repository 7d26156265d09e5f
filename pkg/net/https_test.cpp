#include "pkg/net/https.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Harness;

HttpOptions directOpts() {
  HttpOptions o;
  o.proxyMode = ProxyMode::Direct;
  o.timeout = 10s;
  return o;
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    auto ca = testsupport::makeTestCA(dir_->path());
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new testsupport::TestCA(*ca);
    testsupport::HarnessOptions plain;
    plain.fakes = {"echo"};
    auto p = Harness::start(plain);
    ASSERT_TRUE(p) << p.error();
    plain_ = p->release();
    testsupport::HarnessOptions tls = plain;
    tls.tlsCert = ca->serverCert;
    tls.tlsKey = ca->serverKey;
    auto t = Harness::start(tls);
    ASSERT_TRUE(t) << t.error();
    tls_ = t->release();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete ca_;
    delete dir_;
  }
  static std::string httpURL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_->port("echo")) + path;
  }
  static std::string httpsURL(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(tls_->port("echo")) + path;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::TestCA* ca_ = nullptr;
  static inline Harness* plain_ = nullptr;
  static inline Harness* tls_ = nullptr;
};

TEST_F(HttpsTest, PostsAndGetsJSON) {
  HttpOptions o = directOpts();
  o.userAgent = "mossgate-host/0.3.45";
  auto r = postJSON(base::Context::background(), httpURL("/echo"), base::Json{{"a", 1}, {"b", "<x>"}}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->truncated);
  auto reply = base::parseJSON(r->body);
  ASSERT_TRUE(reply) << r->body;
  EXPECT_EQ((*reply)["method"], "POST");
  EXPECT_EQ((*reply)["body"], (base::Json{{"a", 1}, {"b", "<x>"}}));
  EXPECT_EQ((*reply)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*reply)["headers"]["user-agent"], "mossgate-host/0.3.45");
  EXPECT_FALSE((*reply)["headers"].contains("expect"));

  auto g = getJSON(base::Context::background(), httpURL("/echo"), directOpts());
  ASSERT_TRUE(g) << g.error();
  auto greply = base::parseJSON(g->body);
  ASSERT_TRUE(greply);
  EXPECT_EQ((*greply)["method"], "GET");
  EXPECT_FALSE((*greply)["headers"].contains("user-agent"));
}

TEST_F(HttpsTest, BodyCapKeepsThePrefixAndMarksTheRest) {
  HttpOptions o = directOpts();
  o.maxBody = 65536;
  struct Case { int n; std::size_t kept; bool truncated; };
  for (auto c : {Case{100, 100, false}, Case{65536, 65536, false}, Case{70000, 65536, true},
                 Case{2 << 20, 65536, true}}) {
    auto r = getJSON(base::Context::background(), httpURL("/big?n=" + std::to_string(c.n)), o);
    ASSERT_TRUE(r) << c.n << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.kept) << c.n;
    EXPECT_EQ(r->truncated, c.truncated) << c.n;
  }
}

TEST_F(HttpsTest, RedirectsAreNotFollowed) {
  auto r = getJSON(base::Context::background(), httpURL("/redirect"), directOpts());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
}

TEST_F(HttpsTest, TimeOutsAndCancellation) {
  HttpOptions o = directOpts();
  o.timeout = 300ms;
  auto slow = getJSON(base::Context::background(), httpURL("/slow?ms=3000"), o);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timeout"), std::string::npos) << slow.error();

  o.timeout = 30s;
  auto deadline = getJSON(base::Context::withTimeout(base::Context::background(), 300ms), httpURL("/slow?ms=3000"), o);
  ASSERT_FALSE(deadline);
  EXPECT_NE(deadline.error().find("context deadline exceeded"), std::string::npos) << deadline.error();

  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto cancelled = getJSON(ctx, httpURL("/slow?ms=5000"), o);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().find("context canceled"), std::string::npos) << cancelled.error();

  auto refused = getJSON(base::Context::background(),
                         "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/", directOpts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("GET http://127.0.0.1:", 0), 0u) << refused.error();
}

TEST_F(HttpsTest, RefusesPlainHttpToRemoteHostsAndOtherSchemes) {
  for (const char* url : {"http://example.com/x", "http://10.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd", "nonsense"}) {
    auto r = getJSON(base::Context::background(), url, directOpts());
    EXPECT_FALSE(r) << url;
  }
  auto remote = getJSON(base::Context::background(), "http://example.com/x", directOpts());
  EXPECT_NE(remote.error().find("loopback"), std::string::npos) << remote.error();
}

TEST_F(HttpsTest, TlsIsVerified) {
  HttpOptions o = directOpts();
  o.caFile = ca_->caCert;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = getJSON(base::Context::background(), httpsURL("/echo", host), o);
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->status, 200);
  }
  {
    testsupport::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    auto untrusted = getJSON(base::Context::background(), httpsURL("/echo"), directOpts());
    EXPECT_FALSE(untrusted);
  }
  {
    testsupport::ScopedEnv file("SSL_CERT_FILE", ca_->caCert);
    auto r = getJSON(base::Context::background(), httpsURL("/echo"), directOpts());
    EXPECT_TRUE(r) << r.error();
  }
}

TEST_F(HttpsTest, ThroughAProxy) {
  testsupport::TempDir d;
  auto proxy = testsupport::TinyProxy::start(d.path());
  ASSERT_TRUE(proxy) << proxy.error();
  HttpOptions o = directOpts();
  o.proxyMode = ProxyMode::Explicit;
  o.proxyURL = (*proxy)->url();
  o.caFile = ca_->caCert;
  auto tls = postJSON(base::Context::background(), httpsURL("/echo"), base::Json{{"via", "proxy"}}, o);
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_EQ((*base::parseJSON(tls->body))["body"]["via"], "proxy");
  EXPECT_NE((*proxy)->log().find("CONNECT 127.0.0.1:" + std::to_string(tls_->port("echo"))), std::string::npos)
      << (*proxy)->log();

  // From the environment, loopback targets go direct.
  testsupport::ScopedEnv hp("HTTP_PROXY", (*proxy)->url()), sp("HTTPS_PROXY", (*proxy)->url()),
      np("NO_PROXY", std::nullopt), lp("no_proxy", std::nullopt);
  const auto before = (*proxy)->log().size();
  HttpOptions env;
  env.caFile = ca_->caCert;
  EXPECT_TRUE(getJSON(base::Context::background(), httpsURL("/echo", "localhost"), env));
  EXPECT_TRUE(getJSON(base::Context::background(), httpURL("/echo"), env));
  EXPECT_EQ((*proxy)->log().size(), before);
}

}  // namespace
}  // namespace mossgate::net
