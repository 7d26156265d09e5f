// Feeds arbitrary attention frames (type 12) to the attention feature of a running
// manager, from an owner client, with a permission request open on a session: the
// dispatcher and the answer decoder never crash, a refused answer changes nothing, and
// the pure records (answer, reply text, request id, chunks) hold their rules.
//
// Input: byte 0 picks the session field (0 most of the time), the rest is the payload;
// an input that starts with 0x04 and a JSON body may name the open request's id, which
// the fuzzer puts in place of "@ID@".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/client.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

namespace {

struct World {
  testing::AttnFakeClock clock;
  std::shared_ptr<AttnFeature> f;
  std::shared_ptr<Manager> m;
  SessionPtr s;
  ClientPtr c;

  World() {
    AttnConfig cfg;
    cfg.Now = [this] { return clock.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    f = std::make_shared<AttnFeature>(cfg);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Features = {f};
    m = Manager::NewManager(std::move(mc));
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    {
      std::lock_guard lk(m->mu());
      auto p = std::make_shared<testing::QuietProc>();
      s = *m->spawnIn("main", 0, 80, 24,
                      [p](const std::vector<std::string>&) -> SpawnResult { return p; });
      m->addSessionLocked(s, owner);
    }
    c = *Client::NewClientAs(
        m, "fuzz", [](base::ByteView) -> std::expected<void, std::string> { return {}; },
        owner);
  }

  // The open request's id, raising one when none waits.
  std::string openRequest() {
    {
      std::lock_guard lk(m->mu());
      const attnSess* a = f->stateLocked(*s);
      if (a && a->decide) return a->attn;
    }
    HookEvent e;
    e.Session = s->name;
    {
      std::lock_guard lk(m->mu());
      e.Token = f->stateLocked(*s)->token;
    }
    e.Agent = "claude";
    e.Event = "PermissionRequest";
    e.Tool = "Bash";
    e.Detail = "ls";
    clock.advance(std::chrono::seconds(61));
    return f->attnHookEvent(*m, e).id;
  }
};

World& world() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint32_t session = data[0] < 0xF0 ? 0 : data[0] & 0x0F;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string id = w.openRequest();
  for (std::size_t at; (at = payload.find("@ID@")) != std::string::npos;)
    payload.replace(at, 4, id);
  const std::string sidText = "@SID@";
  for (std::size_t at; (at = payload.find(sidText)) != std::string::npos;)
    payload.replace(at, sidText.size(), std::to_string(w.s->id));
  w.clock.advance(std::chrono::milliseconds(700));

  // Answers: a refusal leaves the request open.
  if (!payload.empty() && static_cast<std::uint8_t>(payload[0]) == kAttnOpAnswer) {
    const std::string_view body = std::string_view(payload).substr(1);
    const AttnAnswerDecode d = decodeAttnAnswer(body);
    check(!d.ok || body.size() <= kAttnAnswerMax);
    AttnFeature::AnswerOut out;
    std::string before;
    {
      std::lock_guard lk(w.m->mu());
      before = w.f->stateLocked(*w.s)->attn;
      out = w.f->attnAnswerLocked(*w.c, body);
      if (!out.res.ok) check(w.f->stateLocked(*w.s)->attn == before);
      check(out.res.ok == out.res.err.empty());
      check(base::parseJSON(out.res.json()).has_value());
    }
  } else {
    const base::Bytes p(payload.begin(), payload.end());
    check(w.f->serveFrame(*w.c, FrameRef{kFrameAttn, 0, session, 1, p}).empty());
  }

  // The pure records.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (validReply(text)) {
    check(text.size() <= kAttnReplyMax);
    check(text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos);
  }
  if (auto raw = attnReqRaw(text)) check(raw->size() == 8 && text.size() == 16);
  const std::uint8_t hdr[8] = {};
  if (auto chunks = attnChunks(0x9a, hdr, base::ByteView(data, size))) {
    std::size_t total = 0;
    for (const auto& piece : *chunks) {
      check(piece.size() <= kAttnMaxPayload);
      total += piece.size() - 13;
    }
    check(total == size);
  }
  return 0;
}
