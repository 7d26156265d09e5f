// Stand-ins that the attention tests and benchmarks share: a quiet shell, one that keeps
// what is typed into it, and a settable clock. No test framework here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/pty/process.h"

namespace mossgate::termhost::testing {

// A shell stand-in that prints nothing and runs until it is killed or told to exit.
class QuietProc : public Process {
 public:
  QuietProc() = default;
  void exit(int code) {
    std::lock_guard lk(mu_);
    if (!done_) code_ = code;
    done_ = true;
    cv_.notify_all();
  }
  std::expected<void, std::error_code> Close() override {
    exit(0);
    return {};
  }
  void Kill() override { exit(killCode_); }
  int Pid() const override { return pid_; }
  std::expected<std::size_t, std::error_code> Read(std::span<std::uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  std::expected<void, std::error_code> Resize(std::uint16_t, std::uint16_t) override { return {}; }
  int Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return code_;
  }
  std::expected<std::size_t, std::error_code> Write(base::ByteView data) override {
    return data.size();
  }

 protected:
  QuietProc(int pid, int killCode) : pid_(pid), killCode_(killCode) {}

 private:
  const int pid_ = 4242;
  const int killCode_ = 137;  // a killed shell's status
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = 0;
};

// A quiet shell stand-in that keeps what is typed into it; it ends with status 0 however
// it is ended.
class TypedProc final : public QuietProc {
 public:
  explicit TypedProc(int pid = 4243, int killCode = 0) : QuietProc(pid, killCode) {}
  std::string typed() {
    std::lock_guard lk(typedMu_);
    return typed_;
  }
  std::expected<std::size_t, std::error_code> Write(base::ByteView data) override {
    std::lock_guard lk(typedMu_);
    typed_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }

 private:
  std::mutex typedMu_;
  std::string typed_;
};

// A settable wall clock for the attention feature.
struct AttnFakeClock {
  std::atomic<std::int64_t> ns{1'800'000'000'000'000'000};
  base::SysTime now() const { return base::SysTime(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

}  // namespace mossgate::termhost::testing
