// Test helpers of the agents' phone requests: waiting with a deadline, and a session whose
// real shell has changed into a folder (its working folder is what the requests read).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/termhost/session/actor.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/wait.h"

namespace mossgate::termhost::agentstest {

using testsupport::eventually;

// Opens a session of the owner on the manager's spawner and types "cd dir" into it;
// returns its id once the shell's working folder is dir (0 when it could not start).
inline std::uint32_t sessionIn(Manager& m, const std::string& dir) {
  SessionPtr s;
  {
    std::lock_guard lk(m.mu());
    auto sp = m.spawnIn("main", 0, 80, 24, {});
    EXPECT_TRUE(sp) << (sp ? "" : sp.error());
    if (!sp) return 0;
    s = *sp;
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    m.addSessionLocked(s, owner);
  }
  {
    std::lock_guard in(s->inputMu);
    EXPECT_TRUE(s->proc->Write(base::asBytes("cd '" + dir + "'\n")));
  }
  const std::string want = std::filesystem::canonical(dir).string();
  const std::string link = "/proc/" + std::to_string(s->proc->Pid()) + "/cwd";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string() == want;
  }));
  return s->id;
}

}  // namespace mossgate::termhost::agentstest
