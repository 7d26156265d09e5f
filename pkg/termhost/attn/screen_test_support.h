// Tests only: one real PTY shell session (/bin/sh, prompt "$ ", HOME in a temporary
// folder) under a session manager with the attention feature and the real process table,
// for the parts that read the screen of the program in the foreground. A fixture builds
// its feature f_ with installPC's process-control part (pc_, bound to f_ by the fixture),
// then calls startSession.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {

class AttnScreenReal : public ::testing::Test {
 protected:
  AttnScreenReal()
      : home_("HOME", tmp_.str()), shell_("SHELL", "/bin/sh"), env_("ENV", std::nullopt),
        ps1_("PS1", "$ ") {}
  ~AttnScreenReal() override { stopManager(); }

  // Stops the manager and waits for its tasks (a fixture whose clients send to its own
  // members calls it first).
  void stopManager() {
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    m_.reset();
  }

  // The real process table as the attention features see process control (nothing is
  // ever frozen here).
  class SysView final : public pcView {
   public:
    pcOpsPtr pcOps() const override { return ops_; }
    std::optional<pcRef> pcIdentOf(const ProcessPtr& shell) const override {
      return pcForegroundOf(*ops_, shell);
    }
    bool pcFrozenLocked(std::uint32_t) const override { return false; }

   private:
    pcOpsPtr ops_ = std::make_shared<sysPC>();
  };
  void installPC() { pc_ = std::make_shared<SysView>(); }

  // Starts the manager with f_ and the session `name` (cols × 24) of owner.
  void startSession(const std::string& name, std::uint16_t cols, const Actor& owner) {
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    std::lock_guard lk(m_->mu());
    auto s = m_->spawnIn(name, 0, cols, 24, BoundSpawner{});
    ASSERT_TRUE(s) << s.error();
    m_->addSessionLocked(*s, owner);
    s_ = *s;
  }

  // A program `name` in the temporary folder that prints text and then keeps the
  // terminal for 30 s; the text is kept in "out.txt" there (for cat).
  void fakeProgram(const std::string& name, const std::string& text) {
    const std::string out = tmp_.str() + "/out.txt";
    const std::string prog = tmp_.str() + "/" + name;
    std::ofstream(out) << text;
    std::ofstream(prog) << "#!/bin/sh\ncat " << out << "\nsleep 30\n";
    ::chmod(prog.c_str(), 0755);
  }

  void type(const std::string& line) {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(line)));
  }

  // Ticks the feature until pred holds over the session's state (lock held), for up to
  // 20 s.
  bool until(const std::function<bool(attnSess&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      f_->AttnTick(*m_);
      {
        std::lock_guard lk(m_->mu());
        if (attnSess* a = f_->stateLocked(*s_); a && pred(*a)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Audit lines that start with prefix.
  int audits(std::string_view prefix) {
    std::lock_guard lk(auditMu_);
    return static_cast<int>(std::count_if(audit_.begin(), audit_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, ps1_;
  std::shared_ptr<const pcView> pc_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  SessionPtr s_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
};

}  // namespace mossgate::termhost
