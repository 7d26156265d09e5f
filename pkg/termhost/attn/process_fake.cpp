#include "pkg/termhost/attn/process_fake.h"

#include <algorithm>
#include <cerrno>

namespace mossgate::termhost {

pcProc pcRow(int pid, int ppid, int pgid, int sid, int tpgid, std::string comm, std::int64_t start,
             int uid) {
  pcProc p;
  p.Pid = pid;
  p.Ppid = ppid;
  p.Pgid = pgid;
  p.Sid = sid;
  p.Tpgid = tpgid;
  p.Uid = uid;
  p.Start = start;
  p.Comm = std::move(comm);
  return p;
}

void fakePC::set(std::vector<pcProc> table) {
  std::lock_guard lk(mu_);
  table_ = std::move(table);
}

void fakePC::put(const pcProc& p) {
  std::lock_guard lk(mu_);
  for (pcProc& q : table_) {
    if (q.Pid == p.Pid) {
      q = p;
      return;
    }
  }
  table_.push_back(p);
  std::sort(table_.begin(), table_.end(), [](const pcProc& a, const pcProc& b) { return a.Pid < b.Pid; });
}

void fakePC::remove(int pid) {
  std::lock_guard lk(mu_);
  std::erase_if(table_, [&](const pcProc& p) { return p.Pid == pid; });
}

void fakePC::setArgs(int pid, std::vector<std::string> args) {
  std::lock_guard lk(mu_);
  std::erase_if(args_, [&](const auto& a) { return a.first == pid; });
  args_.emplace_back(pid, std::move(args));
}

void fakePC::failSignals(int pid, int err) {
  std::lock_guard lk(mu_);
  std::erase_if(fail_, [&](const auto& f) { return f.first == pid; });
  if (err != 0) fail_.emplace_back(pid, err);
}

void fakePC::survive(int pid) {
  std::lock_guard lk(mu_);
  survive_.insert(pid);
}

std::vector<fakePC::Sent> fakePC::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void fakePC::clearSent() {
  std::lock_guard lk(mu_);
  sent_.clear();
}

std::vector<std::string> fakePC::Args(int pid) const {
  std::lock_guard lk(mu_);
  for (const auto& [p, a] : args_)
    if (p == pid) return a;
  return {};
}

std::optional<pcProc> fakePC::Get(int pid) const {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lk(mu_);
  for (const pcProc& p : table_)
    if (p.Pid == pid) return p;
  return std::nullopt;
}

std::vector<pcProc> fakePC::List() const {
  std::lock_guard lk(mu_);
  return table_;
}

std::expected<void, int> fakePC::Signal(int pid, pcSig kind) const {
  std::lock_guard lk(mu_);
  sent_.push_back({pid, kind});
  for (const auto& [p, err] : fail_)
    if (p == pid) return std::unexpected(err);
  auto it = std::find_if(table_.begin(), table_.end(), [&](const pcProc& p) { return p.Pid == pid; });
  if (it == table_.end()) return std::unexpected(ESRCH);
  switch (kind) {
    case pcSig::stop: it->Stopped = true; break;
    case pcSig::cont: it->Stopped = false; break;
    case pcSig::term:
    case pcSig::kill:
      if (!survive_.count(pid)) table_.erase(it);
      break;
  }
  return {};
}

}  // namespace mossgate::termhost
