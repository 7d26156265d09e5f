// A process table in memory behind the pcOps interface, for tests of every feature that
// signals processes. Signals act on the table as the kernel would on the states that
// matter here: stop marks a process stopped, cont runs it again, term and kill remove it
// unless it is told to survive them. Every signal asked for is recorded, delivered or
// not.
//
// Thread-safe (one mutex); copies of the table are handed out.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/termhost/attn/process.h"

namespace mossgate::termhost {

// The user and own pid that the tests give their fake tables.
inline constexpr int kFakePcUid = 1000;
inline constexpr int kFakePcSelf = 900;

// One row of a fake process table: pid, parent, process group, session, the terminal's
// foreground group, the command name, the start time and the owner.
pcProc pcRow(int pid, int ppid, int pgid, int sid, int tpgid, std::string comm,
             std::int64_t start = 100, int uid = kFakePcUid);

class fakePC final : public pcOps {
 public:
  struct Sent {
    int pid = 0;
    pcSig kind = pcSig::stop;
    bool operator==(const Sent&) const = default;
  };

  fakePC(int self, int uid) : self_(self), uid_(uid) {}

  // ---- The table ----
  void set(std::vector<pcProc> table);
  // Adds or replaces the process with its pid.
  void put(const pcProc& p);
  void remove(int pid);
  void setArgs(int pid, std::vector<std::string> args);
  // Signals to this pid fail with errno err (0: deliver again).
  void failSignals(int pid, int err);
  // This pid stays in the table after term and kill.
  void survive(int pid);
  std::vector<Sent> sent() const;
  void clearSent();

  // ---- pcOps ----
  std::vector<std::string> Args(int pid) const override;
  std::optional<pcProc> Get(int pid) const override;
  std::vector<pcProc> List() const override;
  int Self() const override { return self_; }
  std::expected<void, int> Signal(int pid, pcSig kind) const override;
  int Uid() const override { return uid_; }

 private:
  const int self_, uid_;
  mutable std::mutex mu_;
  mutable std::vector<pcProc> table_;
  std::vector<std::pair<int, std::vector<std::string>>> args_;
  std::vector<std::pair<int, int>> fail_;
  std::set<int> survive_;
  mutable std::vector<Sent> sent_;
};

}  // namespace mossgate::termhost
