#include "pkg/p2pfile/transfer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "pkg/base/hex.h"
#include "pkg/p2pfile/fakelink_test.h"
#include "pkg/p2pfile/names.h"

namespace mossgate::p2pfile {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testsupport::eventually;
namespace fs = std::filesystem;

std::string sha(std::string_view s) {
  Sha256 h;
  h.add(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return h.hex();
}

std::string content(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path().filename());
  }
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class Put : public ChanTest {
 protected:
  void SetUp() override {
    ChanTest::SetUp();
    dir_ = fs::canonical(home_.path());
  }
  Json put(const std::string& name, std::int64_t size, const std::string& digest, bool replace = false,
           std::int64_t id = 1) {
    return ask({{"op", "put"}, {"id", id}, {"dir", dir_.string()}, {"name", name}, {"size", size},
                {"sha256", digest}, {"replace", replace}});
  }
  // A whole put: request, chunks, put_end; the last reply.
  Json upload(const std::string& name, const std::string& body, bool replace = false) {
    Json r = put(name, static_cast<std::int64_t>(body.size()), sha(body), replace);
    if (!r.value("ok", false)) return r;
    for (std::size_t off = 0; off < body.size(); off += 10000) data(body.substr(off, 10000));
    return ask({{"op", "put_end"}, {"id", 1}});
  }
  fs::path dir_;
};

TEST_F(Put, StoresTheFileAtomicallyWithMode0600) {
  const std::string body = content(100000);
  EXPECT_EQ(upload("report.bin", body), Json::parse(R"({"done":true,"id":1})"));
  EXPECT_EQ(readAll(dir_ / "report.bin"), body);
  EXPECT_EQ(modeOf(dir_ / "report.bin"), 0600u);
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_NE(audited().find("event=p2pfile_put client=phone"), std::string::npos);
  EXPECT_FALSE(ch_->transferring());
  // An empty file, and a digest written in capitals.
  std::string up = sha("");
  for (auto& c : up) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(put("empty", 0, up, false, 2)["ok"], true);
  EXPECT_EQ(ask({{"op", "put_end"}, {"id", 2}})["done"], true);
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(Put, Refusals) {
  const std::string d = sha("x");
  fs::create_directory(dir_ / "sub");
  writeAll(dir_ / "there", "old");
  struct Case {
    Json req;
    std::string err;
  };
  const Case cases[] = {
      {{{"name", "a"}, {"size", 2147483649LL}, {"sha256", d}}, "too_large"},
      {{{"name", "a"}, {"size", -1}, {"sha256", d}}, "too_large"},
      {{{"name", "a"}, {"size", 1}, {"sha256", "abc"}}, "bad_request"},
      {{{"name", "a"}, {"size", 1}, {"sha256", std::string(64, 'g')}}, "bad_request"},
      {{{"name", "CON.txt"}, {"size", 1}, {"sha256", d}}, "bad_name"},
      {{{"name", "a:b"}, {"size", 1}, {"sha256", d}}, "bad_name"},
      {{{"name", "a"}, {"size", 1}, {"sha256", d}, {"dir", "/no/such"}}, "no_dir"},
      {{{"name", "sub"}, {"size", 1}, {"sha256", d}}, "is_dir"},
      {{{"name", "sub"}, {"size", 1}, {"sha256", d}, {"replace", true}}, "is_dir"},
      {{{"name", "there"}, {"size", 1}, {"sha256", d}}, "exists"},
  };
  for (const auto& c : cases) {
    Json req = c.req;
    req["op"] = "put";
    req["id"] = 5;
    if (!req.contains("dir")) req["dir"] = dir_.string();
    EXPECT_EQ(ask(req), Json({{"err", c.err}, {"id", 5}})) << req.dump();
  }
  EXPECT_EQ(readAll(dir_ / "there"), "old");
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_FALSE(ch_->transferring());
}

TEST_F(Put, TheLargestSizeIsAcceptedAndOneTransferRunsAtATime) {
  EXPECT_EQ(put("big", 2147483648LL, sha("")), Json::parse(R"({"id":1,"ok":true})"));
  ASSERT_EQ(temporaries(dir_).size(), 1u);
  EXPECT_EQ(modeOf(dir_ / temporaries(dir_)[0]), 0600u);
  EXPECT_EQ(put("other", 1, sha("x"), false, 2), Json::parse(R"({"err":"busy","id":2})"));
  writeAll(dir_ / "f", "f");
  EXPECT_EQ(ask({{"op", "get"}, {"id", 3}, {"path", (dir_ / "f").string()}}), Json::parse(R"({"err":"busy","id":3})"));
  // put_end for another id is refused and leaves the put running.
  EXPECT_EQ(ask({{"op", "put_end"}, {"id", 4}}), Json::parse(R"({"err":"bad_request","id":4})"));
  EXPECT_EQ(ask({{"op", "cancel"}, {"id", 1}}), Json::parse(R"({"err":"cancelled","id":1})"));
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_FALSE(ch_->transferring());
  EXPECT_FALSE(fs::exists(dir_ / "big"));
}

TEST_F(Put, ReplaceKeepsOnlyThePermissionBits) {
  struct Case {
    mode_t old, want;
  };
  for (const Case c : {Case{0640, 0640}, Case{04755, 0755}, Case{01777, 0777}}) {
    writeAll(dir_ / "t", "old");
    ASSERT_EQ(::chmod((dir_ / "t").c_str(), c.old), 0);
    ASSERT_EQ(modeOf(dir_ / "t"), c.old);
    EXPECT_EQ(upload("t", "new content", true)["done"], true);
    EXPECT_EQ(readAll(dir_ / "t"), "new content");
    EXPECT_EQ(modeOf(dir_ / "t"), c.want) << std::oct << c.old;
  }
}

TEST_F(Put, ReplacingALinkReplacesTheLinkNotItsTarget) {
  writeAll(dir_ / "target", "keep");
  ::chmod((dir_ / "target").c_str(), 0604);
  fs::create_symlink(dir_ / "target", dir_ / "ln");
  EXPECT_EQ(upload("ln", "fresh", true)["done"], true);
  EXPECT_FALSE(fs::is_symlink(dir_ / "ln"));
  EXPECT_EQ(readAll(dir_ / "ln"), "fresh");
  EXPECT_EQ(modeOf(dir_ / "ln"), 0604u);
  EXPECT_EQ(readAll(dir_ / "target"), "keep");
}

TEST_F(Put, OneBytePastTheSizeAbortsAtThatChunk) {
  const std::string body = content(10);
  EXPECT_EQ(put("s", 10, sha(body))["ok"], true);
  data(body.substr(0, 6));
  EXPECT_EQ(link_->pending(), 0u);
  data(body.substr(6) + "!");
  EXPECT_EQ(link_->nextText(), Json::parse(R"({"err":"size","id":1})"));
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_FALSE(fs::exists(dir_ / "s"));
  EXPECT_FALSE(ch_->transferring());
}

TEST_F(Put, ShortOrWrongContentLeavesNothingBehind) {
  const std::string body = content(5000);
  EXPECT_EQ(put("m", 5000, sha("something else"))["ok"], true);
  data(body);
  EXPECT_EQ(ask({{"op", "put_end"}, {"id", 1}}), Json::parse(R"({"err":"mismatch","id":1})"));
  EXPECT_FALSE(fs::exists(dir_ / "m"));
  EXPECT_TRUE(temporaries(dir_).empty());

  EXPECT_EQ(put("m", 5000, sha(body), false, 2)["ok"], true);
  data(body.substr(0, 4999));
  EXPECT_EQ(ask({{"op", "put_end"}, {"id", 2}}), Json::parse(R"({"err":"size","id":2})"));
  EXPECT_FALSE(fs::exists(dir_ / "m"));
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(Put, AFolderThatAppearsAtTheNameWins) {
  EXPECT_EQ(put("late", 1, sha("x"))["ok"], true);
  data("x");
  fs::create_directory(dir_ / "late");
  EXPECT_EQ(ask({{"op", "put_end"}, {"id", 1}}), Json::parse(R"({"err":"is_dir","id":1})"));
  EXPECT_TRUE(fs::is_directory(dir_ / "late"));
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(Put, ClosingTheChannelDropsThePut) {
  EXPECT_EQ(put("c", 100, sha("x"))["ok"], true);
  data("abc");
  ASSERT_EQ(temporaries(dir_).size(), 1u);
  ch_->Close("dc_closed", false);
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

TEST_F(Put, AFolderWithoutWriteRightIsDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  fs::create_directory(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0500);
  EXPECT_EQ(ask({{"op", "put"}, {"id", 1}, {"dir", (dir_ / "ro").string()}, {"name", "a"}, {"size", 1},
                 {"sha256", sha("a")}}),
            Json::parse(R"({"err":"denied","id":1})"));
  ::chmod((dir_ / "ro").c_str(), 0700);
}

class Get : public ChanTest {
 protected:
  // The chunks up to the end reply (or another text reply): the bytes and that reply.
  std::pair<std::string, Json> receive() {
    std::string got;
    while (auto m = link_->next()) {
      if (!m->binary) return {got, Json::parse(m->data)};
      EXPECT_LE(m->data.size(), kChunk);
      got += m->data;
    }
    return {got, Json()};
  }
  std::string dir() { return fs::canonical(home_.path()).string(); }
};

TEST_F(Get, StreamsTheFileInChunksWithItsDigest) {
  const std::string body = content(3 * kChunk + 123);
  writeAll(home_.path() / "f", body);
  EXPECT_EQ(ask({{"op", "get"}, {"id", 8}, {"path", dir() + "//./f"}}),
            Json({{"id", 8}, {"size", body.size()}}));
  auto [got, end] = receive();
  EXPECT_EQ(got, body);
  EXPECT_EQ(end, Json({{"end", true}, {"id", 8}, {"sha256", sha(body)}}));
  EXPECT_TRUE(eventually([&] { return audited().find("event=p2pfile_get client=phone") != std::string::npos; }, 5s));
  EXPECT_FALSE(ch_->transferring());
}

TEST_F(Get, Refusals) {
  fs::create_directory(home_.path() / "d");
  ASSERT_EQ(::mkfifo((home_.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, err;
  };
  const Case cases[] = {
      {dir() + "/d", "is_dir"},
      {"d/f", "not_found"},
      {"", "not_found"},
      {dir() + "/missing", "not_found"},
      {dir() + "/fifo", "not_found"},  // at once: opening it must not wait for a writer
      {"/dev/null", "not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask({{"op", "get"}, {"id", 1}, {"path", c.path}}), Json({{"err", c.err}, {"id", 1}})) << c.path;
  }
  if (::geteuid() != 0) {
    writeAll(home_.path() / "secret", "s");
    ::chmod((home_.path() / "secret").c_str(), 0);
    EXPECT_EQ(ask({{"op", "get"}, {"id", 2}, {"path", dir() + "/secret"}}), Json::parse(R"({"err":"denied","id":2})"));
  }
  EXPECT_FALSE(ch_->transferring());
}

TEST_F(Get, CancellingARunningGetYieldsOnlyTheCancelledReply) {
  writeAll(home_.path() / "f", content(4 * kChunk));
  link_->buffered = 2 * kHighWater;  // the page reads nothing: the sender waits
  EXPECT_EQ(ask({{"op", "get"}, {"id", 4}, {"path", dir() + "/f"}})["size"], 4 * kChunk);
  EXPECT_TRUE(ch_->transferring());
  send({{"op", "cancel"}, {"id", 4}});
  EXPECT_EQ(link_->nextText(), Json::parse(R"({"err":"cancelled","id":4})"));
  EXPECT_TRUE(eventually([&] { return !ch_->transferring(); }, 5s));
  link_->buffered = 0;
  ch_->lowSignal();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(link_->pending(), 0u);
  EXPECT_EQ(audited().find("p2pfile_get"), std::string::npos);
}

TEST_F(Get, ASlowReaderKeepsTheSendBufferNearOneMebibyte) {
  const std::string body = content(6 << 20);
  writeAll(home_.path() / "f", body);
  link_->grow = true;
  peakBufferedForTesting(true);
  std::atomic<bool> stop{false};
  // The reader: 64 KiB a millisecond; the low signal fires on falling to 256 KiB.
  std::thread reader([&] {
    while (!stop) {
      std::uint64_t b = link_->buffered.load();
      const std::uint64_t take = std::min<std::uint64_t>(b, 65536);
      while (!link_->buffered.compare_exchange_weak(b, b - std::min<std::uint64_t>(b, take))) {
      }
      if (b > 262144 && b - std::min<std::uint64_t>(b, take) <= 262144) ch_->lowSignal();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(ask({{"op", "get"}, {"id", 1}, {"path", dir() + "/f"}})["size"], body.size());
  auto [got, end] = receive();
  stop = true;
  reader.join();
  EXPECT_EQ(got, body);
  EXPECT_EQ(end.value("sha256", ""), sha(body));
  EXPECT_LE(peakBufferedForTesting(), kHighWater + kChunk);
  EXPECT_GT(peakBufferedForTesting(), kHighWater / 2);
}

TEST_F(Get, ClosingTheChannelStopsTheSender) {
  writeAll(home_.path() / "f", content(4 * kChunk));
  link_->buffered = 2 * kHighWater;
  EXPECT_EQ(ask({{"op", "get"}, {"id", 4}, {"path", dir() + "/f"}})["size"], 4 * kChunk);
  const auto t0 = std::chrono::steady_clock::now();
  ch_->Close("dc_closed", false);
  env_->Tasks.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(link_->pending(), 0u);
}

}  // namespace
}  // namespace mossgate::p2pfile
