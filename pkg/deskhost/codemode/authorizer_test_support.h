// Test support of the code-mode authorizer: a Ky service that signs code allows with an
// Ed25519 test key (OpenSSL) or refuses as scripted, a scripted prompt, a fake clock, a
// sleep that records its delays without waiting, and a fixture that builds an
// authorizer over a temporary state directory with a real "code.json".
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/deskhost/auth/token.h"
#include "pkg/deskhost/codemode/authorizer.h"
#include "pkg/deskhost/codemode/files.h"
#include "pkg/termticket/desk.h"
#include "test/support/tempdir.h"

namespace mossgate::deskhost::codemode::testing {

using namespace std::chrono_literals;

inline const std::string kDevice = "48213379";
inline const std::string kIP = "192.0.2.10";
inline const std::string kController = "ctl-1";

// An Ed25519 key pair made for one test.
class AllowKey {
 public:
  AllowKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::size_t n = 32;
    pub_.resize(32);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &n) != 1 || n != 32) pub_.clear();
  }
  const base::Bytes& pub() const { return pub_; }
  // Base64 of the signature over text.
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    base::Bytes sig(64);
    std::size_t n = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
            1)
      return {};
    return base::encodeBase64(sig, base::Base64::Std);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  base::Bytes pub_;
};

// The Ky service: signs an allow for each call's nonce issued at the clock's now plus
// IssuedOffset, unless Script answers the call instead. Logs every call.
class FakeKy final : public auth::Caller {
 public:
  using Script = std::function<std::expected<auth::DeskReply, std::string>(const base::Json& params)>;

  FakeKy(const AllowKey& key, std::function<base::SysTime()> now) : key_(key), now_(std::move(now)) {}

  std::expected<auth::DeskReply, std::string> DeskCall(const base::ContextPtr&, std::string_view method,
                                                       const base::Json& params) override {
    Script script;
    std::int64_t offset = 0;
    {
      std::lock_guard lock(mu_);
      methods_.emplace_back(method);
      params_.push_back(params);
      script = reply;
      offset = IssuedOffset;
    }
    if (script) return script(params);
    const std::int64_t issued =
        std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count() + offset;
    const std::string sig =
        key_.sign(termticket::deskCodeAllowMessage(kDevice, params.value("nonce", ""), issued));
    return auth::DeskReply{0, base::Json{{"allow", true}, {"sig", sig}, {"issued", issued}}};
  }

  std::size_t calls() {
    std::lock_guard lock(mu_);
    return params_.size();
  }
  base::Json lastParams() {
    std::lock_guard lock(mu_);
    return params_.empty() ? base::Json() : params_.back();
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

  // Set before the calls.
  Script reply;
  std::int64_t IssuedOffset = 0;

 private:
  const AllowKey& key_;
  std::function<base::SysTime()> now_;
  std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<base::Json> params_;
};

// The person at the computer: answers Answer (or the error Error), after running During.
class FakeAsker final : public auth::Asker {
 public:
  std::expected<bool, std::string> AskConnect(const base::ContextPtr& ctx, std::uint32_t os, std::string_view ip,
                                              std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      ++asked;
      lastOS = os;
      lastIP = std::string(ip);
      lastTimeout = timeout;
      if (auto d = ctx->deadline()) lastCtxLeft = *d - std::chrono::steady_clock::now();
    }
    if (During) During();
    if (!Error.empty()) return std::unexpected(Error);
    return Answer;
  }

  std::mutex mu_;
  bool Answer = true;
  std::string Error;
  std::function<void()> During;
  int asked = 0;
  std::uint32_t lastOS = 0;
  std::string lastIP;
  std::chrono::nanoseconds lastTimeout{};
  std::chrono::nanoseconds lastCtxLeft{};
};

