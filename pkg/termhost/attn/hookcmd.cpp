#include "pkg/termhost/attn/hookcmd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/hook.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/text.h"
#include "platform/subprocess.h"

namespace mossgate::termhost {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(std::string_view op, int err) {
  std::string s(op);
  s += ": ";
  s += std::strerror(err);
  return s;
}

}  // namespace

std::expected<base::OwnedFd, std::string> dialUnix(const std::string& path,
                                                   std::chrono::nanoseconds timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return std::unexpected("dial unix " + path + ": invalid path");
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errnoText("socket", errno));
  const auto us = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(errnoText("dial unix " + path, errno));
  tv = timeval{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool writeAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const ssize_t n =
        ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// "cwd:" keys and labels use the payload's directory, else the shell's.
std::string_view workDir(const hookPayload& p, std::string_view pwd) {
  return p.Cwd.empty() ? pwd : std::string_view(p.Cwd);
}

// The error class of a failed turn: 1 to 64 ASCII letters, digits, "-", "." or "_".
bool errTypeOK(std::string_view s) {
  if (s.empty() || s.size() > kHookErrTypeMax) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return base::isLetter(c) || base::isDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

// The shell command that a notification without a tool asks about: Gemini CLI's
// "ToolPermission" notification names it in "details" ({"type": "exec", "command": ..}).
// Empty for every other payload.
std::string notifyCommand(const hookPayload& p) {
  if (!p.ToolName.empty() || !p.ToolInput.empty() || p.Details.empty()) return {};
  auto d = base::parseJSON(p.Details);
  if (!d || !d->is_object()) return {};
  const std::string* type = base::stringMember(*d, "type");
  const std::string* command = base::stringMember(*d, "command");
  if (!type || *type != "exec" || !command) return {};
  return *command;
}

// The decision line for a daemon reply, or nothing.
std::string_view decisionLine(std::string_view reply) {
  auto j = base::parseJSON(reply);
  if (!j || !j->is_object()) return {};
  const std::string* d = base::stringMember(*j, "decision");
  if (!d) return {};
  if (*d == "allow") return kHookAllowLine;
  if (*d == "deny") return kHookDenyLine;
  return {};
}

}  // namespace

std::string strconvQuote(std::string_view s) {
  return base::marshalJSON(base::Json(std::string(s)));
}

std::string hookSessionKey(const hookPayload& p, std::string_view pwd, int ppid) {
  std::string key;
  if (!p.SessionID.empty()) {
    key = "sid:" + p.SessionID;
  } else if (!p.ThreadID.empty()) {
    key = "sid:" + p.ThreadID;
  } else {
    key = "cwd:";
    key += workDir(p, pwd);
    key += '\0';
    key += std::to_string(ppid);
  }
  return std::string(cutAtChar(key, kHookKeyMax));
}

std::string hookLabel(bool insideTmux, const std::function<std::string()>& tmux,
                      std::string_view cwd) {
  if (insideTmux && tmux) {
    std::string name = tmux();
    std::string_view t = base::trimSpace(name);
    if (!t.empty()) return std::string(cutAtChar(t, kHookLabelMax));
  }
  if (cwd.empty()) return "";
  // The last element of the cleaned path, as a path's base name: "/" for the root.
  std::string clean = base::cleanPath(cwd);
  std::string_view base = clean;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base != "/") {
    auto slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  }
  return std::string(cutAtChar(base, kHookLabelMax));
}

std::string tmuxWindow(std::string_view pane) {
  platform::RunRequest req;
  req.argv = {"tmux", "display-message", "-p"};
  if (!pane.empty()) {
    req.argv.emplace_back("-t");
    req.argv.emplace_back(pane);
  }
  req.argv.emplace_back("#W");
  req.combined = false;  // standard error is dropped
  req.limit = kHookTmuxWait;
  platform::RunResult res = platform::Run(req);
  if (!res.err.empty() || res.out.size() > kHookTmuxMax) return "";
  return res.out;
}

