// The inbox push: time from a hook event reaching the attention feature to the 0x81
// frame at a subscribed fake phone (the test controller as a client of the manager),
// with 8 sessions in the inbox, reported as p50 and p99. The peer is the same hook event
// with no phone subscribed: what the push itself (building, encoding and sending the
// document) adds.
//
// Expectations: tens of microseconds; the push a small multiple of the bare event.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/controller.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using namespace std::chrono_literals;

struct Host {
  testing::AttnFakeClock clock;
  std::shared_ptr<AttnFeature> f;
  std::shared_ptr<Manager> m;
  std::vector<SessionPtr> sessions;

  Host() {
    AttnConfig cfg;
    cfg.Now = [this] { return clock.now(); };
    cfg.Tick = -1ms;
    f = std::make_shared<AttnFeature>(cfg);
    ManagerConfig mc;
    mc.Housekeeping = 1h;
    mc.Features = {f};
    m = Manager::NewManager(std::move(mc));
    std::lock_guard lk(m->mu());
    for (int i = 0; i < 8; ++i) {
      auto p = std::make_shared<testing::QuietProc>();
      auto s = m->spawnIn("s" + std::to_string(i), 0, 80, 24,
                          [p](const std::vector<std::string>&) -> SpawnResult { return p; });
      Actor a;
      a.Kind = std::string(kActorWallet);
      m->addSessionLocked(*s, a);
      sessions.push_back(*s);
    }
  }
  ~Host() {
    m->Stop();
    m->WaitTasks(20s);
  }

  // Alternates the first session between a question and work, so that every event
  // changes the inbox.
  HookEvent event(int i) {
    HookEvent e;
    const SessionPtr& s = sessions[0];
    e.Session = s->name;
    {
      std::lock_guard lk(m->mu());
      e.Token = f->stateLocked(*s)->token;
    }
    e.Agent = "claude";
    e.Event = i % 2 ? "PreToolUse" : "Notification";
    e.Msg = "Which file should I edit next?";
    return e;
  }
};

bool isInbox(const Frame& f) {
  return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkInbox;
}

void BM_AttnHookToInbox(benchmark::State& state) {
  Host h;
  testsupport::Controller ctl;
  Actor owner;
  owner.Kind = std::string(kActorWallet);
  auto c = Client::NewClientAs(h.m, "phone", ctl.sendFn(), owner);
  if (!c) {
    state.SkipWithError("no client");
    return;
  }
  ClientPtr cl = *c;
  ctl.bind([cl](const Frame& f) -> std::string {
    auto r = cl->HandleFrame(f);
    return r ? std::string() : r.error();
  });
  const base::Bytes sub{0x01};
  ctl.send(kFrameAttn, 0, 0, sub);
  ctl.waitFrame(isInbox, 10s);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    HookEvent e = h.event(i++);
    h.clock.advance(61s);  // a fresh rate window for every event
    const auto t0 = std::chrono::steady_clock::now();
    h.f->attnHookEvent(*h.m, e);
    auto got = ctl.waitFrame(isInbox, 10s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!got) {
      state.SkipWithError("no inbox frame");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["p50_us"] = benchsupport::pct(us, 0.5);
  state.counters["p99_us"] = benchsupport::pct(us, 0.99);
  cl->Close();
}
BENCHMARK(BM_AttnHookToInbox)->Iterations(2000)->UseRealTime();

// The peer: the same events with no phone subscribed.
void BM_AttnHookNoPhone(benchmark::State& state) {
  Host h;
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    HookEvent e = h.event(i++);
    h.clock.advance(61s);
    const auto t0 = std::chrono::steady_clock::now();
    h.f->attnHookEvent(*h.m, e);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["p50_us"] = benchsupport::pct(us, 0.5);
  state.counters["p99_us"] = benchsupport::pct(us, 0.99);
}
BENCHMARK(BM_AttnHookNoPhone)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
