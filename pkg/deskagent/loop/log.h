// The agent's log: one line to standard error per call, "HH:mm:ss.SSS agent: " (local
// time) followed by the text, written with one write so that lines from several threads
// never interleave. Each text begins with its component's word ("capture: ", "video: ",
// "injector: ", ...).
//
// Values from outside (wallets, addresses, reasons, window titles) cannot forge or
// disguise a line: the whole text is shown as base::cardText shows it, so a line feed,
// an escape sequence or a bidi control in a value appears as a visible escape.
// Thread-safe; never throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/deskagent/loop/clock.h"

namespace mossgate::deskagent {

// Writes the line for text at the clock's wall time.
void agentLog(std::string_view text, const Clock& clock = Clock::system());

// The line (with its line feed) for text at wall time t, in the local time zone.
std::string agentLogLine(std::string_view text, std::chrono::system_clock::time_point t);

}  // namespace mossgate::deskagent
