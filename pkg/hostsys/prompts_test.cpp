// The dialog texts, byte for byte: what the person approving reads is part of the
// contract with the app's users.
#include "pkg/hostsys/prompts.h"

#include <gtest/gtest.h>

namespace mossgate::hostsys {
namespace {

constexpr char kW[] = "0x1111111111111111111111111111111111111111";

SeatRequest seat(std::string op, std::string user = "", std::string wallet = "", bool clear = false) {
  SeatRequest r;
  r.Op = std::move(op);
  r.OSUser = std::move(user);
  r.Wallet = std::move(wallet);
  r.Clear = clear;
  return r;
}

TEST(Prompts, SeatOperations) {
  const std::string asked = " Asked by the macOS user \"carol\".";
  struct Case {
    SeatRequest req;
    std::string want;
  } cases[] = {
      {seat("add", "ann", kW),
       "Mossgate: add a team seat for the macOS user \"ann\", owned by wallet 0x1111111111111111111111111111111111111111."
       " That wallet will be able to use the terminal and AI agents of \"ann\" remotely."},
      // "clear" only changes the admin text.
      {seat("add", "ann", kW, true),
       "Mossgate: add a team seat for the macOS user \"ann\", owned by wallet 0x1111111111111111111111111111111111111111."
       " That wallet will be able to use the terminal and AI agents of \"ann\" remotely."},
      {seat("list"), "Mossgate: show the team seats of this Mac (macOS users and their wallets)."},
      {seat("list", "", "", true), "Mossgate: show the team seats of this Mac (macOS users and their wallets)."},
      {seat("admin", "", "", true), "Mossgate: remove the machine admin wallet of this Mac's team seats."},
      {seat("admin", "", kW, true), "Mossgate: remove the machine admin wallet of this Mac's team seats."},
      {seat("admin", "", kW),
       "Mossgate: make wallet 0x1111111111111111111111111111111111111111 the machine admin wallet of this Mac's team "
       "seats (it sees whether each seat is online and can suspend a seat; never its content)."},
      {seat("remove", "_svc.x-1"),
       "Mossgate: remove the team seat of the macOS user \"_svc.x-1\" (its remote terminal stops)."},
      {seat("remove", "_svc.x-1", "", true),
       "Mossgate: remove the team seat of the macOS user \"_svc.x-1\" (its remote terminal stops)."},
      {seat("upgrade"), "Mossgate: upgrade this Mac's team seat files to root-only (the seat daemons restart)."},
      {seat("upgrade", "", "", true),
       "Mossgate: upgrade this Mac's team seat files to root-only (the seat daemons restart)."},
      {seat("seats-list"), "Mossgate: change this Mac's team seats."},
      {seat(""), "Mossgate: change this Mac's team seats."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SeatPrompt(c.req, "carol"), c.want + asked) << c.req.Op << " clear=" << c.req.Clear;
}

TEST(Prompts, CodeMode) {
  EXPECT_EQ(CodeModePrompt("123456789", "alice", true),
            "Mossgate: allow anyone who has the ID 123456789 and its verification code to remotely control this Mac "
            "(screen, keyboard, mouse and clipboard) for the macOS user \"alice\". Each connection is asked on this "
            "Mac first.");
  EXPECT_EQ(CodeModePrompt("123456789", "alice", false),
            "Mossgate: allow anyone who has the ID 123456789 and its verification code to remotely control this Mac "
            "(screen, keyboard, mouse and clipboard) for the macOS user \"alice\". Connections are NOT asked on this "
            "Mac first.");
  EXPECT_EQ(CodeTermPrompt("123456"),
            "Mossgate: allow a terminal (command line) on this computer for anyone with its ID 123456 and code. "
            "Confirm with this computer's login password.");
}

}  // namespace
}  // namespace mossgate::hostsys