// Members are public so that case tables can reach them.
class CodeModeTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(allowKey_.pub().size(), 32u);
    {
      std::lock_guard lock(mu_);
      switchErr_.clear();
      pinErr_.clear();
      paired_.clear();
      slept_.clear();
      events_.clear();
      refused_.clear();
    }
    ownerActive_ = false;
    dir_ = (tmp_ / "state").string();
    auto r = Rotate(dir_);
    ASSERT_TRUE(r) << r.error();
    code_ = r->Code;
    sw_ = Switch{kDevice, true, false, false};
    pin_ = ownerpin::Pin{kDevice, ""};
    ky_ = std::make_shared<FakeKy>(allowKey_, [this] { return now(); });
    asker_ = std::make_shared<FakeAsker>();
    a_ = make();
  }

  // A fresh authorizer over the same directory and hooks.
  std::shared_ptr<Authorizer> make() {
    auto a = std::make_shared<Authorizer>();
    a->DeviceID = kDevice;
    a->Dir = dir_;
    a->SwitchRead = [this]() -> Authorizer::SwitchResult {
      std::lock_guard lock(mu_);
      if (!switchErr_.empty()) return std::unexpected(switchErr_);
      return sw_;
    };
    a->Pin = [this]() -> ownerpin::ReadResult {
      std::lock_guard lock(mu_);
      if (!pinErr_.empty()) return std::unexpected(pinErr_);
      return pin_;
    };
    a->PairedWallet = [this] {
      std::lock_guard lock(mu_);
      return paired_;
    };
    a->Ky = ky_;
    a->AllowKey = allowKey_.pub();
    a->Asker = asker_;
    a->Now = [this] { return now(); };
    a->Sleep = [this](const base::ContextPtr&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      slept_.push_back(d);
    };
    a->OnRefuse = [this](std::string_view why) {
      std::lock_guard lock(mu_);
      refused_.emplace_back(why);
    };
    a->OnEvent = [this](std::string_view ev, std::uint32_t os, std::string_view ip) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(ev) + " " + std::to_string(os) + " " + std::string(ip));
    };
    a->OwnerActive = [this] { return ownerActive_.load(); };
    return a;
  }

  base::SysTime now() const { return base::SysTime(std::chrono::nanoseconds(nowNs_.load())); }
  void advance(std::chrono::nanoseconds d) { nowNs_ += d.count(); }

  // A request for a bare code token from controller uid at ip.
  static auth::Request request(const std::string& code, const std::string& uid = kController,
                               const std::string& ip = kIP, std::uint64_t session = 1) {
    auth::Request req;
    req.Claims.Form = std::string(auth::kFormCode);
    req.Claims.Code = code;
    req.Claims.Bare = true;
    req.ClientOS = 2;
    req.ControllerID = uid;
    req.DeviceID = kDevice;
    req.ControllerIP = ip;
    req.SessionID = session;
    return req;
  }

  auth::Decision authorize(const auth::Request& req, const base::ContextPtr& ctx = base::Context::background()) {
    return a_->Authorize(ctx, req);
  }
  std::string reasonOf(const auth::Request& req) { return authorize(req).Reason; }

  std::vector<std::chrono::nanoseconds> slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  void clearSlept() {
    std::lock_guard lock(mu_);
    slept_.clear();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  // A wrong code of the code shape, distinct for each i.
  static std::string wrongCode(int i) { return "Wrong" + std::to_string(100000 + i); }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string code_;
  AllowKey allowKey_;
  std::mutex mu_;
  Switch sw_;
  std::string switchErr_;
  ownerpin::Pin pin_;
  std::string pinErr_;
  std::string paired_;
  std::atomic<std::int64_t> nowNs_{std::int64_t(1700000000) * 1000000000};
  std::atomic<bool> ownerActive_{false};
  std::shared_ptr<FakeKy> ky_;
  std::shared_ptr<FakeAsker> asker_;
  std::shared_ptr<Authorizer> a_;
  std::vector<std::chrono::nanoseconds> slept_;
  std::vector<std::string> events_;
  std::vector<std::string> refused_;
};

}  // namespace mossgate::deskhost::codemode::testing
