// The administrator right: the one system-wide permission that every administrator-
// checked request of the root service asks for, with its confirmation text, and the
// check that a local administrator approves a request of a given process.
//
// On macOS this is a right in the authorization database, asked for through
// Authorization Services on the requester's authorization reference; that glue
// (mg_right_set, mg_right_remove, mg_right_xml, mg_authorize) is macOS-only and not
// built here. On Linux the right is the polkit action "org.mossgate.host.admin":
//   - set writes the action file of the path map (kSysAdminRightFile; root-owned, mode
//     0644, replaced atomically) whose description and message are the confirmation
//     text and whose defaults (allow_any, allow_inactive, allow_active) are all
//     "auth_admin": an administrator's password every time, nothing kept ("_keep") or
//     shared between requests;
//   - definition returns that file's bytes, read only as a root file (owned by root, not
//     writable by group or others, in such a folder, a regular file of at most 64 KiB,
//     never through a link), for the caller to compare with what set writes;
//   - authorize runs "pkcheck --action-id <right> --process <pid>,<start>,<uid>
//     --allow-user-interaction --detail polkit.message <prompt>" through sysRunOut. The
//     subject is the requesting socket peer: pid and uid from SO_PEERCRED, start time from
//     /proc/<pid>/stat as the connection was taken (PeerCred), so that a process that took
//     over a reused pid is never approved.
//     polkit honours the message detail only from a root caller; an agent that ignores it
//     shows the action's own message, the confirmation text.
// polkit's own JavaScript rules ("/etc/polkit-1/rules.d", root-owned) are consulted before
// the action's defaults and can still decide: that is an administrator's choice, outside
// what this check can see. polkit also approves root subjects by itself.
// The requester's 32-byte authorization form is required and length-checked by the
// caller but unused here: polkit identifies the requester by its process.
//
// Statuses (the OSStatus of the macOS form): 0 is success. set and remove give a
// negative errno on failure (-ENOENT when polkit is not installed: no action folder or
// no pkcheck). definition gives kRightMissing when no action file exists and
// kRightUntrusted when the file is not a root file or cannot be read. authorize gives
// pkcheck's exit status (1 not authorized, 2 no agent or no interaction, 3 dismissed,
// 127 error), -1 when pkcheck could not start or was killed (time limit, context), and a
// negative errno when the subject cannot be named (-ESRCH: the process is gone).
//
// Implementations are thread-safe; authorize blocks while the dialog is up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::platform {

// The length of an authorization reference's external form.
inline constexpr std::size_t kAuthFormBytes = 32;

// definition: no right installed; the installed definition is not trustworthy.
inline constexpr int kRightMissing = -1;
inline constexpr int kRightUntrusted = -2;

// The most bytes of an action file read back.
inline constexpr std::size_t kMaxActionFileBytes = 65536;

// The longest one administrator check may run before pkcheck is killed (the system
// service's own administrator time-out ends the request sooner).
inline constexpr std::chrono::seconds kAdminCheckLimit{300};

// The credentials of a unix-socket peer.
struct PeerCred {
  int pid = -1;
  int uid = -1;
  int gid = -1;
  // The process's start time (processStartTicks) when the credentials were taken; 0 when
  // unknown, and then read when the check runs. polkit refuses a check whose start time
  // is not that of the process now holding the pid.
  std::uint64_t startTicks = 0;
};

// The peer of a connected unix socket (SO_PEERCRED), with its start time read at once:
// "getsockopt SO_PEERCRED: <reason>".
std::expected<PeerCred, std::string> peerCredentials(int fd);

// The start time of a process as the kernel counts it (clock ticks since boot, field 22
// of /proc/<pid>/stat); nullopt when the process does not exist.
std::optional<std::uint64_t> processStartTicks(int pid);

// The polkit action file that declares right with description as its description and
// message, every default "auth_admin".
std::string polkitActionXML(std::string_view right, std::string_view description);

class AdminRight {
 public:
  virtual ~AdminRight() = default;
  // Installs the right with its description.
  virtual int set(std::string_view right, std::string_view description) = 0;
  // Removes the right; a right that is not installed is no error.
  virtual int remove(std::string_view right) = 0;
  // The installed definition's bytes (the action file here) into out.
  virtual int definition(std::string_view right, std::string& out) = 0;
  // Asks an administrator to approve peer's request; interactive lets polkit ask through
  // an agent. Killed when ctx (when given) is done.
  virtual int authorize(std::span<const std::uint8_t, kAuthFormBytes> form, std::string_view right,
                        std::string_view prompt, bool interactive, const PeerCred& peer,
                        const base::ContextPtr& ctx) = 0;
};

// The polkit implementation. Paths come from the path map at each call, so a test root
// moves the action file and pkcheck alike.
class PolkitAdminRight final : public AdminRight {
 public:
  struct Options {
    // The owner that the action file and its folder must have: root, except in tests
    // that run unprivileged.
    uid_t fileOwner = 0;
    std::chrono::nanoseconds checkLimit = kAdminCheckLimit;
  };
  PolkitAdminRight() = default;
  explicit PolkitAdminRight(Options opts) : opts_(opts) {}

  int set(std::string_view right, std::string_view description) override;
  int remove(std::string_view right) override;
  int definition(std::string_view right, std::string& out) override;
  int authorize(std::span<const std::uint8_t, kAuthFormBytes> form, std::string_view right,
                std::string_view prompt, bool interactive, const PeerCred& peer,
                const base::ContextPtr& ctx) override;

 private:
  Options opts_;
};

// The system's administrator right (a PolkitAdminRight with root-owned files).
AdminRight& systemAdminRight();

// A scripted stand-in for tests of the callers: set, remove and definition act on one
// definition held in memory (the text polkitActionXML gives, or one a test places);
// authorize answers from a queue of scripted answers, the last one repeating (approve
// when nothing was scripted). Every call is recorded.
class FakeAdminRight final : public AdminRight {
 public:
  enum class Answer {
    Approve,  // status 0
    Deny,     // status 1 (not authorized)
    Hang,     // waits until the context is done, then status -1
    Status,   // the given status
  };
  struct Call {
    std::string op;  // "set", "remove", "definition" or "authorize"
    std::string right;
    std::string text;  // set: the description; authorize: the prompt
    PeerCred peer;     // authorize only
    bool interactive = false;
  };

  void script(Answer answer, int status = 0);
  // The statuses of set and remove (0 unless changed).
  void setStatus(int status);
  void removeStatus(int status);
  // Replaces the held definition (as if someone else changed it); nullopt removes it.
  void placeDefinition(std::optional<std::string> text);
  std::optional<std::string> heldDefinition() const;
  std::vector<Call> calls() const;

  int set(std::string_view right, std::string_view description) override;
  int remove(std::string_view right) override;
  int definition(std::string_view right, std::string& out) override;
  int authorize(std::span<const std::uint8_t, kAuthFormBytes> form, std::string_view right,
                std::string_view prompt, bool interactive, const PeerCred& peer,
                const base::ContextPtr& ctx) override;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<Answer, int>> answers_;
  std::pair<Answer, int> last_{Answer::Approve, 0};
  int setStatus_ = 0;
  int removeStatus_ = 0;
  std::optional<std::string> def_;
  std::vector<Call> calls_;
};

}  // namespace mossgate::platform
