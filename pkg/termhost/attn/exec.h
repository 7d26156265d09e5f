// The attention side of exec and shell-open approvals: each request that waits for the
// owner is an entry of the external-session table with an item of kind "exec", tool
// "Exec", the approval detail text and the "exec" member (AttnExecInfo) that the phone
// shows; the phone's approve, deny and approve-for-the-grant answers reach the request's
// decision channel.
//
// The card texts show the command as it will run: control characters (but line feeds,
// which split lines, and tabs), bidi controls and zero-width format characters are
// written as escapes, so that nothing can hide or reorder what the owner reads.
//
// Locking: the hooks of attnExecHooks and attnExecFillItem run under the manager's lock
// and never block; the decision channel is the attention core's (AttnDecisionChan).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/cardtext.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/inbox.h"
#include "pkg/termhost/exec/appr.h"
#include "pkg/termhost/exec/sec_reader.h"

namespace mossgate::termhost {

class AttnFeature;
struct AttnSettings;

// The grant a grant request asks for.
struct AttnExecGrant {
  std::string Mode;    // "mode"
  std::string Folder;  // "folder"
  std::int64_t Secs = 0;  // "secs"
};

// The "exec" member of an inbox item. All keys but "cmd" are left out when empty,
// false or zero.
struct AttnExecInfo {
  std::string Cmd;    // "cmd"
  bool Argv = false;  // "argv"
  std::string Cwd;    // "cwd"
  std::string Name;   // "name"
  std::string Key;    // "key"
  std::string Deleg;  // "deleg"
  std::string Shell;  // "shell": "argv" or "login"
  bool PTY = false;   // "pty"
  bool Stdin = false;  // "stdin"
  std::vector<std::string> Env;  // "env"
  std::string Run;    // "run"
  bool Power = false;  // "power"
  bool Job = false;    // "job"
  std::optional<AttnExecGrant> Grant;  // "grant"
  bool GrantRunner = false;            // "grant_runner"

  base::Json toJson() const;
};

// The record's card member for the actor.
AttnExecInfo attnExecInfoOf(const ExecStart& s, const Actor& a);
// A card line as shown: controls (but tabs), bidi and zero-width format characters
// escaped (\r, \x1b, \u202e, ...); everything else as it is (base::cardText).
inline std::string attnCardText(std::string_view line) { return base::cardText(line); }
// The approval detail text of a record (not a grant request) and the actor.
std::string execApprDetail(const ExecStart& s, const Actor& a);
// The external session label of a request: "exec-" + the cleaned name (or key id).
std::string execLabel(const Actor& a);

// The link of an external entry to its pending request.
struct attnExecLink {
  ExecPendPtr p;
  AttnExecInfo info;
};

// The card of an entry that a scheduled task's command approval raised (the entry's
// task member): the "exec" member shown and the label of the client that answered.
struct attnTaskCard {
  AttnExecInfo info;
  std::string by;
};

// Adds the "exec" member of an entry that carries a request or a task approval. Lock held.
void attnExecFillItem(const attnExtSess& e, AttnItem& it);
// The request of an entry, or null. Lock held.
attnExecLink* attnExecOf(const attnExtSess& e);

// The attention hooks of the approval gate over the external table. feat gives the
// attention feature (null: attention is not configured); key the report key, whose
// wallet is the owner's.
ExecApprAttn attnExecHooks(std::shared_ptr<AttnExt> ext, std::function<AttnFeature*()> feat,
                           std::function<std::optional<AttnKeyInfo>()> key);

// The security keys of the attention settings, as the security reader takes them.
AttnSecFile attnSecFileOf(const AttnSettings& s);

// The owner's switch of watch-only code terminals: sets "code_term_ro" in "attn.json"
// of dir (a missing file gives the default settings), then runs after (the security
// reader's Poll) when the write succeeded. A read or write error is returned unchanged.
std::expected<void, std::string> SetAttnCodeTermRO(const std::string& dir, bool on,
                                                   const std::function<void()>& after = nullptr);

}  // namespace mossgate::termhost
