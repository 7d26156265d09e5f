// The official MCP SDK client (test/harness, from npm) drives the real "mcp" program,
// whose asks reach a served "attn.sock" and a fake phone that answers one of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/termhost/supervise/tko_test_support.h"
#include "test/support/node_peer.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

class MCPSDK : public testing::TkoFixture {};

TEST_F(MCPSDK, ClientDrivesTheServer) {
  if (!fs::exists(testsupport::harnessDir() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    if (std::getenv("CI")) FAIL() << "the MCP SDK is missing from test/harness: scripts/setup.sh runs npm ci";
    GTEST_SKIP() << "the MCP SDK is missing (npm ci in test/harness)";
  }
  if (testsupport::hostProgram().empty()) GTEST_SKIP() << "the mossgate-host program is not built";
  start();
  // The phone answers "done" to the ask whose window is "answer-me".
  std::atomic<bool> stopPhone{false};
  std::jthread phone([&] {
    std::set<std::string> answered;
    while (!stopPhone) {
      std::vector<std::string> ids;
      {
        std::lock_guard lk(m_->mu());
        for (const AttnItem& it : tko_->tkoItemsLocked(*m_, nullptr))
          if (it.Tko.value("title", "") == "answer-me" && !answered.count(it.Attn)) ids.push_back(it.Attn);
      }
      for (const auto& id : ids) {
        answered.insert(id);
        EXPECT_EQ(op(id, "done")["ok"], true);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto out = testsupport::runNode("mcp_client.js", {testsupport::hostProgram(), dir_}, 120s);
  stopPhone = true;
  ASSERT_TRUE(out) << out.error();
  auto j = base::parseJSON(*out);
  ASSERT_TRUE(j) << *out;
  const Json& r = *j;
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["version"], "2025-11-25");
  EXPECT_EQ(r["oldVersion"], "2024-11-05");
  EXPECT_EQ(r["server"]["name"], "mossgate-host");
  EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(r["tools"], Json::array({"request_human"}));
  EXPECT_EQ(r["schema"], Json::parse(R"({"good":true,"noReason":false,"badReason":false,"extra":false})"));
  EXPECT_EQ(r["answered"]["isError"], false);
  EXPECT_EQ(r["answered"]["structured"], Json::parse(R"({"result":"done"})"));
  EXPECT_EQ(r["answered"]["text"], R"({"result":"done"})");
  EXPECT_EQ(r["fifth"]["code"], -32000) << r["fifth"];
  EXPECT_EQ(r["settledBeforeCancel"], 0);
  EXPECT_EQ(r["cancelled"], "rejected");
  // The server ended the cancelled call: its room took the next call.
  EXPECT_EQ(r["afterCancel"], Json::parse(R"({"result":"done"})"));
  EXPECT_EQ(r["exitCode"], 0);
  // The cancelled call and the three others held withdrew their asks at the daemon.
  cardsNow([](const auto& v) { return v.empty(); });
  int gone = 0;
  for (const auto& l : auditLines())
    if (l.find("result=gone") != std::string::npos) ++gone;
  EXPECT_EQ(gone, 4);
  EXPECT_TRUE(audited("result=done client=phone"));
}

}  // namespace
}  // namespace mossgate::termhost
