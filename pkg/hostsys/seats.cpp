#include "pkg/hostsys/seats.h"

#include <algorithm>
#include <utility>

#include "pkg/hostsys/server.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostsys {

Server::~Server() {
  // A seat operation still running ends with Ensure, which may start seat daemons: it
  // finishes before the daemons are stopped for good.
  seatOps_.Wait();
  std::map<std::uint32_t, std::shared_ptr<Child>> kids;
  {
    std::lock_guard lk(mu);
    kids.swap(seatKids);
  }
  for (auto& [uid, kid] : kids) kid->Stop();
}

void Server::ensureSeats(std::string_view state, std::int64_t ownerUID) {
  if (!deps_.Seats || !deps_.Seats->Accounts || !deps_.Seats->NewChild) return;
  const SeatDeps& seats = *deps_.Seats;

  // The wanted seats, by uid (a later account with the same uid replaces an earlier one).
  std::map<std::uint32_t, Account> wanted;
  const bool gateOff = std::find(std::begin(kSeatOffStates), std::end(kSeatOffStates), state) !=
                       std::end(kSeatOffStates);
  if (deps_.Mode == "installed" && !gateOff && !(deps_.Disabled && deps_.Disabled())) {
    for (auto& a : seats.Accounts()) {
      if (a.UID == 0 || static_cast<std::int64_t>(a.UID) == ownerUID) continue;
      wanted[a.UID] = std::move(a);
    }
  }

  // Fresh slots for the wanted seats that have none yet, made before mu is taken (no
  // callback runs under it); the ones another upkeep made meanwhile are dropped unused.
  std::vector<std::uint32_t> missing;
  {
    std::lock_guard lk(mu);
    for (const auto& [uid, account] : wanted)
      if (!seatKids.contains(uid)) missing.push_back(uid);
  }
  std::map<std::uint32_t, std::shared_ptr<Child>> fresh;
  for (std::uint32_t uid : missing)
    if (auto kid = seats.NewChild()) fresh[uid] = std::move(kid);

  std::vector<std::shared_ptr<Child>> off, restart;
  std::vector<std::pair<std::shared_ptr<Child>, Account>> starts;  // ascending uid
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu);
    for (auto it = seatKids.begin(); it != seatKids.end();) {
      const std::uint32_t uid = it->first;
      auto w = wanted.find(uid);
      if (w != wanted.end()) {
        if (seatData[uid] == w->second.Seat) {
          ++it;
          continue;
        }
        restart.push_back(std::move(it->second));
        lines.push_back(termhost::AuditLine("seat_daemon_restart").num("uid", uid).word("reason", "seat_file_changed"));
        // The changed seat gets a new slot at once (its old one hands its shells over below).
        if (!fresh.contains(uid))
          fresh[uid] = nullptr;  // marks a slot still to be made after mu
      } else {
        off.push_back(std::move(it->second));
        seatData.erase(uid);
        lines.push_back(termhost::AuditLine("seat_daemon_off").num("uid", uid).word("state", state));
      }
      it = seatKids.erase(it);
    }
  }
  for (auto& [uid, kid] : fresh)
    if (!kid) kid = seats.NewChild();
  {
    std::lock_guard lk(mu);
    for (auto& [uid, account] : wanted) {
      auto& kid = seatKids[uid];
      if (!kid) {
        auto f = fresh.find(uid);
        if (f == fresh.end() || !f->second) {
          seatKids.erase(uid);
          continue;
        }
        kid = std::move(f->second);
        seatData[uid] = account.Seat;
        lines.push_back(termhost::AuditLine("seat_daemon_on").num("uid", uid));
      }
      starts.emplace_back(kid, account);
    }
  }
  for (const auto& line : lines) log(line);

  for (auto& kid : off) kid->Stop();
  for (auto& kid : restart) kid->StopKeep();
  for (auto& [kid, account] : starts)
    if (!kid->Active()) kid->Start(account);
}

std::vector<std::uint32_t> Server::SeatUIDs() const {
  std::lock_guard lk(mu);
  std::vector<std::uint32_t> uids;
  for (const auto& [uid, kid] : seatKids) uids.push_back(uid);
  return uids;
}

}  // namespace mossgate::hostsys
