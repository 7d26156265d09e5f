// The fake phone of the attention tests: the test controller joined to a manager as a
// client, so that what the controller sends is handled as the phone's frames and what
// the client sends reaches the controller.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/controller.h"

namespace mossgate::termhost::testing {

// An owner's actor: the holder of this wallet.
inline Actor walletActor(std::string_view wallet) {
  Actor a;
  a.Kind = std::string(kActorWallet);
  a.Wallet = std::string(wallet);
  return a;
}

// What a frame that the client refuses does beyond its error word going back to the
// controller: nothing (keep), or it ends the connection with that protocol error, as the
// relay does (end).
enum class OnRefused { keep, end };

// Joins ctl to m as a client of actor a named label; the client, or why it was not
// admitted.
inline std::expected<ClientPtr, std::string> joinPhone(const std::shared_ptr<Manager>& m,
                                                       testsupport::Controller& ctl,
                                                       const std::string& label, const Actor& a,
                                                       OnRefused refused) {
  auto c = Client::NewClientAs(m, label, ctl.sendFn(), a);
  if (!c) return std::unexpected(c.error());
  ClientPtr cl = *c;
  ctl.bind([cl, refused](const Frame& f) -> std::string {
    auto r = cl->HandleFrame(f);
    if (r) return {};
    if (refused == OnRefused::end) cl->ProtocolError(r.error());
    return r.error();
  });
  return cl;
}

// Subscribes the controller's phone to the inbox.
inline void subscribePhone(testsupport::Controller& ctl) {
  const base::Bytes sub{kAttnOpSub};
  ctl.send(kFrameAttn, 0, 0, sub);
}

// A phone that owns its controller and its client; the client is closed with it.
struct PhoneLink {
  testsupport::Controller ctl;
  ClientPtr c;
  PhoneLink() = default;
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;
  ~PhoneLink() {
    if (c) c->Close();
  }
};

// A new phone P (anything with the members ctl and c, such as a PhoneLink) joined as
// joinPhone does; null, with a test failure, when it was not admitted.
template <class P>
std::unique_ptr<P> newPhone(const std::shared_ptr<Manager>& m, const std::string& label,
                            const Actor& a, OnRefused refused) {
  auto p = std::make_unique<P>();
  auto c = joinPhone(m, p->ctl, label, a, refused);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  if (!c) return nullptr;
  p->c = *c;
  return p;
}

}  // namespace mossgate::termhost::testing
