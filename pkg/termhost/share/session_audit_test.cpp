#include "pkg/termhost/share/session_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/share/audit_tables.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

// ---- Parsing ------------------------------------------------------------------------------

TEST(ParseAuditLine, Table) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    std::string event;
    P pairs;
  };
  const Case cases[] = {
      {"event=open id=3 name=\"a \\\"b\\\" c\"", "open", {{"id", "3"}, {"name", "a \"b\" c"}}},
      {"  event=close   id=4  ", "close", {{"id", "4"}}},
      // Tokens without "=", or with "=" first, are skipped up to their blank.
      {"event=kill junk =x id=5", "kill", {{"id", "5"}}},
      {"junk", "", {}},
      {"event=kill id=5 trailing", "kill", {{"id", "5"}}},
      {"=lead event=kill", "kill", {}},
      // A blank before the "=" makes the token junk, not a key with a blank.
      {"a b=c event=attach", "attach", {{"b", "c"}}},
      // An empty event leaves the name open; a later one after the name is a pair.
      {"event= event=attach event=detach id=1", "attach", {{"event", "detach"}, {"id", "1"}}},
      {"x=\"\" y=", "", {{"x", ""}, {"y", ""}}},
      // The rest continues right after a closing quote.
      {"name=\"n\"id=2", "", {{"name", "n"}, {"id", "2"}}},
      // A quote that does not unquote ends the parsing.
      {"event=open id=1 name=\"bad\\q\" id=2", "open", {{"id", "1"}}},
      {"event=open name=\"open-ended id=2", "open", {}},
      {"k=\"caf\\u00e9 \\xff\"", "", {{"k", "caf\xc3\xa9 \xff"}}},
      {"k==v", "", {{"k", "=v"}}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const AuditParsed p = ParseAuditLine(c.line);
    EXPECT_EQ(p.event, c.event) << c.line;
    EXPECT_EQ(p.pairs, c.pairs) << c.line;
  }
}

TEST(ParseAuditLine, ReadsWhatTheBuilderWrites) {
  const std::string nasty = "tab\there \"quoted\" back\\slash = \xff caf\xc3\xa9";
  const AuditParsed p =
      ParseAuditLine(AuditLine("session_open").word("client", "c1").text("name", nasty).quoted("cwd", nasty).str());
  EXPECT_EQ(p.event, "session_open");
  ASSERT_EQ(p.pairs.size(), 3u);
  EXPECT_EQ(p.pairs[1].second, nasty);
  EXPECT_EQ(p.pairs[2].second, nasty);
}

TEST(AuditTables, SizesAndNoRepeats) {
  auto unique = [](auto table) {
    std::sort(table.begin(), table.end());
    return std::adjacent_find(table.begin(), table.end()) == table.end();
  };
  static_assert(kAuditKeptEvents.size() == 80 && kAuditKeptKeys.size() == 48);
  static_assert(kAuditLowEvents.size() == 8 && kAuditIdentityKeys.size() == 7);
  EXPECT_TRUE(unique(kAuditKeptEvents));
  EXPECT_TRUE(unique(kAuditKeptKeys));
  for (auto ev : kAuditLowEvents) EXPECT_TRUE(auditKeptEvent(ev)) << ev;
  for (auto k : kAuditIdentityKeys) EXPECT_TRUE(auditKeptKey(k)) << k;
}

// ---- Reading ------------------------------------------------------------------------------

TEST(ReadSessionAudit, NewestFirstAcrossGenerationsSkippingNonJSON) {
  testsupport::TempDir tmp;
  auto r = ReadSessionAudit(tmp.str(), 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  writeText(tmp / "audit.jsonl.1", "{\"ev\":\"a\"}\nnot json\n{\"ev\":\"b\"}\n");
  writeText(tmp / "audit.jsonl", "  {\"ev\":\"c\"}\t\r\n\n7\n{\"ev\":\"d\"}");
  r = ReadSessionAudit(tmp.str(), 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"{\"ev\":\"d\"}", "7", "{\"ev\":\"c\"}", "{\"ev\":\"b\"}", "{\"ev\":\"a\"}"}));
  r = ReadSessionAudit(tmp.str(), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"{\"ev\":\"d\"}", "7"}));
}

