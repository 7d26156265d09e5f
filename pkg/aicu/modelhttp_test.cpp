// The model HTTP client and provider calls: the address checks as tables, and the client
// against the fake model server (plain HTTP, HTTPS and HTTP/2) on loopback. No test
// connects anywhere else: refusals of private and NAT64 addresses are tested on PrivateIP
// and dialAllowed, the dial-time check with a public-looking name resolved to 127.0.0.1.
#include "pkg/aicu/modelhttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::aicu {
namespace {

using namespace std::chrono_literals;
using base::Json;
using std::chrono::milliseconds;

std::vector<std::uint8_t> ip(const std::string& text) {
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return {b, b + 4};
  if (::inet_pton(AF_INET6, text.c_str(), b) == 1) return {b, b + 16};
  ADD_FAILURE() << "not an address: " << text;
  return {};
}

TEST(PrivateIP, Table) {
  const std::vector<std::pair<std::string, bool>> cases{
      // public
      {"8.8.8.8", false}, {"1.1.1.1", false}, {"172.32.0.1", false}, {"100.128.0.1", false},
      {"198.20.0.1", false}, {"2001:4860:4860::8888", false}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::8.8.8.8", false}, {"2002:808:808::1", false}, {"fe00::1", false},
      // loopback, private, link-local, multicast, unspecified
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true}, {"10.1.2.3", true}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.1.1", true}, {"fc00::1", true}, {"fdff::1", true},
      {"169.254.169.254", true}, {"fe80::1", true}, {"febf::1", true}, {"224.0.0.1", true}, {"239.1.2.3", true},
      {"ff02::1", true}, {"ff01::1", true}, {"ff0e::1", true}, {"0.0.0.0", true}, {"::", true},
      // shared, this network, benchmarking
      {"100.64.0.1", true}, {"100.127.255.255", true}, {"0.1.2.3", true}, {"198.18.0.1", true},
      {"198.19.255.255", true},
      // IPv4-mapped addresses are judged as IPv4
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true},
      // NAT64 well-known prefix: decided by the embedded address; local-use /48: always
      {"64:ff9b::10.1.2.3", true}, {"64:ff9b::192.168.0.1", true}, {"64:ff9b:1::8.8.8.8", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true}, {"64:ff9b:1::", true},
      // 6to4 embedding 10/8 or loopback
      {"2002:a00:1::1", true}, {"2002:aff:ffff::", true}, {"2002:7f00:1::1", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PrivateIP(ip(text)), want) << text;
  EXPECT_TRUE(PrivateIP({}));  // no address
  const std::uint8_t five[5] = {8, 8, 8, 8, 8};
  EXPECT_TRUE(PrivateIP(five));
}

TEST(CheckBaseHost, Table) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://api.openai.com/v1", true},
      {"https://model.example.test:8443/v1", true},  // names are not resolved here
      {"http://localhost:11434/v1", false},
      {"http://localhost.:11434", false},
      {"http://LocalHost/v1", false},
      {"http://x.localhost/v1", false},
      {"http://a.b.localhost./v1", false},
      {"http://notlocalhost/v1", true},
      {"http://127.0.0.1:8080", false},
      {"http://[::1]:8080", false},
      {"http://10.0.0.5/v1", false},
      {"http://[64:ff9b::a01:203]/v1", false},
      {"http://[64:ff9b::808:808]/v1", true},
      {"https://8.8.8.8/v1", true},
  };
  for (const auto& [base, ok] : cases) {
    auto r = CheckBaseHost(base, false);
    EXPECT_EQ(r.has_value(), ok) << base;
    if (!ok && !r) {
      EXPECT_EQ(r.error(), "private_base_url") << base;
    }
    EXPECT_TRUE(CheckBaseHost(base, true).has_value()) << base;  // the allow-private flag refuses nothing
  }
  auto bad = CheckBaseHost("not a url", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), "private_base_url");
  EXPECT_TRUE(CheckBaseHost("not a url", true));
}