std::expected<std::string, std::string> hookAwait(AttnLineReader& r,
                                                  std::chrono::nanoseconds wait,
                                                  TTYProbe* probe, const TTYSample& first,
                                                  std::chrono::nanoseconds poll,
                                                  const std::function<bool()>& alive) {
  if (poll <= std::chrono::nanoseconds::zero()) poll = kHookPollDefault;
  const int fd = r.fd();

  // The reader hands over one line or the error. It is always joined before returning:
  // a reader still waiting then is woken by shutting the connection down.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<std::string, std::string> result = std::unexpected(std::string());
  std::thread reader([&] {
    auto line = readLine(r, kHookReplyMax);
    std::lock_guard lk(mu);
    result = std::move(line);
    done = true;
    cv.notify_all();
  });
  auto finish = [&](std::unique_lock<std::mutex>& lk) {
    if (!done) ::shutdown(fd, SHUT_RDWR);
    lk.unlock();
    reader.join();
  };

  const bool ticking = probe != nullptr || static_cast<bool>(alive);
  const auto timerEnd = Clock::now() + wait;
  auto nextTick = Clock::now() + poll;
  std::string_view reason;
  std::unique_lock lk(mu);
  for (;;) {
    const auto until = ticking ? std::min(timerEnd, nextTick) : timerEnd;
    cv.wait_until(lk, until, [&] { return done; });
    if (done) {
      auto res = std::move(result);
      finish(lk);
      return res;
    }
    const auto now = Clock::now();
    if (now >= timerEnd) {
      reason = kHookNoDecision;
      break;
    }
    if (!ticking || now < nextTick) continue;
    nextTick = now + poll;
    lk.unlock();
    bool typed = false;
    if (probe) {
      TTYSample s = probe->Sample();
      typed = s.ok && (s.atime > first.atime || s.pending > first.pending);
    }
    const bool gone = !typed && alive && !alive();
    lk.lock();
    if (typed) reason = kHookTTYInput;
    else if (gone) reason = kHookAgentGone;
    if (!reason.empty()) break;
  }

  // Giving up: tell the daemon, and take its last reply, which may carry a decision made
  // in the same instant.
  lk.unlock();
  const bool told = writeAllUntil(fd, "abandon\n", Clock::now() + kHookAbandonWrite);
  lk.lock();
  if (told) {
    cv.wait_for(lk, kHookAbandonReply, [&] { return done; });
    if (done && result) {
      auto res = std::move(result);
      finish(lk);
      return res;
    }
  }
  finish(lk);
  return std::unexpected(std::string(reason));
}

