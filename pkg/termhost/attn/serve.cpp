#include "pkg/termhost/attn/serve.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

using Clock = std::chrono::steady_clock;

// One connection shared by its serving task and the reader task of a held hook: the
// descriptor closes when both are done with it.
struct AttnConn {
  explicit AttnConn(base::OwnedFd f) : fd(std::move(f)), rd(fd.get()) {}
  base::OwnedFd fd;
  AttnLineReader rd;
};

base::Json refusal(std::string_view reason) {
  base::Json j = base::Json::object();
  j["err"] = std::string(reason);
  j["ok"] = false;
  return j;
}

base::Json decisionReply(const std::string& decision) {
  base::Json j = base::Json::object();
  j["decision"] = decision;
  return j;
}

// The feature a first line names with its "t", or empty.
std::string routeOf(std::string_view line) {
  auto j = base::parseJSON(line);
  if (!j || !j->is_object()) return {};
  const std::string* t = base::stringMember(*j, "t");
  return t ? *t : std::string();
}

// Holds a hook whose request waits for the owner's decision.
void holdHook(Manager& m, AttnFeature& f, const std::shared_ptr<AttnConn>& c, const HookEvent& ev,
              const AttnHookResult& res) {
  const AttnDecision ch = res.decide;
  // The reader of the hook's later lines: "abandon" gives up, the end of its reading
  // (close, break, an over-long line) ends the hold.
  const bool reading = m.go(
      "attn_hook",
      [c, ch] {
        c->rd.setDeadline(std::nullopt);
        for (;;) {
          auto line = readLine(c->rd, kAttnHoldLineMax);
          if (!line) break;
          if (base::trimSpace(*line) == "abandon") ch->giveUp();
        }
        ch->end();
      },
      [ch] { ch->end(); });
  if (!reading) ch->end();

  const AttnDuration hold = ev.Ext ? f.config().ExtHookWait : f.config().HookWait;
  const auto deadline = Clock::now() + hold;
  switch (ch->wait(deadline)) {
    case AttnDecisionChan::Woke::Decision:
      writeJSONLine(c->fd.get(), decisionReply(ch->tryTake().value_or(std::string())));
      break;
    case AttnDecisionChan::Woke::GiveUp: {
      std::string d = f.attnHookAbandon(m, res.id, ch, ev);
      base::Json j = base::Json::object();
      j["abandoned"] = d.empty();
      j["decision"] = d;
      writeJSONLine(c->fd.get(), j);
      break;
    }
    case AttnDecisionChan::Woke::End:
      (void)f.attnHookAbandon(m, res.id, ch, ev);
      ::shutdown(c->fd.get(), SHUT_RDWR);
      return;
    case AttnDecisionChan::Woke::Timeout:
      writeJSONLine(c->fd.get(), decisionReply(f.attnHookAbandon(m, res.id, ch, ev)));
      break;
  }
  // Linger: the hook reads its reply and closes its side, or 1 s passes.
  ch->waitEnd(Clock::now() + kAttnLinger);
  ::shutdown(c->fd.get(), SHUT_RDWR);  // ends the reader task if it still reads
}

}  // namespace

void serveHook(Manager& m, AttnFeature& f, base::OwnedFd conn) {
  auto c = std::make_shared<AttnConn>(std::move(conn));
  c->rd.setDeadline(Clock::now() + kAttnFirstLineWait);
  auto line = readLine(c->rd, kAttnFirstLineMax);
  if (!line) return;

  const std::string route = routeOf(*line);
  if (route == "takeover" || route == "agentrun") {
    const auto& handler =
        route == "takeover" ? f.callouts().serveTakeover : f.callouts().serveAgentRun;
    if (handler) handler(m, c->fd.get(), c->rd, *line);
    return;
  }

  auto ev = decodeHookEvent(*line);
  if (!ev || ev->V != 1) {
    writeJSONLine(c->fd.get(), refusal("bad_request"));
    return;
  }
  ev->PeerPid = attnPeerPid(c->fd.get());

  AttnHookResult res = f.attnHookEvent(m, *ev);
  if (!res.reason.empty()) {
    m.audit(AuditLine("attn_hook_refused").word("reason", res.reason).str());
    writeJSONLine(c->fd.get(), refusal(res.reason));
    return;
  }
  if (!res.decide) {
    base::Json j = base::Json::object();
    j["ok"] = true;
    writeJSONLine(c->fd.get(), j);
    return;
  }
  holdHook(m, f, c, *ev, res);
}

void ServeAttn(const std::shared_ptr<Manager>& m, const std::shared_ptr<AttnFeature>& f,
               int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_shared<base::OwnedFd>(fd);
    if (!attnPeerAllowed(fd)) {
      m->audit(AuditLine("attn_peer_refused").str());
      continue;  // conn closes here
    }
    m->go("attn_hook", [m = m.get(), f, conn] { serveHook(*m, *f, std::move(*conn)); }, nullptr);
  }
}

}  // namespace mossgate::termhost
