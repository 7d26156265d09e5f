// The code terminal's exchange against arbitrary peer input: the controller's message
// (CPaceK refuses it with the one error or gives a non-identity element), scalars, and
// the "code_term.json" state file read back by a new authorizer (a damaged file holds
// code terminals, never crashes). The first byte picks the target.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/base/files.h"
#include "pkg/deskhost/codemode/authorizer.h"
#include "pkg/deskhost/codemode/cpace.h"

using namespace mossgate;
using namespace mossgate::deskhost::codemode;

namespace {

// The directory's name lives in static storage that outlives the exit handler.
char gDir[] = "/tmp/cpace_fuzzer.XXXXXX";

const std::string& stateDir() {
  static const std::string dir = [] {
    if (!::mkdtemp(gDir)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(gDir, ec);
    });
    return std::string(gDir);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const base::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const base::Bytes y(32, 0x21);
      auto k = CPaceK(y, in);
      if (k) {
        if (in.size() != kCPacePointBytes) std::abort();
        bool zero = true;
        for (auto b : *k) zero = zero && b == 0;
        if (zero) std::abort();
      } else if (k.error() != kErrInvalidPoint) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto s = cpaceScalar(in);
      if (s && ((*s)[31] & 0xf0)) std::abort();
      break;
    }
    default: {
      const std::string path = stateDir() + "/" + std::string(kTermFile);
      if (!writeFileSync(path, base::asText(in))) return 0;
      Authorizer a;
      a.Dir = stateDir();
      (void)a.TermPaused();
      break;
    }
  }
  return 0;
}
