// Tests only: the fixture of the external sessions' tests, a manager with the attention
// feature and its external table on a fake clock, owner clients whose inbox view the
// test sets, and a report key of kWallet. Features above the core (stall supervision)
// add themselves through extras() and bindExtras().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kExtTok = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kExtWallet = "0x1111111111111111111111111111111111111111";

// A manager with the attention feature and its external table on a fake clock, owner
// clients whose inbox view the test sets (the inbox's part), a report key of kExtWallet.
class ExtTest : public ::testing::Test {
 protected:
  ~ExtTest() override { stop(); }

  // Features above the core that a test installs beside the external table, and their
  // binding to the feature once it exists.
  virtual void extras(AttnCallouts&) {}
  virtual void bindExtras() {}

  void start(int maxSessions = 8, const std::function<void(AttnConfig&)>& tune = nullptr,
             std::string sock = {}) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };

}  // namespace mossgate::termhost::testing
