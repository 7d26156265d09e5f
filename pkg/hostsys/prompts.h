// The texts an administrator (or the user) reads in the system dialog before a code-mode
// or team-seat change is made. They are the only account of the change that the person
// approving sees, so every value the change depends on (device ID, account names,
// wallets) is named in them. Pure; the set-owner text is SetupPrompt (server.h).
#pragma once

#include <string>
#include <string_view>

#include "pkg/hostsys/seats.h"

namespace mossgate::hostsys {

// Turning code connections on for the owner account, with or without asking at this Mac
// before each connection.
inline std::string CodeModePrompt(std::string_view deviceID, std::string_view ownerName, bool prompt) {
  std::string s = "Mossgate: allow anyone who has the ID " + std::string(deviceID) +
                  " and its verification code to remotely control this Mac "
                  "(screen, keyboard, mouse and clipboard) for the macOS user \"" +
                  std::string(ownerName) + "\". ";
  s += prompt ? "Each connection is asked on this Mac first." : "Connections are NOT asked on this Mac first.";
  return s;
}

// Turning the code terminal on.
inline std::string CodeTermPrompt(std::string_view deviceID) {
  return "Mossgate: allow a terminal (command line) on this computer for anyone with its ID " +
         std::string(deviceID) + " and code. Confirm with this computer's login password.";
}

// A seat operation asked by the account requester (req.Op without the "seats-" prefix).
inline std::string SeatPrompt(const SeatRequest& req, std::string_view requester) {
  auto q = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  std::string s;
  if (req.Op == "add") {
    s = "Mossgate: add a team seat for the macOS user " + q(req.OSUser) + ", owned by wallet " + req.Wallet +
        ". That wallet will be able to use the terminal and AI agents of " + q(req.OSUser) + " remotely.";
  } else if (req.Op == "list") {
    s = "Mossgate: show the team seats of this Mac (macOS users and their wallets).";
  } else if (req.Op == "admin" && req.Clear) {
    s = "Mossgate: remove the machine admin wallet of this Mac's team seats.";
  } else if (req.Op == "admin") {
    s = "Mossgate: make wallet " + req.Wallet +
        " the machine admin wallet of this Mac's team seats (it sees whether each seat is online and can "
        "suspend a seat; never its content).";
  } else if (req.Op == "remove") {
    s = "Mossgate: remove the team seat of the macOS user " + q(req.OSUser) + " (its remote terminal stops).";
  } else if (req.Op == "upgrade") {
    s = "Mossgate: upgrade this Mac's team seat files to root-only (the seat daemons restart).";
  } else {
    s = "Mossgate: change this Mac's team seats.";
  }
  return s + " Asked by the macOS user " + q(requester) + ".";
}

}  // namespace mossgate::hostsys
