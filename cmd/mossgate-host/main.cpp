// mossgate-host: daemon, session keeper, hook entries and command line in one program.
// The first word picks the role; see commands.h.
#include <cstdio>
#include <cstdlib>

#include "cmd/mossgate-host/commands.h"

int main(int argc, char** argv) {
  int code = mossgate::cmd::dispatch(argc, argv, mossgate::cmd::Stdio{});
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
