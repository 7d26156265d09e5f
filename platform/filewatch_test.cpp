#include "platform/filewatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Event = FileWatch::Event;

void writeInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void writeRenamed(const std::string& path, const std::string& text) {
  writeInPlace(path + ".new", text);
  fs::rename(path + ".new", path);
}

// Reads what is queued, so that the next Wait answers only for what follows.
void drain(FileWatch& w) {
  while (w.Wait(0ms) == Event::Changed) {
  }
}

// Every way the file changes is a notice, also after the file was replaced, deleted and
// made again (the watch follows the path); writes of other files in the folder are not.
TEST(FileWatch, EachKindOfChangeIsANoticeAndOtherFilesAreNot) {
  testsupport::TempDir t;
  const std::string path = t.str() + "/attn.json", other = t.str() + "/status.json";
  writeInPlace(path, "{}");
  auto w = FileWatch::Open(path);
  ASSERT_TRUE(w) << w.error();
  FileWatch& fw = **w;
  struct Case {
    const char* what;
    std::function<void()> change;
    Event want;
  } cases[] = {
      {"write in place", [&] { writeInPlace(path, R"({"a":1})"); }, Event::Changed},
      {"rename into place", [&] { writeRenamed(path, R"({"a":2})"); }, Event::Changed},
      {"another write in place on the new file", [&] { writeInPlace(path, R"({"a":3})"); }, Event::Changed},
      {"another file renamed in the folder", [&] { writeRenamed(other, "x"); }, Event::Timeout},
      {"another file written in place", [&] { writeInPlace(other, "y"); }, Event::Timeout},
      {"mode changed", [&] { ::chmod(path.c_str(), 0644); }, Event::Changed},
      {"delete", [&] { fs::remove(path); }, Event::Changed},
      {"another file while missing", [&] { writeRenamed(other, "z"); }, Event::Timeout},
      {"created again by a rename", [&] { writeRenamed(path, "{}"); }, Event::Changed},
      {"moved away", [&] { fs::rename(path, path + ".old"); }, Event::Changed},
      {"created again in place", [&] { writeInPlace(path, "{}"); }, Event::Changed},
      {"written after that", [&] { writeInPlace(path, R"({"b":1})"); }, Event::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drain(fw);
    c.change();
    EXPECT_EQ(fw.Wait(c.want == Event::Changed ? 5000ms : 200ms), c.want);
    EXPECT_TRUE(fw.Armed());
  }
}

TEST(FileWatch, StopEndsAWaitFromAnotherThreadAndEveryLaterOne) {
  testsupport::TempDir t;
  auto w = FileWatch::Open(t.str() + "/attn.json");  // missing: its folder is watched
  ASSERT_TRUE(w) << w.error();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*w)->Stop();
  });
  EXPECT_EQ((*w)->Wait(3600s), Event::Stopped);
  EXPECT_EQ((*w)->Wait(3600s), Event::Stopped);
}

// The folder goes: the watch is lost (a notice, then not armed) until it is set again.
TEST(FileWatch, LostWithItsFolderAndSetAgain) {
  testsupport::TempDir t;
  const std::string dir = t.str() + "/state", path = dir + "/attn.json";
  fs::create_directory(dir);
  writeInPlace(path, "{}");
  auto w = FileWatch::Open(path);
  ASSERT_TRUE(w) << w.error();
  fs::remove_all(dir);
  EXPECT_EQ((*w)->Wait(5000ms), Event::Changed);
  drain(**w);
  EXPECT_FALSE((*w)->Armed());
  auto again = (*w)->Rearm();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("no such file or directory"), std::string::npos) << again.error();

  fs::create_directory(dir);
  ASSERT_TRUE((*w)->Rearm());
  EXPECT_TRUE((*w)->Armed());
  writeInPlace(path, "{}");
  EXPECT_EQ((*w)->Wait(5000ms), Event::Changed);
}

TEST(FileWatch, OpenErrors) {
  testsupport::TempDir t;
  auto missing = FileWatch::Open(t.str() + "/none/attn.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no such file or directory"), std::string::npos) << missing.error();
  // A folder that may be entered but not read cannot be watched (root may read anything).
  if (::geteuid() != 0) {
    const std::string closed = t.str() + "/closed";
    fs::create_directory(closed);
    ::chmod(closed.c_str(), 0300);
    auto denied = FileWatch::Open(closed + "/attn.json");
    ::chmod(closed.c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().find("permission denied"), std::string::npos) << denied.error();
  }
}

}  // namespace
}  // namespace mossgate::platform
