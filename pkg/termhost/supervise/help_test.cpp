// The ask of human-help against a stand-in daemon on a real unix socket, and the MCP
// server over real pipes with a stand-in ask function.
#include "pkg/termhost/supervise/help.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/termhost/attn/sock.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kTok = "0123456789abcdef0123456789abcdef";

// A daemon stand-in: accepts one connection, keeps its first line and answers reply
// (nothing when empty: it then waits for the asker to go).
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& dir, std::string reply) : reply_(std::move(reply)) {
    auto l = ListenAttnSocket(dir + "/attn.sock");
    EXPECT_TRUE(l);
    if (l) listener_ = std::move(*l);
    th_ = std::jthread([this] {
      int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) return;
      base::OwnedFd c(fd);
      AttnLineReader rd(fd);
      auto line = readLine(rd, 65536);
      got_.set_value(line ? *line : std::string());
      if (!reply_.empty()) {
        (void)!::write(fd, reply_.data(), reply_.size());
      } else {
        (void)readLine(rd, 256);  // until the asker closes
        closed_ = true;
      }
    });
  }
  ~FakeDaemon() { ::shutdown(listener_.get(), SHUT_RDWR); }
  Json line() {
    auto f = got_.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return nullptr;
    auto j = base::parseJSON(f.get());
    return j ? *j : Json();
  }
  std::atomic<bool> closed_{false};

 private:
  std::string reply_;
  base::OwnedFd listener_;
  std::promise<std::string> got_;
  std::jthread th_;
};

class HumanHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_.str() + "/attn.hooktoken") << kTok << "\n";
    ::chmod((tmp_.str() + "/attn.hooktoken").c_str(), 0600);
  }
  HumanHelpOptions opts(std::string reason = "captcha") {
    HumanHelpOptions o;
    o.Dir = tmp_.str();
    o.Reason = std::move(reason);
    return o;
  }
  testsupport::TempDir tmp_;
};