int RunHook(const std::function<void(std::string_view)>& out, HookOptions opts) {
  if (!opts.Env) return 0;
  const auto& env = opts.Env;

  // Managed session or external agent.
  std::string sock = env("MOSSGATE_ATTN_SOCK");
  std::string token = env("MOSSGATE_ATTN_TOKEN");
  std::string session = env("MOSSGATE_TERM_SESSION");
  const bool ext = sock.empty() || token.empty() || session.empty();
  if (ext) {
    token = ReadAttnHookToken(opts.Dir);
    if (token.empty()) return 0;  // attention off, an unsafe directory, or no token
    sock = base::joinPath(opts.Dir, "attn.sock");
    session.clear();
  }

  // The payload, and what a broken one still tells.
  const std::string raw = readHookPayload(opts.Args, opts.Stdin);
  hookPayload p;
  if (!raw.empty()) {
    if (auto decoded = decodeHookPayload(raw)) {
      p = std::move(*decoded);
    } else {
      p = hookPayloadPrefix(raw);
      if (opts.Event.empty() && p.HookEventName != "PostToolUse" &&
          p.HookEventName != "AfterTool")
        return 0;
    }
  }

  HookEvent ev;
  ev.Session = session;
  ev.Token = token;
  ev.Agent = attnAgent(opts.Agent);
  for (const std::string* name : {&opts.Event, &p.HookEventName, &p.Type}) {
    if (!name->empty()) {
      ev.Event = *name;
      break;
    }
  }
  if (ev.Event.empty()) ev.Event = "notify";
  ev.NType = p.NotificationType;
  ev.Tool = p.ToolName;
  std::string detail = hookDetail(p.ToolName, p.ToolInput);
  if (const std::string cmd = notifyCommand(p); !cmd.empty())
    detail = hookDetail("run_shell_command", base::marshalJSON(base::Json{{"command", cmd}}));
  ev.DetailLen = static_cast<std::int64_t>(detail.size());
  const auto newlines = std::count(detail.begin(), detail.end(), '\n');
  ev.DetailLines = detail.empty() ? 0 : static_cast<std::int64_t>(newlines) + 1;
  std::string msg = p.Message;
  if (msg.empty() && ev.Event == "agent-turn-complete") msg = p.LastAssistantDash;
  if (msg.empty() && ev.Event == "StopFailure") msg = p.LastAssistantMessage;
  if (ev.Event == "StopFailure" && errTypeOK(p.Error)) ev.ErrType = p.Error;
  if (opts.Browser && (ev.Event == "PostToolUse" || ev.Event == "AfterTool"))
    ev.Browser = opts.Browser(p.ToolName, p.ToolInput, p.ToolResponse);
  ev.Detail = std::string(cutAtChar(detail, kHookDetailMax));
  ev.MsgLen = static_cast<std::int64_t>(msg.size());
  ev.Msg = std::string(cutAtChar(msg, kHookMsgMax));

  const auto effect = hookEventState(ev.Agent, ev.Event, ev.NType);
  if (!effect) return 0;  // an event the daemon does not know: nothing to send
  const bool waits = effect->blocks;

  if (ev.Event == "UserPromptSubmit" || ev.Event == "BeforeAgent" || ev.Event == "SessionStart")
    ev.AgentPid = opts.AgentPid ? opts.AgentPid() : findHookAgent(::getpid(), false).agent;

  // The agent's process and terminal, found once when a default needs them.
  if ((waits && !opts.Alive) || (ext && !opts.TTY)) {
    const bool wantProbe = ext && !opts.TTY;
    HookAgent found = findHookAgent(::getpid(), wantProbe);
    if (!opts.Alive) opts.Alive = hookAgentAlive(found.agent);
    if (found.probe) {
      auto shared = std::make_shared<std::unique_ptr<TTYProbe>>(std::move(found.probe));
      opts.TTY = [shared] { return std::move(*shared); };
    } else if (wantProbe) {
      opts.TTY = [] { return std::unique_ptr<TTYProbe>(); };
    }
  }

  // An external session's identity and, for a wait, its terminal's idleness.
  std::unique_ptr<TTYProbe> probe;
  TTYSample first;
  if (ext) {
    const std::string pwd = env("PWD");
    ev.Ext = true;
    ev.Key = hookSessionKey(p, pwd, opts.Ppid ? opts.Ppid() : static_cast<int>(::getppid()));
    std::function<std::string()> tmux = opts.Tmux;
    if (!tmux) tmux = [&env] { return tmuxWindow(env("TMUX_PANE")); };
    ev.Label = hookLabel(!env("TMUX").empty(), tmux, workDir(p, pwd));
    ev.Cwd = std::string(cutAtChar(workDir(p, pwd), kHookCwdMax));
    if (waits && opts.TTY) probe = opts.TTY();
    if (probe) {
      first = probe->Sample();
      if (first.ok) {
        const base::SysTime now =
            opts.Now ? opts.Now() : base::SysTime(std::chrono::system_clock::now());
        const auto idle = std::chrono::floor<std::chrono::seconds>(now - first.atime).count();
        ev.TTYIdleS = first.pending > 0 ? 0 : std::max<std::int64_t>(0, idle);
      } else {
        probe->Close();
        probe.reset();
      }
    }
  }
  struct probeCloser {
    std::unique_ptr<TTYProbe>& p;
    ~probeCloser() {
      if (p) p->Close();
    }
  } closeProbe{probe};

  // Send, then read the daemon's reply or wait for the decision.
  auto conn = (opts.Dial ? opts.Dial : HookDialFn(dialUnix))(sock, kHookDialWait);
  if (!conn || !conn->valid()) return 0;
  std::string line = encodeHookEvent(ev);
  line += '\n';
  if (!writeAllUntil(conn->get(), line, Clock::now() + kHookSendWait)) return 0;

  AttnLineReader reader(conn->get());
  if (!waits) {
    reader.setDeadline(Clock::now() + kHookReplyWait);
    (void)readLine(reader, kHookReplyMax);
    return 0;
  }
  std::chrono::nanoseconds wait = opts.Wait;
  if (wait <= std::chrono::nanoseconds::zero()) wait = kHookWaitDefault;
  if (ext) wait = std::min<std::chrono::nanoseconds>(wait, kHookWaitExtMax);
  reader.setDeadline(Clock::now() + wait + kHookWaitSlack);
  auto reply = hookAwait(reader, wait, probe.get(), first, opts.Poll, opts.Alive);
  if (!reply) return 0;
  if (auto d = decisionLine(*reply); !d.empty() && out) out(d);
  return 0;
}

}  // namespace mossgate::termhost