TEST(DialAllowed, Table) {
  struct Case {
    DialPolicy policy;
    std::string addr;
    std::string err;  // "" when allowed
  };
  const std::vector<Case> cases{
      {DialPublic, "8.8.8.8:443", ""},
      {DialPublic, "[2001:4860:4860::8888]:443", ""},
      {DialPublic, "127.0.0.1:443", "private_base_url"},
      {DialPublic, "[::1]:443", "private_base_url"},
      {DialPublic, "192.168.1.20:80", "private_base_url"},
      {DialPublic, "[64:ff9b::a01:203]:443", "private_base_url"},
      {DialPublic, "[64:ff9b:1::808:808]:443", "private_base_url"},
      {DialPublic, "[2002:a00:1::1]:443", "private_base_url"},
      {DialPublic, "[::ffff:10.0.0.1]:443", "private_base_url"},
      {DialPublic, "example.com:443", "private_base_url"},  // no address: not public
      {DialLoopback, "127.0.0.1:11434", ""},
      {DialLoopback, "127.9.9.9:11434", ""},
      {DialLoopback, "[::1]:11434", ""},
      {DialLoopback, "[::ffff:127.0.0.1]:11434", ""},
      {DialLoopback, "192.168.1.20:11434", "private_base_url"},  // a LAN address behind a loopback name
      {DialLoopback, "8.8.8.8:443", "private_base_url"},
      {DialLoopback, "localhost:11434", "private_base_url"},
      {DialAny, "192.168.1.20:80", ""},
      {DialAny, "10.0.0.1:80", ""},
      {DialPublic, "8.8.8.8", "address 8.8.8.8: missing port in address"},
      {DialPublic, "::1:80", "address ::1:80: too many colons in address"},
      {DialPublic, "[::1:80", "address [::1:80: missing ']' in address"},
      {DialPublic, "[8.8.8.8]:443:1", "address [8.8.8.8]:443:1: too many colons in address"},
      {DialPublic, "[8.8.8.8]x:443", "address [8.8.8.8]x:443: missing port in address"},
      {DialPublic, "8.8.8.8]:443", "address 8.8.8.8]:443: unexpected ']' in address"},
      {DialPublic, "[8.8.8.8]:4[43", "address [8.8.8.8]:4[43: unexpected '[' in address"},
      {DialAny, "[::1]:", ""},
  };
  for (const auto& c : cases) {
    auto r = dialAllowed(c.policy, c.addr);
    EXPECT_EQ(r ? "" : r.error(), c.err) << c.policy << " " << c.addr;
  }
}

TEST(ProviderErrors, StatusErrorTable) {
  struct Case {
    int status;
    std::string body;
    std::string result, detail;
  };
  const std::vector<Case> cases{
      {401, "", "bad_key", "the provider refused the API key (Unauthorized)"},
      {403, R"({"error":{"type":"permission_error"}})", "bad_key", "the provider refused the API key (Forbidden)"},
      {400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"@type":"x"},{"reason":"API_KEY_INVALID"}]}})",
       "bad_key", "the provider refused the API key (invalid key)"},
      {400, R"({"error":{"code":"api_key_invalid"}})", "bad_key", "the provider refused the API key (invalid key)"},
      {400, R"(garbage API_KEY_INVALID garbage)", "bad_key", "the provider refused the API key (invalid key)"},
      {400, R"({"error":{"type":"invalid_request_error"}})", "model_error",
       "the provider answered Bad Request (invalid_request_error)"},
      {402, "", "model_error", "the provider says the account has no credit (Payment Required)"},
      {404, R"({"error":{"type":"not_found_error"}})", "model_error", "unknown model or endpoint (Not Found)"},
      {429, "", "model_error", "the provider's rate or spend limit (Too Many Requests)"},
      {503, R"({"error":{"type":"overloaded_error"}})", "model_error",
       "the provider answered Service Unavailable (overloaded_error)"},
      {500, "", "model_error", "the provider answered Internal Server Error"},
      {599, "{}", "model_error", "the provider answered status"},
      {300, "", "model_error", "the provider answered Multiple Choices"},
  };
  for (const auto& c : cases) {
    const ModelError e = statusError(c.status, c.body);
    EXPECT_EQ(e.Result, c.result) << c.status << " " << c.body;
    EXPECT_EQ(e.Detail, c.detail) << c.status << " " << c.body;
  }
}