TEST_F(HumanHelp, RepliesBecomeResults) {
  struct Case {
    std::string reply;
    std::string result, err;
  } cases[] = {
      {"{\"result\":\"done\"}\n", "done", ""},
      {"{\"result\":\"cancel\"}\n", "cancel", ""},
      {"{\"result\":\"timeout\"}\n", "timeout", ""},
      {"{\"result\":\"off\"}\n", "unavailable", "off"},
      {"{\"err\":\"rate\",\"ok\":false}\n", "unavailable", "rate"},
      {"{}\n", "unavailable", "refused"},
      {"not json\n", "unavailable", "no_daemon"},
      {std::string(5000, ' ') + "{}\n", "unavailable", "no_daemon"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(tmp_.str(), c.reply);
    HumanHelpResult r = RunHumanHelp(base::Context::background(), opts());
    EXPECT_EQ(r.Result, c.result) << c.reply.substr(0, 40);
    EXPECT_EQ(r.Err, c.err) << c.reply.substr(0, 40);
    EXPECT_EQ(d.line()["token"], kTok);
    ::unlink((tmp_.str() + "/attn.sock").c_str());
  }
}

TEST_F(HumanHelp, AskLineCarriesWholeSecondsAndTheFields) {
  struct Case {
    std::chrono::nanoseconds timeout;
    Json want;  // "timeout_s", null when left out
  } cases[] = {{90s, 90}, {1500ms, 1}, {0s, nullptr}, {-5s, nullptr}};
  for (const auto& c : cases) {
    FakeDaemon d(tmp_.str(), "{\"result\":\"done\"}\n");
    HumanHelpOptions o = opts("2fa");
    o.Timeout = c.timeout;
    o.Window = "Sign in";
    o.Pid = 77;
    o.URL = "https://example.com/x";
    o.Note = "the code is on the phone";
    EXPECT_EQ(RunHumanHelp(base::Context::background(), o).Result, "done");
    Json line = d.line();
    EXPECT_EQ(line["v"], 1);
    EXPECT_EQ(line["t"], "takeover");
    EXPECT_EQ(line["reason"], "2fa");
    EXPECT_EQ(line["window"], "Sign in");
    EXPECT_EQ(line["pid"], 77);
    EXPECT_EQ(line["url"], "https://example.com/x");
    EXPECT_EQ(line["note"], "the code is on the phone");
    EXPECT_EQ(line.contains("timeout_s") ? line["timeout_s"] : Json(), c.want);
    ::unlink((tmp_.str() + "/attn.sock").c_str());
  }
}

TEST_F(HumanHelp, FailuresBeforeAndDuringTheWait) {
  // A reason outside the five, before anything else.
  EXPECT_EQ(RunHumanHelp(base::Context::background(), opts("phishing")).Err, "bad_request");
  // No daemon.
  EXPECT_EQ(RunHumanHelp(base::Context::background(), opts()).Err, "no_daemon");
  // The context ends while the daemon holds the ask: "gone", and the connection closes.
  {
    FakeDaemon d(tmp_.str(), "");
    auto ctx = base::Context::withCancel(base::Context::background());
    auto r = std::async(std::launch::async, [&] { return RunHumanHelp(ctx, opts()); });
    d.line();
    ctx->cancel();
    EXPECT_EQ(r.get().json(), R"({"result":"unavailable","err":"gone"})");
    for (int i = 0; i < 200 && !d.closed_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(d.closed_);
  }
  // Without a token nothing is dialled.
  ::unlink((tmp_.str() + "/attn.hooktoken").c_str());
  HumanHelpOptions o = opts();
  bool dialled = false;
  o.Dial = [&](const std::string&) -> std::expected<base::OwnedFd, std::string> {
    dialled = true;
    return std::unexpected("no");
  };
  EXPECT_EQ(RunHumanHelp(base::Context::background(), o).Err, "off");
  EXPECT_FALSE(dialled);
  EXPECT_EQ(humanHelpExit({"done", ""}), 0);
  EXPECT_EQ(humanHelpExit({"cancel", ""}), 2);
  EXPECT_EQ(humanHelpExit({"timeout", ""}), 3);
  EXPECT_EQ(humanHelpExit({"unavailable", "off"}), 4);
}

// ---- The MCP server ----------------------------------------------------------------

// The server on two pipes; asks wait until released (with a result) or cancelled.
class MCP : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    toServer_ = base::OwnedFd(in[1]);
    serverIn_ = base::OwnedFd(in[0]);
    fromServer_ = base::OwnedFd(out[0]);
    serverOut_ = base::OwnedFd(out[1]);
    reader_ = std::make_unique<AttnLineReader>(fromServer_.get(), 1 << 20);
    ask_ = [this](const base::ContextPtr& ctx, const HumanHelpOptions& o) {
      {
        std::lock_guard lk(mu_);
        asked_.push_back(o);
        cv_.notify_all();
      }
      std::unique_lock lk(mu_);
      while (!ctx->done() && !release_.count(o.Window)) cv_.wait_for(lk, 5ms);
      if (ctx->done()) return HumanHelpResult{"unavailable", "gone"};
      return release_[o.Window];
    };
    server_ = std::async(std::launch::async, [this] {
      auto r = ServeHumanHelpMCP(base::Context::background(), serverIn_.get(), serverOut_.get(), ask_, "9.9.9");
      serverOut_.reset();
      return r;
    });
  }
  void TearDown() override {
    toServer_.reset();
    if (server_.valid()) server_.wait();
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(toServer_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  Json reply() {
    reader_->setDeadline(std::chrono::steady_clock::now() + 10s);
    auto l = readLine(*reader_, 1 << 20);
    if (!l) return nullptr;
    auto j = base::parseJSON(*l);
    return j ? *j : Json();
  }
  std::string call(const std::string& id, const std::string& window, std::string more = "") {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"request_human","arguments":{"reason":"captcha","window":")" +
           window + "\"" + more + "}}}";
  }
  void waitAsked(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return asked_.size() >= n; });
    ASSERT_GE(asked_.size(), n);
  }
  void release(const std::string& window, HumanHelpResult r) {
    std::lock_guard lk(mu_);
    release_[window] = std::move(r);
  }

  base::OwnedFd toServer_, serverIn_, fromServer_, serverOut_;
  std::unique_ptr<AttnLineReader> reader_;
  HumanHelpAsk ask_;
  std::future<std::expected<void, std::string>> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HumanHelpOptions> asked_;
  std::map<std::string, HumanHelpResult> release_;
};

TEST_F(MCP, RequestsAndTheirErrors) {
  struct Case {
    std::string line;
    std::string want;  // the reply's JSON text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"mossgate-host","version":"9.9.9"}}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"mossgate-host","version":"9.9.9"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"mossgate-host","version":"9.9.9"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"request_human","arguments":{"pid":"x"}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool"}})"},
  };
  for (const auto& c : cases) {
    send("   ");  // blank lines get nothing
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    send(c.line);
    EXPECT_EQ(base::marshalJSON(reply()), c.want) << c.line;
  }
  // The id goes back as the same JSON value (its number kind kept).
  send(R"({"jsonrpc":"2.0","id":  1.50,"method":"ping"})");
  reader_->setDeadline(std::chrono::steady_clock::now() + 10s);
  auto raw = readLine(*reader_, 4096);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"result\":{}}\n");
  send(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  Json list = reply();
  EXPECT_EQ(list["result"], mcpToolList());
  const Json& tool = list["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "request_human");
  EXPECT_EQ(tool["inputSchema"]["required"], Json::array({"reason"}));
  EXPECT_EQ(tool["inputSchema"]["properties"]["timeout_s"]["maximum"], 1800);
  toServer_.reset();
  EXPECT_TRUE(server_.get());
}

TEST_F(MCP, FourCallsAtOnceCancellationAndTheEnd) {
  for (int i = 1; i <= 4; ++i) send(call(std::to_string(i), "w" + std::to_string(i), i == 2 ? R"(,"timeout_s":45)" : ""));
  waitAsked(4);
  send(call("5", "w5"));
  EXPECT_EQ(base::marshalJSON(reply()),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"busy"}})");
  {
    std::lock_guard lk(mu_);
    for (const auto& o : asked_) EXPECT_EQ(o.Timeout, o.Window == "w2" ? 45s : 0s) << o.Window;
  }
  // An unknown id does nothing; a known one ends that call with "gone".
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  Json r = reply();
  EXPECT_EQ(r["id"], 3);
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["structuredContent"], Json::parse(R"({"result":"unavailable","err":"gone"})"));
  EXPECT_EQ(r["result"]["content"][0]["text"], R"({"result":"unavailable","err":"gone"})");
  // A slot is free again; a done result is no error.
  send(call("6", "w6"));
  waitAsked(5);
  release("w6", {"done", ""});
  r = reply();
  EXPECT_EQ(r["id"], 6);
  EXPECT_EQ(r["result"]["isError"], false);
  EXPECT_EQ(r["result"]["structuredContent"], Json::parse(R"({"result":"done"})"));
  // The end of input cancels the three left, writes their replies and returns none.
  toServer_.reset();
  std::set<int> ids;
  for (int i = 0; i < 3; ++i) {
    Json x = reply();
    ids.insert(x["id"].get<int>());
    EXPECT_EQ(x["result"]["structuredContent"]["err"], "gone");
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 4}));
  EXPECT_TRUE(server_.get());
}

TEST_F(MCP, OverlongLineEndsTheServer) {
  send(call("1", "w1"));
  waitAsked(1);
  send(std::string(kMCPLineMax + 10, 'x'));
  Json r = reply();
  EXPECT_EQ(r["result"]["structuredContent"]["err"], "gone");
  auto res = server_.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "line too long");
}

}  // namespace
}  // namespace mossgate::termhost
