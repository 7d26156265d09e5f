// A code-mode authorizer for tests: it accepts the confirmation tag of 64 bytes 0x42
// and refuses any other with "code_term_proof", answers BeginTerm with a scripted
// refusal when one is set, and counts what happened. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/termhost/access/code_term.h"

namespace mossgate::termhost::codetest {

class FakeCodeGate final : public CodeGate {
 public:
  static base::Bytes goodTag() { return base::Bytes(64, 0x42); }

  CodeBegin BeginTerm(base::ByteView clientMsg, base::ByteView ci, base::ByteView th,
                      std::string_view wallet) override {
    CodeBegin b;
    {
      std::lock_guard lk(mu_);
      lastMsg.assign(clientMsg.begin(), clientMsg.end());
      lastCI.assign(ci.begin(), ci.end());
      lastTH.assign(th.begin(), th.end());
      lastWallet = std::string(wallet);
      if (!beginRefusal.empty()) {
        b.reason = beginRefusal;
        return b;
      }
    }
    ++begun;
    b.msg = base::Bytes(32, 0x11);
    b.tag = base::Bytes(64, 0x22);
    auto slot = std::make_shared<std::atomic<bool>>(false);
    auto release = [this, slot] {
      if (!slot->exchange(true)) ++released;
    };
    b.finish = [this, release](const base::ContextPtr&, base::ByteView tag, std::string_view who) {
      release();
      {
        std::lock_guard lk(mu_);
        lastWho = std::string(who);
      }
      CodeFinish f;
      if (base::Bytes(tag.begin(), tag.end()) != goodTag()) {
        f.reason = "code_term_proof";
        return f;
      }
      {
        std::lock_guard lk(mu_);
        f.reason = finishRefusal;
      }
      f.gen = gen.load();
      return f;
    };
    b.abort = [this, release] {
      ++aborts;
      release();
    };
    return b;
  }
  bool TermAllowed() override { return allowed.load(); }
  std::uint64_t TermGen() override { return gen.load(); }
  void TermSessionStarted() override { ++started; }

  std::atomic<bool> allowed{true};
  std::atomic<std::uint64_t> gen{7};
  std::atomic<int> begun{0}, released{0}, aborts{0}, started{0};

  std::mutex mu_;
  std::string beginRefusal, finishRefusal;  // scripted refusals (guarded by mu_)
  base::Bytes lastMsg, lastCI, lastTH;
  std::string lastWallet, lastWho;
};

}  // namespace mossgate::termhost::codetest