TEST(ProviderErrors, ErrWordTable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"error":{"details":[{"reason":""},{"reason":"RATE-LIMIT_Exceeded"}],"code":"x","type":"y"}})",
       "ratelimit_exceeded"},
      {R"({"error":{"code":"Insufficient_Quota","type":"y"}})", "insufficient_quota"},
      {R"({"error":{"code":429,"type":"rate_limit_error"}})", "rate_limit_error"},  // a number is no word
      {R"({"error":{"code":"","status":"RESOURCE_EXHAUSTED"}})", "resource_exhausted"},
      {R"({"ERROR":{"TYPE":"overloaded"}})", "overloaded"},  // members match without regard to case
      {R"({"error":"plain text"})", ""},
      {R"({"error":null})", ""},
      {R"({"error":{}})", ""},
      {R"({"error":{"type":5}})", ""},                    // a wrong type fails the decoding
      {R"({"error":{"details":"x","type":"y"}})", ""},
      {R"({"error":{"details":[7],"type":"y"}})", ""},
      {R"([1,2])", ""},
      {"not json", ""},
      {"", ""},
      {R"({"error":{"type":")" + std::string(60, 'a') + R"("}})", std::string(40, 'a')},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(errWord(body), want) << body;
}

TEST(ProviderErrors, SafeWord) {
  EXPECT_EQ(safeWord("Rate-Limit_exceeded 42!"), "ateimit_exceeded");  // capitals are dropped, not lowered
  EXPECT_EQ(safeWord(std::string(50, 'q')), std::string(40, 'q'));
  EXPECT_EQ(safeWord("\xc3\xa9t\xc3\xa9"), "t");
  EXPECT_EQ(safeWord(""), "");
}

TEST(ProviderErrors, StatusTextFromTheFixedTable) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(299), "");
}

// ---------------------------------------------------------------------------------
// Against the fake model server

// The fake clock of the retry waits: records each wait and returns at once, or, when
// blockOn matches, waits for real on the context (and says so first).
struct FakeWaits {
  std::mutex mu;
  std::vector<milliseconds> seen;
  milliseconds blockOn{-1};
  std::atomic<bool> blocking{false};

  modelhttp_testing::Settings settings(std::string caFile = "", std::vector<std::string> resolve = {}) {
    modelhttp_testing::Settings s;
    s.caFile = std::move(caFile);
    s.resolve = std::move(resolve);
    s.retryWait = [this](const base::ContextPtr& ctx, milliseconds d) {
      {
        std::lock_guard lk(mu);
        seen.push_back(d);
      }
      if (d == blockOn) {
        blocking = true;
        return !ctx->waitFor(d);
      }
      return !ctx->done();
    };
    return s;
  }
  std::vector<milliseconds> waits() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class ModelHTTPFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    auto ca = testsupport::makeTestCA(dir_->path());
    ASSERT_TRUE(ca) << ca.error();
    ca_ = ca->caCert;
    testsupport::HarnessOptions o;
    o.fakes = {"model"};
    o.tlsCert = ca->serverCert;
    o.tlsKey = ca->serverKey;
    auto h = testsupport::Harness::start(o);
    ASSERT_TRUE(h) << h.error();
    h_ = h->release();
  }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(h_, nullptr);
    seams_ = std::make_unique<modelhttp_testing::Scoped>(waits_.settings(ca_));
  }

  // Gives path a queue of answers.
  static void script(const std::string& path, Json answers, bool repeat = false) {
    auto r = h_->command(Json{{"cmd", "model.script"}, {"path", path}, {"answers", std::move(answers)}, {"repeat", repeat}});
    ASSERT_TRUE(r) << r.error();
  }
  // The requests the fake saw on path so far.
  static std::vector<Json> requests(const std::string& path) {
    EXPECT_TRUE(h_->sync());
    std::vector<Json> out;
    for (const auto& e : h_->events()) {
      if (e.value("ev", "") == "model.http" && e.value("path", "") == path) out.push_back(e);
    }
    return out;
  }
  static std::string url(const std::string& path, const std::string& fake = "model") { return h_->url(fake) + path; }

  providerCall loopbackCall() const { return providerCall{ModelHTTPClient(nullptr, DialLoopback), "bearer", "sk-test"}; }

  static void expectErr(const std::expected<std::string, ModelError>& r, const std::string& result,
                        const std::string& detail) {
    ASSERT_FALSE(r) << "answered " << r->size() << " bytes";
    EXPECT_EQ(r.error().Result, result);
    EXPECT_EQ(r.error().Detail, detail);
  }

  FakeWaits waits_;
  std::unique_ptr<modelhttp_testing::Scoped> seams_;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Harness* h_ = nullptr;
  static inline std::string ca_;
};

