// What the "attn" front end shares with the owner daemon: the automatic setup step.
#pragma once

#include <string>

#include "pkg/termhost/attn/attn_auto.h"

namespace mossgate::cmd {

// The automatic agent setup for the state directory dir: installs the hook entries of the
// given agents (empty: claude, codex and gemini), leaving claude for later while Claude
// Code runs ("claude_running"); an agent whose file could not be edited answers
// "error: " and the first 160 bytes of the reason. Never prints.
termhost::AttnAutoSetupFunc attnAutoSetup(std::string dir);

// Whether Claude Code runs for the current user (from "ps -axo uid=,args=").
bool claudeCodeRunning();

}  // namespace mossgate::cmd
