// "version" and "--version": the program's version on one line.
#include <cstdio>

#include "build_config.h"
#include "cmd/mossgate-host/commands.h"

namespace mossgate::cmd {

int cmdVersion(Args, const Stdio& io) {
  std::fwrite(build::kVersion.data(), 1, build::kVersion.size(), io.out);
  std::fputc('\n', io.out);
  return 0;
}

}  // namespace mossgate::cmd