TEST_F(ModelHTTPFake, AnswersTheBodyOfA2xx) {
  script("/ok", Json::array({{{"status", 201}, {"body", R"({"id":"r1"})"}}}));
  auto r = loopbackCall().post(base::Context::background(), url("/ok"), R"({"model":"m"})");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, R"({"id":"r1"})");
  auto seen = requests("/ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"model":"m"})");
  EXPECT_TRUE(waits_.waits().empty());
}

TEST_F(ModelHTTPFake, PublicLookingNameResolvedToLoopbackIsRefusedAtDialTime) {
  const int port = h_->port("model");
  const std::string host = "models.example.test";
  const std::string base = "http://" + host + ":" + std::to_string(port);
  ASSERT_TRUE(CheckBaseHost(base, false));  // the name passes; what it resolves to does not
  seams_.reset();
  seams_ = std::make_unique<modelhttp_testing::Scoped>(
      waits_.settings(ca_, {host + ":" + std::to_string(port) + ":127.0.0.1"}));
  script("/dial", Json::array({{{"status", 200}, {"body", "{}"}}}), true);

  providerCall pub{ModelHTTPClient(nullptr, DialPublic), "bearer", "sk-test"};
  expectErr(pub.post(base::Context::background(), base + "/dial", "{}"), "model_error", "private_base_url");
  EXPECT_TRUE(waits_.waits().empty());  // one attempt, no retry
  EXPECT_TRUE(requests("/dial").empty());
  providerCall viaAdapter{modelHTTPClient(nullptr, false), "bearer", "sk-test"};
  expectErr(viaAdapter.post(base::Context::background(), base + "/dial", "{}"), "model_error", "private_base_url");

  // The same name under DialLoopback, and with the owner's any-address flag, is reached.
  providerCall loop{ModelHTTPClient(nullptr, DialLoopback), "bearer", "sk-test"};
  EXPECT_TRUE(loop.post(base::Context::background(), base + "/dial", "{}"));
  providerCall any{modelHTTPClient(nullptr, true), "bearer", "sk-test"};
  EXPECT_TRUE(any.post(base::Context::background(), base + "/dial", "{}"));
  // A starting client's copy adds no dial test of its own.
  providerCall started{ModelHTTPClient(ModelHTTPClient(nullptr, DialAny), DialPublic), "bearer", "sk-test"};
  EXPECT_TRUE(started.post(base::Context::background(), base + "/dial", "{}"));
  EXPECT_EQ(requests("/dial").size(), 3u);
}

TEST_F(ModelHTTPFake, RedirectIsRefusedAndNotFollowed) {
  script("/moved", Json::array({{{"status", 302}, {"location", url("/target")}}}), true);
  script("/target", Json::array({{{"status", 200}, {"body", "{}"}}}), true);
  expectErr(loopbackCall().post(base::Context::background(), url("/moved"), "{}"), "model_error",
            "the provider answered with a redirect (refused)");
  EXPECT_EQ(requests("/moved").size(), 1u);
  EXPECT_TRUE(requests("/target").empty());
  EXPECT_TRUE(waits_.waits().empty());
  // A 3xx that names no Location is no redirect: an ordinary error answer.
  script("/nolocation", Json::array({{{"status", 307}}}));
  expectErr(loopbackCall().post(base::Context::background(), url("/nolocation"), "{}"), "model_error",
            "the provider answered Temporary Redirect");
}

