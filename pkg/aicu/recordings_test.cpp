#include "pkg/aicu/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/aicu/task_test_support.h"

namespace mossgate::aicu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::int64_t MiB = 1024 * 1024;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the given size that takes no disk space.
void sparse(const fs::path& p, std::int64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

bool djpegReads(const fs::path& p) {
  return std::system(("djpeg -outfile /dev/null " + p.string() + " 2>/dev/null").c_str()) == 0;
}

class RecordingsTest : public ::testing::Test {
 protected:
  RecordingsTest() {
    root = fs::path(::testing::TempDir()) / ("recs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    recs.Dir = (root / "aicu").string();
    recs.Now = [this] { return now; };
  }
  ~RecordingsTest() override { fs::remove_all(root); }

  // A recording folder started `ago` before now, holding one screenshot of `size` bytes.
  std::string plant(Duration ago, std::int64_t size, std::string_view rnd = "0000000a") {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(now - ago));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char id[96];
    std::snprintf(id, sizeof id, "%04d%02d%02d-%02d%02d%02d-%.8s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, std::string(rnd).c_str());
    fs::create_directories(fs::path(recs.Dir) / id);
    sparse(fs::path(recs.Dir) / id / "0001.jpg", size);
    return id;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : recs.List()) out.push_back(r.ID);
    return out;
  }

  fs::path root;
  Time now = std::chrono::sys_days(std::chrono::year{2026} / 3 / 4) + 5h + 6min + 7s;
  Recordings recs;
};

TEST_F(RecordingsTest, NewNamesTheFolderFromTheTimeAndRandomBytes) {
  auto rec = recs.New();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  const fs::path dir((*rec)->Dir());
  EXPECT_EQ(dir.parent_path(), fs::path(recs.Dir));
  const std::string id = dir.filename();
  EXPECT_TRUE(id.starts_with("20260304-050607-")) << id;
  EXPECT_TRUE(isRecordingID(id)) << id;
  struct stat st {};
  ASSERT_EQ(::stat(recs.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = recs.New();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)->Dir(), (*rec)->Dir());
}

TEST_F(RecordingsTest, NewRefusesALinkedDirectory) {
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", recs.Dir);
  auto rec = recs.New();
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error(), "recordings dir refused");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(RecordingsTest, StepsAndEndLines) {
  auto rec = recs.New();
  ASSERT_TRUE(rec.has_value());
  TaskRecorder& r = **rec;
  r.Step(StepRec{1, 1000, "looking <here>", {ActLog{"left_click", 10, 20, "", true, ""}},
                 {makeJPEG(64, 48), makeJPEG(32, 32)}});
  r.Step(StepRec{2, 2000, "", {}, {}});
  r.End("done", 2);
  const fs::path dir(r.Dir());
  EXPECT_EQ(slurp(dir / "steps.jsonl"),
            "{\"acts\":[{\"a\":\"left_click\",\"ok\":true,\"x\":10,\"y\":20}],\"n\":1,\"say\":\"looking \\u003chere\\u003e\","
            "\"shots\":[\"0001.jpg\",\"0002.jpg\"],\"ts\":1000}\n"
            "{\"acts\":null,\"n\":2,\"say\":\"\",\"shots\":null,\"ts\":2000}\n"
            "{\"end\":\"done\",\"steps\":2}\n");
  for (const char* f : {"0001.jpg", "0002.jpg"}) EXPECT_TRUE(djpegReads(dir / f)) << f;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "0001.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = recs.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Steps, 2);
  EXPECT_EQ(list[0].Files, 3);
  EXPECT_EQ(list[0].Start, unixMilli(now));
  EXPECT_EQ(list[0].Size, static_cast<std::int64_t>(fs::file_size(dir / "0001.jpg") + fs::file_size(dir / "0002.jpg") +
                                                    fs::file_size(dir / "steps.jsonl")));
}

TEST_F(RecordingsTest, ScreenshotNumbersStopAt9999) {
  auto rec = recs.New();
  ASSERT_TRUE(rec.has_value());
  (*rec)->setCountersForTesting(0, 9998);
  (*rec)->Step(StepRec{7, 5, "x", {}, {makeJPEG(8, 8), makeJPEG(8, 8), makeJPEG(8, 8)}});
  const fs::path dir((*rec)->Dir());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"9999.jpg", "steps.jsonl"}));
  EXPECT_NE(slurp(dir / "steps.jsonl").find("\"shots\":[\"9999.jpg\"]"), std::string::npos);
}

