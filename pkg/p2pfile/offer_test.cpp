#include "pkg/p2pfile/offer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/base/json.h"
#include "pkg/p2pfile/chan.h"
#include "test/support/tempdir.h"

namespace mossgate::p2pfile {
namespace {

const std::string kFP =
    "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:7C:00";

std::string sdp(const std::string& media, const std::string& fp = kFP) {
  return "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + media + "c=IN IP4 0.0.0.0\r\n" + fp +
         "\r\na=sctp-port:5000\r\n";
}

base::Bytes payload(const base::Json& j) {
  const std::string s = base::marshalJSON(j);
  return base::Bytes(s.begin(), s.end());
}

TEST(ParseOffer, Table) {
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    const char* name;
    base::Bytes in;
    bool ok;
  };
  // Exactly 32,768 bytes of JSON passes; one more does not.
  auto sized = [&](std::size_t n) {
    auto make = [&](std::size_t fill) {
      return payload({{"v", 1}, {"sdp", sdp(app) + "a=p:" + std::string(fill, 'z') + "\r\n"}});
    };
    const std::size_t small = make(0).size();
    return make(n - small);
  };
  const Case cases[] = {
      {"good", payload({{"v", 1}, {"sdp", sdp(app)}}), true},
      {"capital fingerprint", payload({{"v", 1}, {"sdp", sdp(app, "A=FINGERPRINT:SHA-256 AA:BB")}}), true},
      {"lf only", payload({{"v", 1}, {"sdp", "m=application 9 x\na=fingerprint:sha-256 AA\n"}}), true},
      {"two m lines", payload({{"v", 1}, {"sdp", sdp(app + "m=application 9 UDP/DTLS/SCTP x\r\n")}}), false},
      {"audio", payload({{"v", 1}, {"sdp", sdp("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")}}), false},
      {"no m line", payload({{"v", 1}, {"sdp", sdp("")}}), false},
      {"sha-1 only", payload({{"v", 1}, {"sdp", sdp(app, "a=fingerprint:sha-1 AA:BB")}}), false},
      {"v 2", payload({{"v", 2}, {"sdp", sdp(app)}}), false},
      {"v text", payload({{"v", "1"}, {"sdp", sdp(app)}}), false},
      {"v 1.5", payload({{"v", 1.5}, {"sdp", sdp(app)}}), false},
      {"no sdp", payload({{"v", 1}}), false},
      {"not json", base::Bytes{'{', 'x'}, false},
      {"array", payload(base::Json::array({1})), false},
      {"empty", base::Bytes{}, false},
      {"32768 bytes", sized(32768), true},
      {"32769 bytes", sized(32769), false},
  };
  for (const auto& c : cases) {
    auto got = ParseOffer(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " (" << c.in.size() << " bytes)";
  }
}

TEST(FilterCandidates, KeepsOnlyDirectRoutableCandidates) {
  const std::string in =
      "v=0\r\n"
      "a=candidate:1 1 udp 2122260223 198.18.0.2 50000 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 198.18.0.2 rport 50000\r\n"
      "a=candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:4 1 udp 2122260223 127.0.0.1 50002 typ host\r\n"
      "a=candidate:5 1 udp 2122260223 169.254.1.1 50003 typ host\r\n"
      "a=candidate:6 1 udp 2122260223 3f1e2b5c-1a2b-4c3d-9e8f-0123456789ab.local 50004 typ host\r\n"
      "a=candidate:7 1 udp 2122260223 2001:db8::7 50005 typ host\r\n"
      "a=candidate:8 1 udp 2122260223 fe80::1 50006 typ host\r\n"
      "a=candidate:9 1 udp 2122260223 198.18.0.2 50007\r\n"
      "a=candidate:10 1 tcp 2122260223 198.18.0.2 9 typ host tcptype active\r\n"
      "a=mid:0\r\n";
  const std::string want =
      "v=0\n"
      "a=candidate:1 1 udp 2122260223 198.18.0.2 50000 typ host generation 0\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 198.18.0.2 rport 50000\n"
      "a=candidate:7 1 udp 2122260223 2001:db8::7 50005 typ host\n"
      "a=candidate:10 1 tcp 2122260223 198.18.0.2 9 typ host tcptype active\n"
      "a=mid:0\n";
  EXPECT_EQ(p2pFilterCandidates(in), want);
  EXPECT_EQ(p2pFilterCandidates("a=x\nb=y"), "a=x\nb=y");
}

TEST(IPAllowed, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"198.18.0.1", true},  {"8.8.8.8", true},      {"10.1.2.3", true},     {"2001:db8::1", true},
      {"127.0.0.1", false},  {"127.9.9.9", false},   {"169.254.1.1", false}, {"224.0.0.251", false},
      {"224.0.1.1", true},   {"0.0.0.0", false},     {"::", false},          {"::1", false},
      {"fe80::1", false},    {"fe80::1%eth0", false}, {"ff02::1", false},    {"ff05::1", true},
      {"::ffff:127.0.0.1", false}, {"::ffff:198.18.0.1", true}, {"host.local", false}, {"", false},
      {"1.2.3", false},
  };
  for (auto [ip, ok] : cases) EXPECT_EQ(p2pIPAllowed(ip), ok) << ip;
}

TEST(FileAbort, Encoding) {
  EXPECT_EQ(encodeFileAbort(3, "busy"), (base::Bytes{8, 3, 0, 'b', 'u', 's', 'y'}));
  EXPECT_EQ(encodeFileAbort(0x0102, ""), (base::Bytes{8, 2, 1}));
}

TEST(DefaultDir, DownloadsThenHomeThenEmpty) {
  testsupport::TempDir d;
  EXPECT_EQ(defaultDir(d.str()), d.str());
  std::filesystem::create_directory(d.path() / "Downloads");
  EXPECT_EQ(defaultDir(d.str()), (d.path() / "Downloads").string());
  EXPECT_EQ(defaultDir(""), "");
  EXPECT_EQ(defaultDir((d.path() / "missing").string()), "");
}

}  // namespace
}  // namespace mossgate::p2pfile