TEST(ReadSessionAudit, ALineOverOneMiBEndsItsFile) {
  testsupport::TempDir tmp;
  const std::string big = "\"" + std::string((1u << 20) - 1, 'x') + "\"";  // 1 MiB + 1
  writeText(tmp / "audit.jsonl.1", "{\"ev\":\"a\"}\n" + big + "\n{\"ev\":\"lost\"}\n");
  writeText(tmp / "audit.jsonl", "{\"ev\":\"b\"}\n");
  auto r = ReadSessionAudit(tmp.str(), 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"{\"ev\":\"b\"}", "{\"ev\":\"a\"}"}));
  // Exactly 1 MiB is still a line.
  const std::string fits = "\"" + std::string((1u << 20) - 2, 'y') + "\"";
  writeText(tmp / "audit.jsonl.1", fits + "\n");
  r = ReadSessionAudit(tmp.str(), 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], fits);
}

TEST(ReadSessionAudit, SpecialFilesAreRefused) {
  testsupport::TempDir tmp;
  const std::string path = (tmp / "audit.jsonl").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = ReadSessionAudit(tmp.str(), 5);  // never waits for a writer
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path + ": not a regular file");
  fs::remove(path);
  writeText(tmp / "elsewhere", "{\"ev\":\"x\"}\n");
  fs::create_symlink(tmp / "elsewhere", path);
  r = ReadSessionAudit(tmp.str(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path + ": not a regular file");
  fs::remove(path);
  fs::create_directory(tmp / "audit.jsonl.1");
  r = ReadSessionAudit(tmp.str(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (tmp / "audit.jsonl.1").string() + ": not a regular file");
}

// ---- Recording ----------------------------------------------------------------------------

// Every line of the file parses with jq and with Python's strict UTF-8 JSON reader.
void expectPeersAccept(const fs::path& file) {
  const std::string q = "'" + file.string() + "'";
  EXPECT_EQ(std::system(("jq -c . " + q + " >/dev/null").c_str()), 0) << file;
  EXPECT_EQ(std::system(("/usr/bin/python3 -c 'import json,sys\n"
                         "for l in open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"): json.loads(l)' " +
                         q)
                            .c_str()),
            0)
      << file;
}

class SessionAuditTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = make(); }

  std::shared_ptr<SessionAudit> make(std::int64_t max = kSessionAuditMax) {
    SessionAuditConfig c;
    c.Dir = tmp_.str();
    c.On = [this] { return on_.load(); };
    c.Now = [] { return base::fromUnixMillis(1700000000123); };
    c.Max = max;
    return std::make_shared<SessionAudit>(std::move(c));
  }
  fs::path file() const { return tmp_ / "audit.jsonl"; }
  // The rows on disk, oldest first, as parsed objects.
  std::vector<base::Json> rows(const fs::path& p) const {
    std::vector<base::Json> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) {
      auto j = base::parseJSON(l);
      EXPECT_TRUE(j) << l;
      if (j) out.push_back(*j);
    }
    return out;
  }
  std::vector<base::Json> rows() const { return rows(file()); }
  void waitQueueTaken() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_->queuedForTesting() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(log_->queuedForTesting(), 0u);
  }

  testsupport::TempDir tmp_;
  std::atomic<bool> on_{true};
  std::shared_ptr<SessionAudit> log_;
};