TEST_F(ModelHTTPFake, ThreeUnavailableAnswersWaitTwoThenSixSeconds) {
  script("/busy", Json::array({{{"status", 503}, {"body", R"({"error":{"type":"overloaded_error"}})"}}}), true);
  const std::string body = R"({"model":"m","input":"again"})";
  expectErr(loopbackCall().post(base::Context::background(), url("/busy"), body), "model_error",
            "the provider answered Service Unavailable (overloaded_error)");
  EXPECT_EQ(waits_.waits(), (std::vector<milliseconds>{2s, 6s}));
  auto seen = requests("/busy");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r["body"], body);  // every attempt sends the whole body again

  // A transient failure followed by an answer: the answer wins.
  script("/flaky", Json::array({{{"status", 429}}, {{"status", 200}, {"body", "ok"}}}));
  auto r = loopbackCall().post(base::Context::background(), url("/flaky"), "{}");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, "ok");
}

TEST_F(ModelHTTPFake, ClientErrorsAreNotRetried) {
  struct Case {
    int status;
    std::string body, result, detail;
  };
  const std::vector<Case> cases{
      {401, "", "bad_key", "the provider refused the API key (Unauthorized)"},
      {400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}})", "bad_key",
       "the provider refused the API key (invalid key)"},
      {400, R"({"error":{"type":"invalid_request_error"}})", "model_error",
       "the provider answered Bad Request (invalid_request_error)"},
      {402, "", "model_error", "the provider says the account has no credit (Payment Required)"},
      {404, "", "model_error", "unknown model or endpoint (Not Found)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/client" + std::to_string(++n);
    script(path, Json::array({{{"status", c.status}, {"body", c.body}}}), true);
    expectErr(loopbackCall().post(base::Context::background(), url(path), "{}"), c.result, c.detail);
    EXPECT_EQ(requests(path).size(), 1u) << c.status;
  }
  EXPECT_TRUE(waits_.waits().empty());
  // 429 is retried, and keeps its text after the third attempt.
  script("/limit", Json::array({{{"status", 429}, {"body", R"({"error":{"type":"rate_limit_error"}})"}}}), true);
  expectErr(loopbackCall().post(base::Context::background(), url("/limit"), "{}"), "model_error",
            "the provider's rate or spend limit (Too Many Requests)");
  EXPECT_EQ(requests("/limit").size(), 3u);
}

TEST_F(ModelHTTPFake, AnswerCapIsSixteenMiB) {
  script("/exact", Json::array({{{"bodyBytes", kMaxAnswer}}}));
  auto r = loopbackCall().post(base::Context::background(), url("/exact"), "{}");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->size(), kMaxAnswer);
  script("/over", Json::array({{{"bodyBytes", kMaxAnswer + 1}}}), true);
  expectErr(loopbackCall().post(base::Context::background(), url("/over"), "{}"), "model_error",
            "the provider's answer is too large");
  EXPECT_EQ(requests("/over").size(), 1u);  // not retried
}

TEST_F(ModelHTTPFake, UnreadableAnswerAndNoConnectionAreRetried) {
  script("/cut", Json::array({{{"bodyBytes", 200000}, {"closeMidBody", true}}}), true);
  expectErr(loopbackCall().post(base::Context::background(), url("/cut"), "{}"), "model_error",
            "could not read the provider's answer");
  EXPECT_EQ(requests("/cut").size(), 3u);
  const int dead = testsupport::freeLoopbackPort();
  expectErr(loopbackCall().post(base::Context::background(), "http://127.0.0.1:" + std::to_string(dead) + "/x", "{}"),
            "model_error", "could not reach the provider");
  EXPECT_EQ(waits_.waits(), (std::vector<milliseconds>{2s, 6s, 2s, 6s}));
}

