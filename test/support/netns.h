// Tests only: running WebRTC tests inside a private network namespace (test/netns_run.sh),
// where ICE finds routable host addresses (198.18.0.1 and 198.18.0.2 on a veth pair) and
// no traffic leaves the machine.
//
// A test named "...AsRoot" (run as root) calls runInNetns with a filter naming the tests
// that need the namespace; those tests begin with MG_SKIP_UNLESS_NETNS() and skip
// elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "build_config.h"

namespace mossgate::testsupport {

inline bool inNetns() {
  const char* v = std::getenv("MG_NETNS");
  return v && std::string(v) == "1";
}

// Runs this test program again under test/netns_run.sh with a gtest filter; its exit
// status (0 when every selected test passed). Under AddressSanitizer the run unwinds
// allocation stacks in full: the WebRTC stack's OpenSSL has no frame pointers, and the
// leak checker's suppression of the DTLS element's state must see that element on the
// stack (test/asan/full_unwind.cpp does the same for the programs that always run it).
inline int runInNetns(const std::string& filter) {
  const std::string script = std::string(build::kSourceDir) + "/test/netns_run.sh";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "fast_unwind_on_malloc=0";
  const std::string cmd =
      "ASAN_OPTIONS='" + asanOptions + "' " + script + " " + self + " --gtest_filter='" + filter + "'";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace mossgate::testsupport

#define MG_SKIP_UNLESS_NETNS()                                                     \
  do {                                                                             \
    if (!::mossgate::testsupport::inNetns()) GTEST_SKIP() << "runs in a network namespace"; \
  } while (0)
