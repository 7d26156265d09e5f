// The attention inbox as a phone sees it: one item per session with an attention state
// (and the items that other attention features add), the attention state document of
// the 0x81 frame with its size shedding, the report items for the backend, the report
// key record of the 0x82 frame, the per-client subscription record and the visibility
// rule of a client over sessions.
//
// Everything here is pure over its arguments and thread-safe; the feature
// (feature.h) builds the lists under the manager's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/key.h"
#include "pkg/termhost/attn/state.h"
#include "pkg/termhost/attn/text.h"
#include "pkg/termhost/session/actor.h"

namespace mossgate::termhost {

// The document's version and the phone version it names.
inline constexpr int kAttnDocVersion = 3;
inline constexpr std::string_view kAttnDocUV = "17.0.0";
// The largest frame payload: marker byte plus document must fit.
inline constexpr std::size_t kAttnMaxPayload = 65518;

// Markers of the frames the inbox sends.
inline constexpr std::uint8_t kAttnMarkInbox = 0x81;
inline constexpr std::uint8_t kAttnMarkKey = 0x82;

// One inbox item. JSON keys in declaration order; every key except "sid", "name" and
// "state" is left out when empty, false, zero or absent. Tool, Detail, Msg and TaskCode
// are never written: wire builds "tool", "lines" and "msg" from the first three.
struct AttnItem {
  std::uint32_t Sid = 0;
  std::string Name;
  std::string State;
  std::string Attn;
  std::string Kind;
  std::string Agent;
  std::string Src;
  bool Answerable = false;
  bool Watched = false;
  std::int64_t Since = 0;  // Unix milliseconds
  std::vector<AttnTok> ToolToks;
  std::vector<AttnLine> Lines;
  std::vector<std::vector<AttnTok>> MsgToks;
  bool NonAscii = false;
  std::int64_t DetailLen = 0;
  std::int64_t DetailLines = 0;
  bool DetailCut = false;
  std::int64_t DetailHidden = 0;
  std::int64_t DetailHiddenLines = 0;
  std::int64_t Queued = 0;
  std::int64_t Overflow = 0;
  std::int64_t MsgHidden = 0;
  bool Ext = false;
  std::int64_t Until = 0;
  bool Auto = false;
  std::string Note;
  std::string NoteId;
  std::int64_t NoteAt = 0;
  std::string Ag;
  bool Fg = false;
  // The objects other features add ("boot", "top", "login", "tko", "aic", "exec", "sec",
  // "run", "task"); null when absent.
  base::Json Boot, Top, Login, Tko, Aic, Exec, Sec, Run, Task;

  std::string Tool, Detail, Msg;  // never written
  std::string TaskCode;           // never written

  // Fills ToolToks, Lines, MsgToks and NonAscii from Tool, Detail and Msg.
  void wire();
  base::Json toJson() const;
};

// The fields of one report item for the backend; toJson gives the item (an
// AttnReportItem) with its keys in order, all but "sid" and "state" left out when empty.
struct AttnReportFields {
  std::uint32_t Sid = 0;
  std::string State, Attn, Kind, Agent, Src;
  bool Answerable = false, Watched = false;
  std::int64_t Since = 0;
  std::string Name;
  std::int64_t Until = 0;
  bool Auto = false;
  std::string Note, NoteId;
  std::int64_t NoteAt = 0;
  std::string Act, Tool, Ad, Run, Task;

  base::Json toJson() const;
};

// The report key record: {"v":1,"device","kid","epoch","key" (unpadded URL-safe
// base64),"seq"}.
std::string attnKeyRecord(std::string_view deviceID, const AttnKeyInfo& k);

// A client's part of the inbox: subscribed, the last document sent, the session it
// reported looking at and until when, the ids of the items it last received complete.
struct attnClient {
  bool sub = false;
  std::string last;
  std::uint32_t vis = 0;
  base::SysTime visUntil{};
  std::set<std::string> full;
};

// The item of one attention state.
AttnItem attnItemOf(const attnSess& a, std::uint32_t sid, std::string_view name, bool watched);

// The report item of one inbox item.
AttnReportFields attnReportOf(const AttnItem& it);

// Bytes of an exec card's command ("cmd" of the "exec" member) kept when the document
// must shrink beyond its texts; a cut command ends in "⟦cut⟧".
inline constexpr std::size_t kAttnCardCmdMax = 2048;

// What stateJSON did beyond dropping texts: exec card commands cut, whole items shed.
struct AttnTrim {
  int cmds = 0;
  int shed = 0;
};

// The attention state document of items (wired, then shed to fit one frame, changing
// the items in place); second tells whether a text was dropped. Texts go first (the
// longest item's detail and message, one item at a time); while the document is still
// too large, every exec card's command is cut to kAttnCardCmdMax bytes, then whole items
// are shed from the end: the feature cards, then the external sessions. The terminal
// sessions always stay, so the result may still not fit; the caller must not send it
// then. trim (may be null) tells what went beyond the texts.
std::pair<std::string, bool> stateJSON(std::vector<AttnItem>& items, AttnTrim* trim = nullptr);

// The JSON of an item list as the owner sees it (the change signature).
std::string attnItemsJSON(const std::vector<AttnItem>& items);

// Whether a client with this actor may see and act on a session (its id's creation
// time and owner given): a guest only its shared session while it is the same session;
// a command-line key only the sessions of its own delegation; anyone else all.
bool attnVisible(const Actor& a, std::uint32_t sid, std::int64_t createdWall,
                 const Actor& owner);

// Drops the fields that only the owner sees.
void attnStripOwnerOnly(AttnItem& it);

}  // namespace mossgate::termhost
