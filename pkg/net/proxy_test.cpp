#include "pkg/net/proxy.h"

#include <gtest/gtest.h>

#include "pkg/net/url.h"
#include "test/support/tempdir.h"

namespace mossgate::net {
namespace {

TEST(URLTest, ParsesTheParts) {
  auto u = parseURL("WSS://user:pw@Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->hostPort(), "Example.com:8443");
  EXPECT_EQ(u->requestTarget(), "/a/b?x=1");

  auto v6 = parseURL("http://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->hostPort(), "[::1]:9");
  EXPECT_EQ(v6->portOrDefault(), "9");
  EXPECT_EQ(parseURL("wss://h")->portOrDefault(), "443");
  EXPECT_EQ(parseURL("ws://h")->requestTarget(), "/");
}

TEST(URLTest, RefusesMalformedText) {
  for (const char* bad : {"", "no-scheme", "http:/x", "http://", "http://h:99999", "http://h:8x",
                          "http://[::1", "http://[zz]:1", "http://a b/", "http://a:1:2/", "1http://h"}) {
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
}

TEST(URLTest, LoopbackHosts) {
  struct Case { const char* host; bool loopback; };
  for (auto c : std::initializer_list<Case>{{"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true},
                                            {"127.1.2.3", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
                                            {"128.0.0.1", false}, {"10.0.0.1", false}, {"localhost.evil.com", false},
                                            {"::2", false}, {"", false}}) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(ProxyTest, ChoosesByTargetSchemeAndNoProxy) {
  ProxyEnv env{"http://hp:3128", "http://sp:3129", "internal.example, .corp.example,*.wild.example,"
                                                   "10.1.0.0/16, 192.168.1.5, pinned.example:8443"};
  struct Case { const char* target; const char* proxy; };
  for (auto c : std::initializer_list<Case>{
           {"https://api.example.com", "sp:3129"},
           {"wss://api.example.com/websocket", "sp:3129"},
           {"http://api.example.com", "hp:3128"},
           {"ws://api.example.com", "hp:3128"},
           {"https://localhost:8443", ""},
           {"https://127.0.0.1:8443", ""},
           {"wss://[::1]:8443", ""},
           {"https://internal.example", ""},
           {"https://a.internal.example", ""},
           {"https://xinternal.example", "sp:3129"},
           {"https://corp.example", "sp:3129"},
           {"https://a.corp.example", ""},
           {"https://a.wild.example", ""},
           {"https://10.1.200.3", ""},
           {"https://10.2.0.1", "sp:3129"},
           {"https://192.168.1.5", ""},
           {"https://pinned.example:8443", ""},
           {"https://pinned.example", "sp:3129"},
       }) {
    auto u = parseURL(c.target);
    ASSERT_TRUE(u) << c.target;
    auto p = proxyFor(*u, env);
    ASSERT_TRUE(p) << c.target << ": " << p.error();
    EXPECT_EQ(*p ? (*p)->hostPort() : std::string(), c.proxy) << c.target;
  }
}

TEST(ProxyTest, StarAndEmptySettingsAndBadProxies) {
  auto target = *parseURL("https://api.example.com");
  EXPECT_FALSE(*proxyFor(target, ProxyEnv{"", "http://sp:1", "*"}));
  EXPECT_FALSE(*proxyFor(target, ProxyEnv{"http://hp:1", "", ""}));
  // A proxy without a scheme is read as http://.
  auto bare = proxyFor(target, ProxyEnv{"", "proxy.local:3128", ""});
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->scheme, "http");
  EXPECT_EQ((*bare)->hostPort(), "proxy.local:3128");
  // Credentials stay with the proxy URL.
  auto cred = proxyFor(target, ProxyEnv{"", "http://u:p@proxy.local:3128", ""});
  ASSERT_TRUE(cred && *cred);
  EXPECT_EQ((*cred)->userinfo, "u:p");
  EXPECT_FALSE(proxyFor(target, ProxyEnv{"", "socks5://proxy.local:1080", ""}));
  EXPECT_FALSE(proxyFor(target, ProxyEnv{"", "http://proxy.local:99999", ""}));
}

TEST(ProxyTest, ReadsUpperThenLowerCaseVariables) {
  testsupport::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", "http://lower:1"),
      c("HTTP_PROXY", "http://upper:2"), d("http_proxy", "http://lower:3"), e("NO_PROXY", std::nullopt),
      f("no_proxy", "skip.example");
  auto env = ProxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpsProxy, "http://lower:1");
  EXPECT_EQ(env.httpProxy, "http://upper:2");
  EXPECT_EQ(env.noProxy, "skip.example");
}

}  // namespace
}  // namespace mossgate::net