TEST_F(ModelHTTPFake, StopDuringTheSixSecondWaitReturnsAtOnce) {
  script("/stopwait", Json::array({{{"status", 503}}}), true);
  waits_.blockOn = 6s;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::expected<std::string, ModelError> r;
  std::jthread t([&] { r = loopbackCall().post(ctx, url("/stopwait"), "{}"); });
  for (int i = 0; i < 500 && !waits_.blocking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waits_.blocking);
  const auto t0 = std::chrono::steady_clock::now();
  ctx->cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  expectErr(r, "stopped", "stopped");
  EXPECT_EQ(requests("/stopwait").size(), 2u);
}

TEST_F(ModelHTTPFake, StopDuringAHangingRequestReturnsAtOnce) {
  script("/hang", Json::array({{{"hang", true}}}), true);
  auto ctx = base::Context::withCancel(base::Context::background());
  std::expected<std::string, ModelError> r;
  const auto mark = h_->mark();
  std::jthread t([&] { r = loopbackCall().post(ctx, url("/hang"), std::string(100000, 'b')); });
  ASSERT_TRUE(h_->waitEvent("model.http", Json{{"path", "/hang"}}, 10s, mark));
  const auto t0 = std::chrono::steady_clock::now();
  ctx->cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  expectErr(r, "stopped", "stopped");
  EXPECT_TRUE(waits_.waits().empty());
}

TEST_F(ModelHTTPFake, PassedDeadlineIsTimeout) {
  script("/slow", Json::array({{{"hang", true}}}), true);
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  expectErr(loopbackCall().post(ctx, url("/slow"), "{}"), "model_error", "timeout");
  // A deadline that passes during a retry wait is a timeout too, not a stop.
  script("/slowretry", Json::array({{{"status", 500}}}), true);
  waits_.blockOn = 2s;
  auto ctx2 = base::Context::withTimeout(base::Context::background(), 500ms);
  expectErr(loopbackCall().post(ctx2, url("/slowretry"), "{}"), "model_error", "timeout");
  // A context that has already ended sends nothing.
  auto done = base::Context::withCancel(base::Context::background());
  done->cancel();
  expectErr(loopbackCall().post(done, url("/slowretry"), "{}"), "stopped", "stopped");
  EXPECT_EQ(requests("/slowretry").size(), 1u);
}

TEST_F(ModelHTTPFake, EachAuthKindSetsItsHeader) {
  struct Case {
    std::string auth, key, header, value;  // header "" : no authentication header at all
  };
  const std::vector<Case> cases{
      {"bearer", "sk-1", "authorization", "Bearer sk-1"},
      {"api-key", "k-2", "api-key", "k-2"},
      {"x-api-key", "k-3", "x-api-key", "k-3"},
      {"x-goog-api-key", "k-4", "x-goog-api-key", "k-4"},
      {"api-key", "", "", ""},
      {"bearer", "", "", ""},
      {"none", "k-5", "", ""},
  };
  const std::vector<std::string> authHeaders{"authorization", "api-key", "x-api-key", "x-goog-api-key"};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/auth" + std::to_string(++n);
    script(path, Json::array({{{"status", 200}, {"body", "{}"}}}));
    providerCall call{ModelHTTPClient(nullptr, DialLoopback), c.auth, c.key};
    ASSERT_TRUE(call.post(base::Context::background(), url(path), "{}"));
    auto seen = requests(path);
    ASSERT_EQ(seen.size(), 1u);
    const Json& hs = seen[0]["headers"];
    EXPECT_EQ(hs.value("content-type", ""), "application/json") << c.auth;
    for (const auto& name : authHeaders) {
      if (name == c.header) EXPECT_EQ(hs.value(name, ""), c.value) << c.auth;
      else EXPECT_FALSE(hs.contains(name)) << c.auth << " sent " << name;
    }
  }
}

