// Drives one session's attention state through arbitrary sequences of hook events,
// output, typing, ticks, answers, withdrawn requests and exit, each byte pair choosing an
// operation and its argument. Checks after every step: at most 8 queued requests; a
// queue only behind an open request that waits for a decision; such a request is
// "waiting" with an id; no channel still held by the state carries a value; after exit
// nothing is held and every request that was never answered or withdrawn has been
// released; an exited state never changes again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/sessions.h"

namespace th = mossgate::termhost;
using mossgate::fuzzsupport::check;
using namespace std::chrono_literals;

namespace {

struct World {
  th::testing::AttnFakeClock clock;
  std::shared_ptr<th::AttnFeature> f;
  std::shared_ptr<th::Manager> m;
  th::SessionPtr s;

  World() {
    th::AttnConfig cfg;
    cfg.Now = [this] { return clock.now(); };
    cfg.Tick = -1ms;
    f = std::make_shared<th::AttnFeature>(cfg);
    th::ManagerConfig mc;
    mc.Housekeeping = 1h;
    mc.Features = {f};
    m = th::Manager::NewManager(std::move(mc));
    std::lock_guard lk(m->mu());
    auto p = std::make_shared<th::testing::QuietProc>();
    auto r = m->spawnIn("fz", 0, 80, 24,
                        [p](const std::vector<std::string>&) -> th::SpawnResult { return p; });
    check(r.has_value());
    th::Actor a;
    a.Kind = std::string(th::kActorWallet);
    m->addSessionLocked(*r, a);
    s = *r;
  }
};

World& world() {
  static World* w = new World();  // lives for the process; its tasks never end
  return *w;
}

const char* const kEvents[] = {"Stop", "error", "active", "notify", "AfterTool", "AfterAgent",
                               "BeforeTool", "PreToolUse", "BeforeAgent", "PostToolUse",
                               "StopFailure", "Notification", "SessionStart",
                               "UserPromptSubmit", "PermissionRequest", "agent-turn-complete",
                               "SessionEnd", "PermissionRequest", "PermissionRequest"};
const char* const kAgents[] = {"claude", "codex", "gemini", "", "Aider ", "other-tool"};
const char* const kTypes[] = {"", "idle_prompt", "permission_prompt", "ToolPermission", "odd"};
const char* const kOutputs[] = {"working...\r\n", "Do you want to proceed?\r\n  1. Yes\r\n",
                                "\x1b[2K\x1b[1A", "Allow this command? (y/n) "};

struct Req {
  std::string id;
  th::AttnDecision ch;
  bool settled = false;  // answered or withdrawn by the test
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::vector<Req> reqs;
  {
    std::lock_guard lk(w.m->mu());
    th::keepSnap fresh;
    w.f->adoptedLocked(*w.m, *w.s, fresh);  // a fresh state for each input
  }
  th::HookEvent base;
  base.Session = "fz";
  {
    std::lock_guard lk(w.m->mu());
    base.Token = w.f->stateLocked(*w.s)->token;
  }
  bool exited = false;
  th::attnSess atExit;

  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 8;
    const std::uint8_t arg = data[i + 1];
    switch (op) {
      case 0: {
        th::HookEvent ev = base;
        ev.Event = kEvents[arg % std::size(kEvents)];
        ev.Agent = kAgents[(arg / 19) % std::size(kAgents)];
        ev.NType = kTypes[(arg / 7) % std::size(kTypes)];
        ev.Msg = std::string(arg, 'm');
        ev.Detail = std::string(arg * 40, 'd');
        auto r = w.f->attnHookEvent(*w.m, ev);
        if (r.decide) {
          check(r.reason.empty() && r.id.size() == 32);
          reqs.push_back({r.id, r.decide});
        }
        break;
      }
      case 1: {
        std::string out(kOutputs[arg % std::size(kOutputs)]);
        out.append(static_cast<std::size_t>(arg) * 8, 'x');
        std::lock_guard lk(w.m->mu());
        w.f->attnOutput(*w.m, *w.s, mossgate::base::asBytes(out));
        break;
      }
      case 2: {
        std::lock_guard lk(w.m->mu());
        w.f->attnInput(*w.m, *w.s);
        break;
      }
      case 3:
        w.clock.advance(std::chrono::seconds(arg));
        w.f->AttnTick(*w.m);
        break;
      case 4:
        if (!reqs.empty()) {
          Req& r = reqs[arg % reqs.size()];
          if (!r.settled) {
            th::HookEvent ev = base;
            (void)w.f->attnHookAbandon(*w.m, r.id, r.ch, ev);
            r.settled = true;
          }
        }
        break;
      case 5: {  // the owner answers the open request
        std::lock_guard lk(w.m->mu());
        th::attnSess* a = w.f->stateLocked(*w.s);
        if (a->decide) {
          for (Req& r : reqs)
            if (r.ch == a->decide) r.settled = true;
          check(a->decide->offer(arg % 2 ? "allow" : "deny"));
          a->decide.reset();
          a->clearAttn();
          a->state = "working";
          a->promote(w.clock.now());
        }
        break;
      }
      case 6: {
        std::lock_guard lk(w.m->mu());
        w.f->attnExited(*w.m, *w.s, arg % 2);
        break;
      }
      default:
        w.clock.advance(std::chrono::milliseconds(arg) * 500);
        break;
    }

    std::lock_guard lk(w.m->mu());
    const th::attnSess& a = *w.f->stateLocked(*w.s);
    check(a.queue.size() <= th::kAttnQueueMax);
    if (!a.queue.empty()) check(a.decide != nullptr);
    if (a.decide) {
      check(a.state == th::kAttnWaiting && !a.attn.empty());
      check(!a.decide->pending());
    }
    for (const th::attnReq& q : a.queue) check(q.decide && !q.decide->pending());
    if (a.exited) {
      check(!a.decide && a.queue.empty());
      check(a.state == th::kAttnExited || a.state == th::kAttnError);
      if (!exited) {
        exited = true;
        atExit = a;
        for (Req& r : reqs)
          if (!r.settled) check(r.ch->pending());  // released, never left hanging
      } else {
        check(a.state == atExit.state && a.attn == atExit.attn && a.tail == atExit.tail);
      }
    }
  }
  return 0;
}
