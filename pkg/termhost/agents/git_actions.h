// Git actions from the phone (attention byte 0x78, replies under 0xf8): the status of
// the repository a session's agent works in, stage, unstage, commit, push of the current
// branch to its upstream (never forced; HTTPS and SSH remotes only; a protected branch
// only with its name as confirmation), and through GitHub's command-line tool gh the
// sign-in check, a new pull request and the pull request's checks.
//
// Every command runs through the hardened runner (git/git_run.h) after the repository
// safety scan (git/config.h); configuration that the repository controls and that
// would start a program refuses every action but "status".
//
// Locking: the rate window and the busy marks are guarded by the manager's lock. The
// frame handler takes the lock itself and is called without it; the work runs in a task
// of the manager outside the lock and takes it only to unmark the client, write the
// audit line and queue the reply. attnGitDo and the operations block: never under the
// lock.
//
// Ownership: shared by the runtime and the attention feature's frame handler (which
// holds it weakly); bind() ties it to the attention feature before any frame arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/termhost/agents/session_cwd.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/supervise/process_ctl.h"
#include "pkg/termhost/git/run.h"
#include "pkg/termhost/session/client.h"

namespace mossgate::termhost {

inline constexpr std::uint8_t kAttnOpGit = 0x78;
inline constexpr std::uint8_t kAttnMarkGit = 0xf8;
inline constexpr std::size_t kGitReqMax = 65536;
inline constexpr int kGitWindowMax = 20;
inline constexpr std::chrono::seconds kGitWindow{60};
inline constexpr std::size_t kGitListMax = 300;
inline constexpr std::size_t kGitChecksMax = 100;
inline constexpr std::chrono::seconds kGitShort{20};
inline constexpr std::chrono::seconds kGitLong{90};
// The host the gh sign-in check asks about when the push host is unknown or local.
inline constexpr std::string_view kGitDefaultHost = "github.com";
inline constexpr std::string_view kGitErrFrame = "attn git";

// A request (the JSON after the byte 0x78).
struct AttnGitReq {
  std::string req;
  std::uint32_t sid = 0;
  std::string op;
  std::vector<std::string> paths;
  std::string msg;
  bool signoff = false;
  bool hooks = false;
  std::string confirm;
  std::string title, body, base;
  bool draft = false;
};
// The request when body is at most 65,536 bytes of JSON with "v" 1; word is
// "bad_request" when a member has the wrong type. nullopt: not decodable (req holds
// "req" when it was read anyway).
struct AttnGitDecoded {
  std::optional<AttnGitReq> r;
  std::string word;
};
AttnGitDecoded decodeAttnGitReq(std::string_view body);

struct AttnGitFile {
  std::string path, old, x, y;
};
struct AttnGitAuth {
  bool ok = false;
  std::string host, text;
};
struct AttnGitPR {
  std::int64_t number = 0;
  std::string url, state, title;
  bool draft = false;
};
struct AttnGitCheck {
  std::string name, state, link;
};

// The reply; "v", "req", "op" and "ok" always, every other key only when not empty,
// false or zero.
struct AttnGitRes {
  std::string req, op, err, top, branch, upstream;
  std::int64_t ahead = 0, behind = 0;
  bool detached = false;
  std::vector<AttnGitFile> files;
  std::int64_t more = 0;
  std::vector<std::string> hooks;
  bool hooksAllowed = false, hooksRun = false, gh = false;
  std::optional<AttnGitAuth> auth;
  std::optional<AttnGitPR> pr;
  std::vector<AttnGitCheck> checks;
  std::string commit;
  bool isProtected = false;
  std::string pushHost;
  std::vector<std::string> pushHosts;
  bool pushRewritten = false;
  std::vector<std::string> unsafe;
  std::string out;

  std::string json() const;
};

// The operations.
bool attnGitOp(std::string_view op);
// The word for a malformed request, or empty. hooksOn: the "git_commit_hooks" switch.
std::string attnGitCheckReq(const AttnGitReq& r, bool hooksOn);
// Porcelain version 2 status (-z, --branch) into the result.
void attnGitParseStatus(std::string_view out, AttnGitRes& r);

// What one request is carried out with.
struct AttnGitWork {
  GitCommandRunner run;  // unset: attnGitRunOS
  bool fileRemote = false;
  bool hooks = false;  // the "git_commit_hooks" switch at intake
  // The gh program's path, empty when gh is missing; asked when needed.
  std::function<std::string()> ghPath;
  // The current "git_commit_hooks" switch (status after stage, unstage and push).
  std::function<bool()> hooksNow;
};
// Carries one request out in the repository around dir.
AttnGitRes attnGitDo(const std::string& dir, const AttnGitWork& w, const AttnGitReq& r);

// The reply in chunks under 0xf8 with the 8 request-id bytes; when too big, "out" goes,
// then "files" (counted in "more"), and last the reply becomes "too_big".
std::vector<base::Bytes> attnGitChunks(AttnGitRes res, base::ByteView reqID);

class AttnGitActions : public std::enable_shared_from_this<AttnGitActions> {
 public:
  struct Config {
    // The git features' configuration; absent: every request is "not_supported".
    std::optional<AttnGitConfig> Git;
    // Process control: the agents of sessions, and the work group the tasks count in.
    std::shared_ptr<AttnPC> Pc;
    AttnCwdSource Cwd;
    // Whether the host is Unix-like with a daemon that is not root; unset: the
    // effective user is not root.
    std::function<bool()> UnixNotRoot;
  };
  explicit AttnGitActions(Config cfg) : cfg_(std::move(cfg)) {}

  // Registers the handler of 0x78 and the capability ";attngit=1".
  static void install(const std::shared_ptr<AttnGitActions>& self, AttnCallouts& co);
  void bind(AttnFeature& f) { f_ = &f; }

  // The git actions are available and switched on.
  bool attnGitOn() const;
  // The frame handler (without the lock); the payload begins with 0x78.
  std::string handleAttnGit(Client& c, const FrameRef& f);
  // The window: true and counted when a request is admitted at now. Lock held.
  bool admitLocked(base::SysTime now);
  // The gh program's path, or empty.
  std::string ghPath() const;

 private:
  struct Target {
    std::int64_t pid = 0;
    AttnProcRef id;
    std::string reported;
  };
  void run(const std::shared_ptr<Client>& c, const AttnGitReq& r, const std::vector<std::uint8_t>& raw,
           const Target& t, bool hooks, std::atomic<bool>& ended);
  void finish(const std::shared_ptr<Client>& c, const AttnGitReq& r, const std::vector<std::uint8_t>& raw,
              AttnGitRes res, std::atomic<bool>& ended);

  Config cfg_;
  AttnFeature* f_ = nullptr;
  // Guarded by the manager's lock.
  base::SysTime win_{};
  int n_ = 0;
  std::set<std::uint64_t> busy_;
};

}  // namespace mossgate::termhost