TEST_F(ModelHTTPFake, HTTPSAndHTTP2OnlyFakesAnswer) {
  for (const std::string fake : {"model_https", "model_h2"}) {
    ASSERT_FALSE(h_->url(fake).empty()) << fake;
    const std::string ok = "/tls-ok-" + fake, busy = "/tls-busy-" + fake;
    script(ok, Json::array({{{"status", 200}, {"body", R"({"ok":true})"}}}));
    script(busy, Json::array({{{"status", 503}, {"body", R"({"error":{"status":"UNAVAILABLE"}})"}}}), true);
    auto r = loopbackCall().post(base::Context::background(), url(ok, fake), std::string(3 << 20, 'z'));
    ASSERT_TRUE(r) << fake << ": " << r.error().Error();
    EXPECT_EQ(*r, R"({"ok":true})");
    auto seen = requests(ok);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["proto"], fake == "model_h2" ? "h2" : "http/1.1");
    EXPECT_EQ(seen[0]["bodyLength"], 3 << 20);
    // HTTP/2 answers carry no reason phrase: the fixed table gives it.
    expectErr(loopbackCall().post(base::Context::background(), url(busy, fake), "{}"), "model_error",
              "the provider answered Service Unavailable (unavailable)");
  }
}

TEST_F(ModelHTTPFake, TLSIsAlwaysVerified) {
  seams_.reset();  // no test CA: the fake's certificate is not trusted
  seams_ = std::make_unique<modelhttp_testing::Scoped>(waits_.settings());
  script("/untrusted", Json::array({{{"status", 200}}}), true);
  expectErr(loopbackCall().post(base::Context::background(), url("/untrusted", "model_h2"), "{}"), "model_error",
            "could not reach the provider");
  EXPECT_TRUE(requests("/untrusted").empty());
}

TEST_F(ModelHTTPFake, FileAndOtherSchemesAreRefused) {
  for (const std::string u : {"file:///etc/passwd", "file://localhost/etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:70/x",
                              "relative/path", ""}) {
    expectErr(loopbackCall().post(base::Context::background(), u, "{}"), "model_error", "bad endpoint");
  }
  EXPECT_TRUE(waits_.waits().empty());
}

TEST_F(ModelHTTPFake, ProxyEnvironmentIsIgnored) {
  const int dead = testsupport::freeLoopbackPort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  const std::vector<std::string> names{"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const auto& n : names) ::setenv(n.c_str(), proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  script("/viaproxy", Json::array({{{"status", 200}, {"body", "direct"}}}), true);
  auto viaTLS = loopbackCall().post(base::Context::background(), url("/viaproxy", "model_https"), "{}");
  auto viaPlain = loopbackCall().post(base::Context::background(), url("/viaproxy"), "{}");
  for (const auto& n : names) ::unsetenv(n.c_str());
  ASSERT_TRUE(viaTLS) << viaTLS.error().Error();
  ASSERT_TRUE(viaPlain) << viaPlain.error().Error();
  EXPECT_EQ(*viaTLS, "direct");
  EXPECT_EQ(requests("/viaproxy").size(), 2u);
}

TEST_F(ModelHTTPFake, OneClientKeepsItsConnection) {
  for (const std::string fake : {"model", "model_h2"}) {
    const std::string path = "/keep-" + fake;
    script(path, Json::array({{{"status", 200}, {"body", "{}"}}}), true);
    const providerCall call = loopbackCall();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call.post(base::Context::background(), url(path, fake), "{}"));
    ASSERT_TRUE(loopbackCall().post(base::Context::background(), url(path, fake), "{}"));  // another client
    auto seen = requests(path);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1]["peerPort"], seen[0]["peerPort"]) << fake;
    EXPECT_EQ(seen[2]["peerPort"], seen[0]["peerPort"]) << fake;
    EXPECT_NE(seen[3]["peerPort"], seen[0]["peerPort"]) << fake;  // every client has its own pool
  }
}

TEST_F(ModelHTTPFake, OneClientServesSeveralThreadsAtOnce) {
  script("/many", Json::array({{{"status", 200}, {"body", "fine"}, {"delayMs", 50}}}), true);
  const providerCall call = loopbackCall();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&] {
        for (int j = 0; j < 3; ++j) {
          auto r = call.post(base::Context::background(), url("/many"), "{}");
          if (r && *r == "fine") ++ok;
        }
      });
  }
  EXPECT_EQ(ok.load(), 18);
}

}  // namespace
}  // namespace mossgate::aicu
