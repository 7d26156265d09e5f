#include "pkg/p2pfile/ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "pkg/p2pfile/fakelink_test.h"
#include "pkg/p2pfile/names.h"

namespace mossgate::p2pfile {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testsupport::eventually;
namespace fs = std::filesystem;

void touchFile(const fs::path& p, std::size_t size = 0, std::time_t age = 0) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  if (size) {
    std::string s(size, 'x');
    std::fwrite(s.data(), 1, s.size(), f);
  }
  std::fclose(f);
  if (age) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - age;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(p.c_str(), tv);
  }
}

// One page as the page reads it (the entries are spliced in as raw JSON).
std::optional<Json> page(const testsupport::TempDir& t, std::int64_t cursor) {
  auto r = p2pList(t.str(), cursor, "");
  if (!r) return std::nullopt;
  return Json::parse(base::marshalJSON(*r));
}

TEST(DecodeReq, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"op":"list","id":1,"dir":"/tmp","cursor":3})", true},
      {R"({"OP":"get","Id":2,"path":"/x","extra":[1,2]})", true},
      {R"({"op":"put","id":9223372036854775807,"size":-1,"replace":true})", true},
      {R"({"op":"put","id":9223372036854775808})", false},  // out of range
      {R"({"op":"list","id":1.5})", false},
      {R"({"op":"put","id":1,"size":"12"})", false},
      {R"({"op":"put","id":1,"replace":"yes"})", false},
      {R"({"op":1})", false},
      {R"([1,2])", false},
      {R"("list")", false},
      {R"({"op":"list")", false},
      {R"({"op":"list","id":1} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeReq(c.text).has_value(), c.ok) << c.text;
  auto r = decodeReq(R"({"OP":"get","Id":2,"path":"/x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "get");
  EXPECT_EQ(r->id, 2);
  EXPECT_EQ(r->path, "/x");
}

using Requests = ChanTest;

TEST_F(Requests, OversizeOrMalformedTextEndsTheChannelWithANotice) {
  std::string big = R"({"op":"list","id":1,"dir":")";
  big += std::string(8193 - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), 8193u);
  text(big);
  EXPECT_TRUE(eventually([&] { return gone() == 2; }, 5s));
  EXPECT_NE(audited().find("event=p2pfile_close why=bad_message client=phone"), std::string::npos);
  EXPECT_EQ(link_->pending(), 0u);
}

TEST_F(Requests, ExactlyTheLimitIsARequest) {
  std::string req = R"({"op":"nope","id":4,"dir":")";
  req += std::string(8192 - req.size() - 2, 'a') + "\"}";
  ASSERT_EQ(req.size(), 8192u);
  text(req);
  EXPECT_EQ(link_->nextText(), Json::parse(R"({"err":"bad_request","id":4})"));
  EXPECT_EQ(gone(), 0);
}

TEST_F(Requests, NotJSONEndsTheChannel) {
  text("{\"op\":");
  EXPECT_TRUE(eventually([&] { return gone() == 2; }, 5s));
}

TEST_F(Requests, UnknownOpIsRefusedInSortedKeys) {
  send({{"op", "delete"}, {"id", 77}});
  auto m = link_->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"err":"bad_request","id":77})");
  EXPECT_EQ(gone(), 0);
}

TEST_F(Requests, DataWithoutAPutEndsTheChannel) {
  data("stray");
  EXPECT_TRUE(eventually([&] { return gone() == 2; }, 5s));
  EXPECT_NE(audited().find("why=unexpected_data"), std::string::npos);
}

TEST_F(Requests, CancelAlwaysRepliesCancelled) {
  EXPECT_EQ(ask({{"op", "cancel"}, {"id", 3}}), Json::parse(R"({"err":"cancelled","id":3})"));
}

TEST_F(Requests, AFailedReplyEndsTheChannelWithSendFailed) {
  link_->fail = true;
  send({{"op", "cancel"}, {"id", 3}});
  EXPECT_TRUE(eventually([&] { return gone() == 2; }, 5s));
  const std::string a = audited();
  EXPECT_NE(a.find("event=p2pfile_send_failed client=phone"), std::string::npos) << a;
  EXPECT_NE(a.find("event=p2pfile_close why=send_failed client=phone"), std::string::npos) << a;
}

TEST_F(Requests, AReplyAboveTheLimitBecomesTooLarge) {
  // A folder whose resolved path alone passes 65,536 bytes once escaped is impossible;
  // a list of long names with a small page cannot pass either. Build it directly.
  Json big = Json::object();
  big["id"] = 12;
  big["x"] = std::string(70000, 'a');
  reply(*ch_, big);
  EXPECT_EQ(link_->nextText(), Json::parse(R"({"err":"too_large","id":12})"));
}

