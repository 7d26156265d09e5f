// The root-owned code-mode switch "code_mode" beside the owner pin, as the command line
// and the root supervisor write and report it: turning code mode on or off, the prompt
// before each code connection, the code terminal, the setup phase's terminal question,
// and the status report the app reads.
//
// Only root writes here (through writeBundleFile, mode 0644). A switch counts for this
// machine only when it reads under the root-file trust rules and names the device id of
// the owner pin byte for byte. Plain functions, no state; errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mossgate::termhost {

// The marker written once the owner answered the code-terminal question of the setup.
inline constexpr std::string_view kCodeTermDecidedFile = "code_term_decided";

// Code mode as the status command and the root supervisor report it. Keys in field
// order; "deviceId", "reason" and "pausedAt" are left out when empty or zero.
struct codeReport {
  bool Supported = true;        // "supported": always true here
  std::string DeviceID;         // "deviceId": device id of a valid owner pin
  bool Enabled = false;         // "enabled": set only when SwitchOK
  bool Prompt = true;           // "prompt": the switch's when SwitchOK, else true
  bool SwitchOK = false;        // "switchOk": readable and for the pinned device
  std::string Reason;           // "reason": "off", "switch_invalid", "no_owner_pin", "switch_other_device"
  bool CodeSet = false;         // "codeSet": "code.json" reads and is valid
  bool RotateEach = false;      // "rotateEach"
  bool Paused = false;          // "paused"
  std::int64_t PausedAt = 0;    // "pausedAt": Unix seconds
  bool WindowsTypable = false;  // "windowsTypable": the code has at most 10 characters
  bool Terminal = false;        // "terminal": the switch's term, set only when SwitchOK
  bool operator==(const codeReport&) const = default;
};

// The report as one line of compact JSON (no line feed).
std::string encodeCodeReport(const codeReport& r);

// The report for the owner's state directory dir (empty: "code.json" is not looked at)
// and the owner pin at pinPath.
codeReport codeStatus(const std::string& dir, const std::string& pinPath);

// What a switch write stored.
struct CodeSwitchWritten {
  std::string DeviceID;
  bool Enabled = false;
  bool Prompt = false;
  bool Term = false;
  bool operator==(const CodeSwitchWritten&) const = default;
};

// Writes the switch for the pinned device with enabled and prompt; term is kept from a
// switch of the pinned device, else false. Without a valid owner pin: "no valid owner
// pin (<pin error>): set up remote control first", and nothing is written.
std::expected<CodeSwitchWritten, std::string> writeCodeSwitch(const std::string& pinPath, bool enabled,
                                                              bool prompt);
// Writes the switch with prompt; enabled and term are kept from a switch of the pinned
// device, else false. A switch that names another device never turns code mode on.
std::expected<CodeSwitchWritten, std::string> setCodePrompt(const std::string& pinPath, bool prompt);
// Writes the switch with term; enabled and prompt are kept from a switch of the pinned
// device, else false and true.
std::expected<CodeSwitchWritten, std::string> setCodeTerminal(const std::string& pinPath, bool term);

// What the setup phase offers for the code terminal: a readable switch's term (for any
// device); else false once the question was answered; else true only when there is no
// switch file at all (an untrusted or malformed one gives false).
bool setupTermValue(const std::string& pinPath);
// Writes the marker "code_term_decided" ("1" and a line feed, 0644) beside the pin.
std::expected<void, std::string> markTermDecided(const std::string& pinPath);

// A device id for display: digits grouped in threes from the right ("123 456 789",
// "1 234 567"); three or fewer characters unchanged.
std::string groupID(std::string_view id);

}  // namespace mossgate::termhost
