// Team seats as the root service sees them: the records of a seat request and its
// result, and the dependencies through which the service reaches the seat accounts and
// the seat registry (SeatDeps). Which seat daemons run is decided by the Server
// (server.h: ensureSeats, SeatUIDs). Plain data; thread-safety is the callbacks' own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/hostsys/child.h"

namespace mossgate::hostsys {

// One seat operation: Op without the "seats-" prefix ("add", "list", "remove",
// "admin", "upgrade"), its members, and who asked (By).
struct SeatRequest {
  std::string Op;
  std::string OSUser;
  std::string Wallet;
  std::string Name;
  bool Counts = false;
  bool Clear = false;
  std::string By;
};

// One row of the seat listing. JSON (seatsJSON): "user", "uid", "wallet", "name",
// "counts", "deviceId", "added", "daemon", all always present.
struct SeatRow {
  std::string User;
  std::uint32_t UID = 0;
  std::string Wallet;
  std::string Name;
  bool Counts = false;
  std::string DeviceID;
  std::int64_t Added = 0;
  std::string Daemon;  // "running", "starting" or "off"
};

// The seat listing of a reply, its "seats" member. JSON (seatsJSON): "admin" and
// "seats" (a list, [] when empty, never null) always; "pairingCode" and "upgraded" when
// not empty; "needsUpgrade" when true.
struct SeatsInfo {
  std::string Admin;
  std::vector<SeatRow> Seats;
  std::string PairingCode;
  std::vector<std::string> Upgraded;
  bool NeedsUpgrade = false;
};

// What a seat operation gives: the listing (Listed when the registry was listed after
// the operation) and, on failure, its code and message.
struct SeatResult {
  SeatsInfo Info;
  bool Listed = false;
  std::string Code;
  std::string Message;
};

// How the service reaches team seats. Accounts lists the seat accounts (each with its
// seat file's bytes); NewChild makes a fresh daemon slot for one seat; Ops runs one seat
// operation on the registry and lists it, stopping early when ctx ends. A missing
// Accounts or NewChild means no seat daemons; a missing Ops means no seat requests.
//
// On Linux the seat daemons are systemd template units that the seat registry itself
// manages, not children of the root service: there Accounts returns no accounts (so the
// service supervises none), while Ops still serves the app's seat requests.
struct SeatDeps {
  std::function<std::vector<Account>()> Accounts;
  std::function<std::shared_ptr<Child>()> NewChild;
  std::function<SeatResult(const base::ContextPtr& ctx, const SeatRequest& req)> Ops;
  std::chrono::nanoseconds OpLimit{0};  // how long a request waits for Ops; zero: kSeatOpLimit
};

}  // namespace mossgate::hostsys
