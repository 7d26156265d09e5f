// Edits of "attn.json" made outside the host are clipped to the baseline the grant latch
// holds, with a baseline store under the test's control and with the real keeper
// serving its socket; the first clip is audited once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/attnbase/client.h"
#include "pkg/attnbase/keeper.h"
#include "pkg/attnbase/test_support.h"
#include "pkg/termhost/attn/exec.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/exec/grant_test_store.h"
#include "pkg/termhost/exec/sec_reader.h"
#include "pkg/termhost/exec/sec_settings.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using attnbase::AttnSecSettings;

class SecSettingsClip : public ::testing::Test {
 protected:
  void SetUp() override {
    AttnSecReaderConfig rc;
    rc.Dir = tmp_.str();
    rc.Read = [](const std::string& dir) -> std::expected<AttnSecFile, std::string> {
      auto s = ReadAttnSettings(dir);
      if (!s) return std::unexpected(s.error());
      return attnSecFileOf(*s);
    };
    rc.Now = [this] { return now_; };
    reader_ = std::make_unique<AttnSecReader>(std::move(rc));
  }
  // An edit of the file as another program makes it; the reader sees it at its next read.
  void edit(const std::function<void(AttnSettings&)>& f) {
    auto s = ReadAttnSettings(tmp_.str());
    ASSERT_TRUE(s);
    s->Mode = "on";
    f(*s);
    ASSERT_TRUE(WriteAttnSettings(tmp_.str(), *s));
    now_ += 3s;
  }
  AttnSecSettings effective() {
    return secSettingsOf([this] { return reader_->Get(); }, &latch_,
                         [this](std::string_view l) { audit_.emplace_back(l); });
  }
  int loosenedLines() const {
    return static_cast<int>(std::count(audit_.begin(), audit_.end(),
                                       "event=sec_settings_loosened_ignored reason=edited_outside_the_host"));
  }
  // The outside edit: every key loosened.
  void loosen() {
    edit([](AttnSettings& s) {
      s.Security = false;
      s.ExecApproval = false;
      s.McpMode = "trust";
      s.CliGui = true;
      s.CliInbox = true;
      s.ExecAllow = {"ls", "python3 *"};
    });
  }
  void expectClipped(const AttnSecSettings& base) {
    for (int i = 0; i < 3; ++i) {
      const AttnSecSettings e = effective();
      EXPECT_TRUE(e.Security);
      EXPECT_TRUE(e.ExecApproval);
      EXPECT_EQ(e.McpMode, base.McpMode);
      EXPECT_FALSE(e.CliGui);
      EXPECT_FALSE(e.CliInbox);
      EXPECT_EQ(e.ExecAllow, base.ExecAllow);
    }
    EXPECT_EQ(loosenedLines(), 1);
    EXPECT_TRUE(latch_.noticed());
  }

  testsupport::TempDir tmp_;
  base::SysTime now_ = base::SysTime(1'700'000'000s);
  std::unique_ptr<AttnSecReader> reader_;
  grantLatch latch_;
  std::vector<std::string> audit_;
};

TEST_F(SecSettingsClip, FakeStore) {
  auto store = std::make_shared<FakeStore>();
  const AttnSecSettings stored{true, true, {"ls"}, false, false, "normal", false};
  store->loadResult = std::optional<AttnSecSettings>(stored);
  edit([](AttnSettings& s) {
    s.Security = true;
    s.ExecApproval = true;
    s.ExecAllow = {"ls"};
    s.McpMode = "normal";
  });
  latch_.configure(tmp_.str(), store);
  // Until the store has answered, the strict default holds.
  EXPECT_EQ(latch_.apply(stored).settings.McpMode, "strict");
  latch_.refresh();
  EXPECT_EQ(effective(), stored);
  EXPECT_EQ(loosenedLines(), 0);
  loosen();
  expectClipped(stored);
}

TEST_F(SecSettingsClip, RealKeeper) {
  if (::geteuid() == 0) GTEST_SKIP() << "the keeper never answers root";
  auto savedCheck = attnbase::DirCheck;
  attnbase::DirCheck = [](const struct stat&) -> std::expected<void, std::string> { return {}; };
  auto keeper = std::make_shared<attnbase::Keeper>();
  keeper->Dir = tmp_.str() + "/attn_base";
  keeper->Owner = [] {
    return attnbase::OwnerInfo{::getuid(), attnbase::testing::kDeviceID, attnbase::testing::kOwnerWallet, true};
  };
  const std::string sock = tmp_.str() + "/attnbase.sock";
  auto srv = attnbase::KeeperServer::start(keeper, sock, [](std::string_view) {});
  ASSERT_TRUE(srv);
  auto client = std::make_shared<attnbase::Client>();
  client->Path = sock;
  client->Must = true;

  // The keeper holds nothing yet: the latch offers the settings read (the strict
  // default here, which needs no signature) and the keeper stores them.
  const AttnSecSettings strict = attnbase::BaseStrictDefault();
  edit([](AttnSettings& s) {
    s.Security = true;
    s.ExecApproval = true;
    s.McpMode = "strict";
  });
  latch_.configure(tmp_.str(), client);
  (void)effective();  // the first read, which the offer starts from
  latch_.refresh();
  auto held = keeper->Load(::getuid());
  ASSERT_TRUE(held);
  ASSERT_TRUE(*held);
  EXPECT_EQ(**held, strict);
  EXPECT_EQ(effective().McpMode, "strict");
  loosen();
  expectClipped(strict);
  // A new daemon (a new latch) loads the keeper's baseline and clips the same way.
  grantLatch again;
  again.configure(tmp_.str(), client);
  again.refresh();
  EXPECT_EQ(again.apply(reader_->Get()).settings.McpMode, "strict");
  EXPECT_TRUE(again.apply(reader_->Get()).capped);
  srv->stop();
  attnbase::DirCheck = savedCheck;
}

}  // namespace
}  // namespace mossgate::termhost