TEST_F(RecordingsTest, AJpegPastTheLimitStopsTheRecording) {
  auto rec = recs.New();
  ASSERT_TRUE(rec.has_value());
  TaskRecorder& r = **rec;
  r.Step(StepRec{1, 1, "first", {}, {}});
  const JPEG shot = makeJPEG(16, 16);
  r.setCountersForTesting(kRecordingLimit - static_cast<std::int64_t>(shot.size()) + 1, 0);
  r.Step(StepRec{2, 2, "second", {}, {shot}});
  r.Step(StepRec{3, 3, "third", {}, {}});
  r.End("done", 3);
  const fs::path dir(r.Dir());
  EXPECT_FALSE(fs::exists(dir / "0001.jpg"));
  EXPECT_EQ(slurp(dir / "steps.jsonl"), "{\"acts\":null,\"n\":1,\"say\":\"first\",\"shots\":null,\"ts\":1}\n");
  EXPECT_EQ(r.write("0002.jpg", shot).error(), "full");
  auto list = recs.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Files, 1);
}

TEST_F(RecordingsTest, WriteRefusesExistingFilesAndLinks) {
  auto rec = recs.New();
  ASSERT_TRUE(rec.has_value());
  const fs::path dir((*rec)->Dir());
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside" / "x.jpg", dir / "0001.jpg");
  EXPECT_FALSE((*rec)->write("0001.jpg", base::asBytes("abc")).has_value());
  EXPECT_FALSE(fs::exists(root / "outside" / "x.jpg"));
  fs::create_symlink(root / "outside" / "steps", dir / "steps.jsonl");
  (*rec)->End("done", 1);
  EXPECT_FALSE(fs::exists(root / "outside" / "steps"));
}

TEST_F(RecordingsTest, PruneKeepsOneGiBCountedFromTheNewest) {
  struct Case {
    std::vector<std::int64_t> mib;  // newest first
    std::vector<bool> kept;
  } cases[] = {
      {{600, 300, 10}, {true, true, true}},
      {{600, 500, 10}, {true, false, false}},
      {{1025}, {false}},
  };
  for (const auto& c : cases) {
    fs::remove_all(recs.Dir);
    std::vector<std::string> planted;
    for (std::size_t i = 0; i < c.mib.size(); ++i)
      planted.push_back(plant(std::chrono::hours(static_cast<int>(i) + 1), c.mib[i] * MiB));
    std::vector<std::string> want;
    for (std::size_t i = 0; i < planted.size(); ++i)
      if (c.kept[i]) want.push_back(planted[i]);
    EXPECT_EQ(ids(), want) << c.mib[0] << " MiB first";
  }
}

TEST_F(RecordingsTest, PruneDropsRecordingsOlderThan14Days) {
  const std::string old = plant(14 * 24h + 1s, 10);
  const std::string young = plant(13 * 24h, 10);
  EXPECT_EQ(ids(), (std::vector<std::string>{young}));
  EXPECT_FALSE(fs::exists(fs::path(recs.Dir) / old));
  // New prunes too.
  const std::string old2 = plant(15 * 24h, 10);
  ASSERT_TRUE(recs.New().has_value());
  EXPECT_FALSE(fs::exists(fs::path(recs.Dir) / old2));
}

TEST_F(RecordingsTest, ListSkipsWhatIsNoRecording) {
  const std::string id = plant(1h, 100);
  const fs::path dir(recs.Dir);
  std::ofstream(dir / id / "notes.txt") << "not mine";
  fs::create_symlink(dir / id / "0001.jpg", dir / id / "0002.jpg");
  fs::create_directories(dir / "20261399-000000-0000000a");  // month 13
  fs::create_directories(dir / "other");
  fs::create_directories(root / "target");
  sparse(root / "target" / "0001.jpg", 5);
  fs::create_directory_symlink(root / "target", dir / "20260301-000000-0000000b");
  auto list = recs.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Files, 1);
  EXPECT_EQ(list[0].Size, 100);
  EXPECT_EQ(base::marshalJSON(list[0].toJson()),
            "{\"id\":\"" + id + "\",\"start\":" + std::to_string(list[0].Start) +
                ",\"size\":100,\"steps\":1,\"files\":1}");
}

