// The installer line and the pairing lines that install and pair print.
#include "cmd/mossgate-host/installer_line.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "cmd/mossgate-host/cmd_test_support.h"

namespace mossgate::cmd {
namespace {

using testing::Captured;

TEST(InstallerLine, KeysSortedAndPresentAsTheContractSays) {
  base::Json plan = base::Json::array(
      {base::Json{{"path", "/etc/systemd/system/mossgate-host.service"}, {"mode", "0644"}, {"content", "a<b>&c\n"}}});
  struct Case {
    const char* name;
    InstallerLine line;
    std::string want;
  };
  const Case cases[] = {
      {"success",
       {nullptr, "123456", "ABCD-EFGH", "2026-01-01T00:00:00Z", "0.3.45", "", "", ""},
       R"({"deviceId":"123456","hostVersion":"0.3.45","pairingCode":"ABCD-EFGH","pairingExpiresAt":"2026-01-01T00:00:00Z"})"},
      {"error with empty message keeps the message key",
       {nullptr, "", "", "", "0.3.45", "pair_failed", "", ""},
       R"({"deviceId":"","error":"pair_failed","hostVersion":"0.3.45","message":"","pairingCode":"","pairingExpiresAt":""})"},
      {"message without an error is left out",
       {nullptr, "", "", "", "0.3.45", "", "ignored", ""},
       R"({"deviceId":"","hostVersion":"0.3.45","pairingCode":"","pairingExpiresAt":""})"},
      {"expected wallet",
       {nullptr, "1", "C", "T", "v", "", "", "0xabc"},
       R"({"deviceId":"1","expectWallet":"0xabc","hostVersion":"v","pairingCode":"C","pairingExpiresAt":"T"})"},
      {"dry run with a plan, HTML characters escaped",
       {&plan, "", "", "", "0.3.45", "dry_run", "nothing written, not paired", ""},
       R"({"deviceId":"","dryRun":true,"error":"dry_run","files":[{"path":"/etc/systemd/system/mossgate-host.service","mode":"0644","content":"a\u003cb\u003e\u0026c\n"}],"hostVersion":"0.3.45","message":"nothing written, not paired","pairingCode":"","pairingExpiresAt":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeInstallerLine(c.line), c.want) << c.name;
}

TEST(InstallerLine, EmitWritesOneLineOrTheErrorLine) {
  InstallerLine line;
  line.hostVersion = "0.3.45";
  line.error = "need_root";
  line.message = "install writes a system service: run it with sudo";
  {
    Captured cap;
    EXPECT_EQ(emit(cap.io(), true, line, 1), 1);
    EXPECT_EQ(cap.out(), encodeInstallerLine(line) + "\n");
    EXPECT_EQ(cap.err(), "");
  }
  {
    Captured cap;
    EXPECT_EQ(emit(cap.io(), false, line, 1), 1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "mossgate-host: install writes a system service: run it with sudo\n");
  }
  {
    Captured cap;
    line.error.clear();
    EXPECT_EQ(emit(cap.io(), false, line, 0), 0);
    EXPECT_EQ(cap.out() + cap.err(), "");
  }
  {
    Captured cap;
    EXPECT_EQ(emitErr(cap.io(), true, "pair_failed", "boom \"x\""), 1);
    EXPECT_EQ(cap.out(), "{\"deviceId\":\"\",\"error\":\"pair_failed\",\"hostVersion\":\"" +
                             std::string(build::kVersion) +
                             "\",\"message\":\"boom \\\"x\\\"\",\"pairingCode\":\"\","
                             "\"pairingExpiresAt\":\"\"}\n");
  }
}

TEST(InstallerLine, PrintPairing) {
  termhost::PairResult r;
  r.DeviceID = "4711";
  r.PairingCode = "K7Q2-9XPA";
  r.PairingExpiresAt = "2026-12-16T08:10:00Z";
  r.HostVersion = "0.3.45";
  {
    Captured cap;
    EXPECT_EQ(printPairing(cap.io(), false, r, "ab12 cd34"), 0);
    EXPECT_EQ(cap.out(),
              "Pairing code:  K7Q2-9XPA   (valid until 2026-12-16T08:10:00Z, single use)\n"
              "Sign in at https://mossgate.cloud/pair with the wallet that should own this "
              "machine and enter the code.\n"
              "Only continue if the page shows device 4711 and host key fingerprint\n"
              "  ab12 cd34\n");
  }
  r.ExpectWallet = "0x00000000000000000000000000000000000000aa";
  {
    Captured cap;
    printPairing(cap.io(), false, r, "ab12");
    EXPECT_TRUE(cap.out().ends_with(
        "Only 0x00000000000000000000000000000000000000aa can own this machine (a pairing to "
        "any other wallet is refused).\n"));
  }
  {
    Captured cap;
    printPairing(cap.io(), true, r, "ab12");
    EXPECT_EQ(cap.out(),
              R"({"deviceId":"4711","expectWallet":"0x00000000000000000000000000000000000000aa","hostVersion":"0.3.45","pairingCode":"K7Q2-9XPA","pairingExpiresAt":"2026-12-16T08:10:00Z"})"
              "\n");
    EXPECT_EQ(cap.out().find("ab12"), std::string::npos);
  }
}

}  // namespace
}  // namespace mossgate::cmd
