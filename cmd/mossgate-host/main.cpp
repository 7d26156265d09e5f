// mossgate-host: daemon, session keeper, hook entries and command line in one program.
#include <cstdio>
#include <string_view>

#include "build_config.h"

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view word = argv[1];
    if (word == "version" || word == "--version") {
      std::printf("%.*s\n", static_cast<int>(mossgate::build::kVersion.size()),
                  mossgate::build::kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: mossgate-host <command> [flags]\n");
  return 2;
}
