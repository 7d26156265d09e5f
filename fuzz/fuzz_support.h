// What the fuzzers share: the failure check and a private scratch folder with plain file
// writes and reads. A fuzzer stops (traps) on any broken expectation, so libFuzzer
// records the input.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "test/support/tempdir.h"

namespace mossgate::fuzzsupport {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One private folder for this process's files (a test temporary folder), removed when
// the object goes away. Use one per process (scratchDir), not one per input.
class ScratchDir {
 public:
  const std::string& path() const { return path_; }
  // Removes everything in the folder but the entry named keep, so that each input starts
  // from nothing.
  void clear(std::string_view keep = {}) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec))
      if (keep.empty() || e.path().filename() != keep) std::filesystem::remove_all(e.path(), ec);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_ = dir_.str();
};

// This process's scratch folder, made on the first call and removed at exit.
inline const ScratchDir& scratchDir() {
  static const ScratchDir dir;
  return dir;
}

// Replaces path with a new file of exactly mode (past the umask) holding text.
inline void writeAll(const std::string& path, std::string_view text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) __builtin_trap();
  if (::fchmod(fd, mode) != 0) __builtin_trap();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) __builtin_trap();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The whole file; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mossgate::fuzzsupport