TEST_F(RecordingsTest, Read) {
  const std::string id = plant(1h, 10);
  const fs::path dir = fs::path(recs.Dir) / id;
  std::string body(10000, 'a');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "steps.jsonl", std::ios::binary) << body;
  sparse(dir / "0002.jpg", 100000);

  auto all = recs.Read(id, "steps.jsonl", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(base::toText(all->Data), body);
  EXPECT_TRUE(all->End);
  auto tail = recs.Read(id, "steps.jsonl", 9990);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(base::toText(tail->Data), body.substr(9990));
  auto atEnd = recs.Read(id, "steps.jsonl", 10000);
  ASSERT_TRUE(atEnd.has_value());
  EXPECT_TRUE(atEnd->Data.empty());
  EXPECT_TRUE(atEnd->End);
  auto past = recs.Read(id, "steps.jsonl", 20000);
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->Data.empty());
  EXPECT_TRUE(past->End);
  auto chunk = recs.Read(id, "0002.jpg", 0);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->Data.size(), 49152u);
  EXPECT_FALSE(chunk->End);

  fs::create_symlink(dir / "steps.jsonl", dir / "0003.jpg");
  ::mkfifo((dir / "0004.jpg").c_str(), 0600);
  fs::create_directory_symlink(dir, fs::path(recs.Dir) / "20260301-000000-0000000b");
  struct Case {
    std::string id, name;
    std::int64_t offset;
    std::string err;
  } cases[] = {
      {id, "steps.jsonl", -1, "bad_request"},
      {id, "a/0001.jpg", 0, "bad_request"},
      {id, "../0001.jpg", 0, "bad_request"},
      {id, "notes.txt", 0, "bad_request"},
      {"x" + id.substr(1), "0001.jpg", 0, "bad_request"},
      {id, "0005.jpg", 0, "gone"},
      {id, "0003.jpg", 0, "gone"},  // a link
      {id, "0004.jpg", 0, "gone"},  // a FIFO
      {"20260301-000000-0000000b", "0001.jpg", 0, "gone"},  // a linked folder
      {"20260301-000000-0000000c", "0001.jpg", 0, "gone"},
  };
  for (const auto& c : cases) {
    auto r = recs.Read(c.id, c.name, c.offset);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.err) << c.id << " " << c.name;
  }
}

TEST_F(RecordingsTest, Delete) {
  const fs::path dir(recs.Dir);
  const std::string clean = plant(1h, 10, "0000000a");
  std::ofstream(dir / clean / ".partial") << "x";
  ASSERT_TRUE(recs.Delete(clean).has_value());
  EXPECT_FALSE(fs::exists(dir / clean));

  const std::string mixed = plant(2h, 10, "0000000b");
  std::ofstream(dir / mixed / "notes.txt") << "x";
  auto r = recs.Delete(mixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("directory not empty"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir / mixed / "0001.jpg"));
  EXPECT_TRUE(fs::exists(dir / mixed / "notes.txt"));

  fs::create_directories(root / "target");
  sparse(root / "target" / "0001.jpg", 5);
  fs::create_directory_symlink(root / "target", dir / "20260301-000000-0000000c");
  EXPECT_EQ(recs.Delete("20260301-000000-0000000c").error(), "gone");
  EXPECT_TRUE(fs::exists(root / "target" / "0001.jpg"));
  EXPECT_EQ(recs.Delete("20260301-000000-0000000g").error(), "bad_request");
  EXPECT_EQ(recs.Delete("20260301-000000-0000000d").error(), "gone");
  EXPECT_EQ(recs.Delete("../x").error(), "bad_request");
}

TEST(RecordingPatterns, JoinTheStartUpCheck) {
  auto all = packagePatterns();
  int found = 0;
  for (const auto& p : all)
    if (p.name == "recording id" || p.name == "recording file") ++found;
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(patternErrors(recordingPatterns()).empty());
}

}  // namespace
}  // namespace mossgate::aicu::testing