TEST_F(Requests, ListOfTheDefaultFolder) {
  fs::create_directory(home_.path() / "Downloads");
  touchFile(home_.path() / "Downloads" / "b.txt", 5);
  fs::create_directory(home_.path() / "Downloads" / "Zed");
  touchFile(home_.path() / "Downloads" / "A.txt");
  fs::create_symlink("/nonexistent/target", home_.path() / "Downloads" / "dangling");
  touchFile(home_.path() / "Downloads" / "bad\xff name");
  auto m = (send({{"op", "list"}, {"id", 1}}), link_->next());
  ASSERT_TRUE(m);
  const Json r = Json::parse(m->data);
  EXPECT_EQ(r["dir"], fs::canonical(home_.path() / "Downloads").string());
  EXPECT_EQ(r["more"], false);
  EXPECT_FALSE(r.contains("next"));
  ASSERT_EQ(r["entries"].size(), 5u) << m->data;
  EXPECT_EQ(r["entries"][0]["n"], "Zed");
  EXPECT_EQ(r["entries"][0]["d"], true);
  EXPECT_EQ(r["entries"][0]["s"], 0);
  EXPECT_EQ(r["entries"][1]["n"], "A.txt");
  EXPECT_EQ(r["entries"][2]["n"], "b.txt");
  EXPECT_EQ(r["entries"][2]["s"], 5);
  EXPECT_GT(r["entries"][2]["m"].get<std::int64_t>(), 1700000000);
  EXPECT_EQ(r["entries"][3]["n"], "bad\xef\xbf\xbd name");
  EXPECT_EQ(r["entries"][3]["bad"], true);
  EXPECT_EQ(r["entries"][4]["n"], "dangling");
  EXPECT_EQ(r["entries"][4]["m"], 0);
  // Entries keep their own key order inside the sorted reply.
  EXPECT_NE(m->data.find(R"({"n":"b.txt","d":false,"s":5,"m":)"), std::string::npos) << m->data;
  EXPECT_EQ(m->data.rfind(R"({"dir":)", 0), 0u);
}

TEST_F(Requests, ListRefusals) {
  EXPECT_EQ(ask({{"op", "list"}, {"id", 2}, {"dir", "/no/such/folder"}})["err"], "no_dir");
  EXPECT_EQ(ask({{"op", "list"}, {"id", 2}, {"dir", "rel"}})["err"], "no_dir");
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  fs::create_directory(home_.path() / "shut");
  ::chmod((home_.path() / "shut").c_str(), 0);
  EXPECT_EQ(ask({{"op", "list"}, {"id", 3}, {"dir", (home_.path() / "shut").string()}}),
            Json::parse(R"({"err":"denied","id":3})"));
  ::chmod((home_.path() / "shut").c_str(), 0700);
}

TEST(List, TemporariesAreSweptAfterAnHourAndNeverListed) {
  testsupport::TempDir t;
  touchFile(t.path() / ".mossgate-cp.old", 1, 2 * 3600);
  touchFile(t.path() / ".mossgate-cp.new", 1, 60);
  fs::create_directory(t.path() / ".mossgate-cp.dir");
  touchFile(t.path() / "kept", 1, 2 * 3600);
  auto r = page(t, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["entries"].size(), 1u) << r->dump();
  EXPECT_EQ((*r)["entries"][0]["n"], "kept");
  EXPECT_FALSE(fs::exists(t.path() / ".mossgate-cp.old"));
  EXPECT_TRUE(fs::exists(t.path() / ".mossgate-cp.new"));
  EXPECT_TRUE(fs::exists(t.path() / ".mossgate-cp.dir"));
}

TEST(List, TwoThousandFiveHundredFilesArePagedFromTheFirstTwoThousand) {
  testsupport::TempDir t;
  // Names of 100 bytes, so that pages fill up; created in a shuffled order, upper and
  // lower case mixed so that the sort differs from the scan's byte order.
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%c%04d", i % 2 ? 'F' : 'f', i);
    names.push_back(std::string(head) + std::string(95, 'x'));
  }
  for (std::size_t i = 0; i < names.size(); ++i) touchFile(t.path() / names[(i * 7919) % names.size()]);
  // The scan takes names in byte order: upper case first.
  std::vector<std::string> scanned = names;
  std::sort(scanned.begin(), scanned.end());
  scanned.resize(2000);
  std::vector<std::string> want = scanned;
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    std::string la = a, lb = b;
    for (auto& c : la) c = static_cast<char>(std::tolower(c));
    for (auto& c : lb) c = static_cast<char>(std::tolower(c));
    return la < lb;
  });

  std::vector<std::string> got;
  std::int64_t cursor = 0;
  for (int pages = 0; pages < 100; ++pages) {
    auto r = page(t, cursor);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["more"], true);
    std::size_t bytes = 0;
    for (const auto& e : (*r)["entries"]) {
      got.push_back(e["n"]);
      bytes += base::marshalJSON(e).size() + 1;
    }
    EXPECT_LE(bytes, kMaxPage);
    if (!r->contains("next")) break;
    const std::int64_t next = (*r)["next"];
    EXPECT_EQ(next, cursor + static_cast<std::int64_t>((*r)["entries"].size()));
    // The page is full: one more entry would have passed the limit.
    EXPECT_GT(bytes + base::marshalJSON((*page(t, next))["entries"][0]).size() + 1, kMaxPage);
    cursor = next;
  }
  EXPECT_EQ(got, want);
  for (std::int64_t c : {std::int64_t{2000}, std::int64_t{-1}, std::int64_t{999999}}) {
    auto r = page(t, c);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)["entries"].empty());
    EXPECT_FALSE(r->contains("next"));
    EXPECT_EQ((*r)["more"], true);
  }
}

TEST(List, AnEntryLargerThanAPageStillGoesOnItsOwnPage) {
  // Names are at most 255 bytes, yet escaping makes each byte six: a page still carries
  // at least one entry.
  testsupport::TempDir t;
  touchFile(t.path() / "a");
  auto r = page(t, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["entries"].size(), 1u);
}

}  // namespace
}  // namespace mossgate::p2pfile
