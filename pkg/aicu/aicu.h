// The computer-use library: what a computer-use task shares with the model families and
// with the screen it drives.
//
// It owns the provider-neutral conversation (conv.h: `Model`, `Reply`, `ModelError`, the
// history in the Anthropic Messages form, its decoding with screenshot trimming, the
// neutral function tools and their mapping onto tool-use blocks, and `marshal`, the JSON
// writer of every body the AI packages build), the system prompt every family receives
// (prompt.h), the `Screen` interface with its optional parts (screen.h), and the task
// (task.h: `Task`, `Config`, `Snapshot`, the step loop and the owner waits). The model
// adapters, the executor and the guards build on these.
#pragma once

#include "pkg/aicu/conv.h"    // IWYU pragma: export
#include "pkg/aicu/prompt.h"  // IWYU pragma: export
#include "pkg/aicu/screen.h"  // IWYU pragma: export
#include "pkg/aicu/task.h"    // IWYU pragma: export