TEST_F(SessionAuditTest, RowHoldsTimeEventAndKeptKeysInLineOrder) {
  log_->Record("event=session_open pid=7 secret=x client=c1 name=\"a b\" pid=8 dev=z");
  log_->Record("event=protocol_error client=c1 reason=ack");  // not a kept event
  log_->Record("client=c1 pid=1");                             // no event
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(readText(file()), "{\"t\":1700000000123,\"ev\":\"session_open\",\"pid\":\"8\",\"client\":\"c1\","
                              "\"name\":\"a b\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, IdentityIsRememberedWhileOffAndAddedWithoutOverwriting) {
  on_ = false;
  log_->Record("event=client_connect client=c1 actor=wallet wallet=0xabc name=\"phone\" kid=k1 mode=full");
  on_ = true;
  log_->Record("event=attach client=c1 id=3 name=\"own name\"");
  log_->Record("event=client_disconnect client=c1 reason=eof");
  log_->Record("event=detach client=c1 id=3");  // forgotten after the disconnect
  ASSERT_TRUE(log_->Flush());
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(base::marshalJSON(r[0]), "{\"t\":1700000000123,\"ev\":\"attach\",\"client\":\"c1\",\"id\":\"3\","
                                     "\"name\":\"own name\",\"actor\":\"wallet\",\"wallet\":\"0xabc\",\"mode\":\"full\"}");
  EXPECT_EQ(r[1]["actor"], "wallet");
  EXPECT_FALSE(r[2].contains("actor"));
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, TheSixtyFifthClientForgetsOne) {
  on_ = false;
  for (int i = 0; i < 65; ++i) log_->Record("event=client_connect client=c" + std::to_string(i) + " actor=cli");
  // A known client connecting again replaces its members without forgetting another.
  log_->Record("event=client_connect client=c64 actor=wallet");
  on_ = true;
  for (int i = 0; i < 65; ++i) log_->Record("event=session_open client=c" + std::to_string(i));
  ASSERT_TRUE(log_->Flush());
  int remembered = 0;
  for (const auto& row : rows()) remembered += row.contains("actor");
  EXPECT_EQ(remembered, 64);
  EXPECT_EQ(rows().back()["actor"], "wallet");
}

TEST_F(SessionAuditTest, LongValuesAreCutOnCharacterBoundaries) {
  const std::string ascii(700, 'a');
  const std::string straddle = std::string(599, 'b') + "\xc3\xa9" + std::string(99, 'b');  // é at 599..600
  const std::string invalid = "ok \xff\xfe caf\xc3\xa9 \xc3";
  log_->Record(AuditLine("session_open").word("cmd", ascii).str());
  log_->Record(AuditLine("session_open").quoted("cmd", straddle).str());
  log_->Record(AuditLine("session_open").text("cmd", invalid).str());
  log_->Record(AuditLine("exec_start").word("cmd", std::string(300, 'x') + "\xe2\x82").str());
  ASSERT_TRUE(log_->Flush());
  const auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["cmd"], std::string(600, 'a'));
  EXPECT_EQ(r[1]["cmd"], std::string(599, 'b'));
  EXPECT_EQ(r[2]["cmd"], "ok \xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(r[3]["cmd"], std::string(300, 'x') + "\xef\xbf\xbd\xef\xbf\xbd");
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, OverloadDropsTheOldestLowRowOfTheClient) {
  log_->Record("event=session_open client=p");
  ASSERT_TRUE(log_->Flush());  // that writer is done: the next one starts with the next row
  {
    auto held = log_->lockFileForTesting();
    log_->Record("event=session_open client=p");  // the writer takes it and waits for the file
    waitQueueTaken();
    for (int i = 0; i < 1025; ++i) log_->Record("event=attach client=c1 id=" + std::to_string(i));
  }
  ASSERT_TRUE(log_->Flush());
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u + 1024u + 1u);
  EXPECT_EQ(r[2]["id"], "1");  // id=0 was the oldest
  EXPECT_EQ(r[1025]["id"], "1024");
  EXPECT_EQ(base::marshalJSON(r.back()), "{\"t\":1700000000123,\"ev\":\"audit_dropped\",\"count\":1}");
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, OverloadDropsLowRowsAcrossClientsBeforeSecurityRows) {
  log_ = make(1 << 30);  // no rotation in between
  {
    auto held = log_->lockFileForTesting();
    log_->Record("event=session_open client=p");
    waitQueueTaken();
    for (int i = 0; i < 5; ++i)
      for (int c = 0; c < 1000; ++c) log_->Record("event=detach client=c" + std::to_string(c) + " id=" + std::to_string(i));
    for (int i = 0; i < 16385; ++i) log_->Record("event=exec_start client=s id=" + std::to_string(i));
  }
  ASSERT_TRUE(log_->Flush());
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u + 4096u + 16384u + 1u);
  // The 904 rows beyond 4,096 pushed out the oldest: round 0 of clients c0 to c903.
  EXPECT_EQ(r[1]["id"], "0");
  EXPECT_EQ(r[1]["client"], "c904");
  EXPECT_EQ(r[4096]["ev"], "detach");
  EXPECT_EQ(r[4097]["ev"], "exec_start");
  EXPECT_EQ(base::marshalJSON(r.back()), "{\"t\":1700000000123,\"ev\":\"audit_dropped\",\"count\":905,\"sec\":1}");
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, FlushTimeoutGivesUpAtItsDeadline) {
  auto held = log_->lockFileForTesting();
  log_->Record("event=session_open client=p");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(log_->FlushTimeout(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  held.unlock();
  EXPECT_TRUE(log_->FlushTimeout(std::chrono::seconds(5)));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(SessionAuditTest, RotatesAtTheLimit) {
  writeText(file(), std::string(524199, 'x') + "\n");
  const std::string id(100 - std::string("{\"t\":1700000000123,\"ev\":\"open\",\"id\":\"\"}\n").size(), '7');
  log_->Record("event=open id=" + id);
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(fs::file_size(tmp_ / "audit.jsonl.1"), 524200u);
  EXPECT_EQ(fs::file_size(file()), 100u);
  // A row that still fits stays in the fresh file.
  log_->Record("event=open id=1");
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(fs::file_size(tmp_ / "audit.jsonl.1"), 524200u);
  expectPeersAccept(file());
}

TEST_F(SessionAuditTest, NeverWritesThroughALinkOrWaitsOnAPipe) {
  writeText(tmp_ / "target", "");
  fs::create_symlink(tmp_ / "target", file());
  log_->Record("event=open id=1");
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(readText(tmp_ / "target"), "");
  EXPECT_TRUE(fs::is_symlink(file()));
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  log_->Record("event=open id=2");
  ASSERT_TRUE(log_->FlushTimeout(std::chrono::seconds(5)));
  EXPECT_TRUE(fs::is_fifo(file()));
  fs::remove(file());
  log_->Record("event=open id=3");  // the next row tries again
  ASSERT_TRUE(log_->Flush());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["id"], "3");
}

TEST_F(SessionAuditTest, TailReadsBothGenerationsNewestFirst) {
  writeText(tmp_ / "audit.jsonl.1", "{\"ev\":\"p1\"}\n{\"ev\":\"p2\"}\n");
  log_->Record("event=open id=c1");
  log_->Record("event=open id=c2");
  auto r = log_->Tail(3);  // flushes first
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_NE((*r)[0].find("\"id\":\"c2\""), std::string::npos);
  EXPECT_NE((*r)[1].find("\"id\":\"c1\""), std::string::npos);
  EXPECT_EQ((*r)[2], "{\"ev\":\"p2\"}");
}

TEST_F(SessionAuditTest, TeePassesEveryLineOnEvenWhenRecordingFails) {
  std::vector<std::string> seen;
  auto tee = log_->Tee([&](std::string_view l) { seen.emplace_back(l); });
  tee("event=open id=1");
  log_->SetOn([]() -> bool { throw std::runtime_error("switch broke"); });
  tee("event=open id=2");
  tee("event=unkept");
  EXPECT_EQ(seen, (std::vector<std::string>{"event=open id=1", "event=open id=2", "event=unkept"}));
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(rows().size(), 1u);
  SessionAudit::LogFn bare = log_->Tee(nullptr);
  log_->SetOn([] { return true; });
  bare("event=open id=3");  // no next function: recorded only
  ASSERT_TRUE(log_->Flush());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(SessionAuditTest, OffWritesNothing) {
  on_ = false;
  log_->Record("event=session_open client=c1");
  ASSERT_TRUE(log_->Flush());
  EXPECT_FALSE(fs::exists(file()));
  SessionAuditConfig c;
  c.Dir = tmp_.str();
  auto noSwitch = std::make_shared<SessionAudit>(std::move(c));
  noSwitch->Record("event=session_open client=c1");
  ASSERT_TRUE(noSwitch->Flush());
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace mossgate::termhost
