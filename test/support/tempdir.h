// Test helpers: a private temporary folder, whole-file text reads and writes, the host
// program of the build tree, and scoped environment settings.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace mossgate::testsupport {

// A fresh folder (mode 0700) under $TMPDIR or /tmp, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir() : TempDir(baseDir()) {}
  // A folder under base, for tests whose other users must reach it (TMPDIR may be a
  // private folder of the test user).
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/mgtest.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static std::string baseDir() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program of the build tree's cmd/<name>/<name>, found from a test program three
// folders below the build tree (pkg/<package>/<folder>); empty when it is not built.
inline std::string builtProgram(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path bin = self.parent_path() / "../../../cmd" / name / name;
  return std::filesystem::exists(bin, ec) ? std::filesystem::weakly_canonical(bin, ec).string()
                                          : std::string();
}

// The mossgate-host program in the build tree; empty when it is not built.
inline std::string hostProgram() { return builtProgram("mossgate-host"); }
// The screen agent's program in the build tree; empty when it is not built.
inline std::string deskAgentProgram() { return builtProgram("mossgate-desk-agent"); }

// Replaces the file's content with text; with mode, then sets the file's mode to it.
inline void writeText(const std::filesystem::path& p, std::string_view text,
                      std::optional<mode_t> mode = std::nullopt) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (mode) ::chmod(p.c_str(), *mode);
}

// Sets (or, with nullopt, unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mossgate::testsupport
