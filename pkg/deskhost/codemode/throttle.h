// The wrong-code throttle: slows down and finally stops guessing of access codes.
//
// Failures are tracked per source key ("uid:" + controller id, "ip:" + address) and in
// one global list. Failure returns how long the caller waits before it answers and
// whether code mode must pause; a global gate spaces all failures and repeats apart.
// The settings are plain fields with no defaults of their own: the owner sets every one
// before the first call and never changes them afterwards. All four operations take the
// throttle's lock and never wait while holding it; the caller waits the returned delay
// after the call. Thread-safe; not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace mossgate::deskhost::codemode {

class Throttle {
 public:
  using Clock = std::chrono::system_clock;
  using Duration = std::chrono::nanoseconds;

  // What one failure costs.
  struct Verdict {
    Duration Delay{0};
    bool Pause = false;
  };

  // Settings.
  int FreeAttempts = 0;        // failures per source within Window that cost no delay
  Duration Window{0};          // how long a source's failure counts
  Duration BaseDelay{0};       // delay of the first failure beyond the free ones
  Duration MaxDelay{0};        // upper bound of every delay returned
  Duration GateSpacing{0};     // minimum spacing of all failures and repeats
  Duration GateHorizon{0};     // the gate never reserves a slot further ahead than this
  std::size_t MaxSources = 0;  // most source keys tracked at once
  std::size_t PauseShort = 0;  // failures within ShortWindow that ask for a pause
  Duration ShortWindow{0};
  std::size_t PauseLong = 0;   // failures within LongWindow that ask for a pause; list bound
  Duration LongWindow{0};

  Throttle() = default;
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Records one failure of these sources (empty keys are skipped) at now.
  Verdict Failure(std::span<const std::string> keys, Clock::time_point now);
  // The delay for a wrong code that was already counted; records nothing.
  Duration Repeat(std::span<const std::string> keys, Clock::time_point now);
  // Forgets the failures of these sources; the global list and the gate stay.
  void Success(std::span<const std::string> keys);
  // Forgets the global list; per-source histories and the gate stay.
  void Reset();

  // Sources tracked now (for tests and benchmarks).
  std::size_t trackedSources() const;

 private:
  // Failures between two sweeps of every source.
  static constexpr int kSweepEvery = 512;

  Duration gateLocked(Clock::time_point now);
  Duration sourceDelay(std::size_t count) const;
  void sweepLocked(Clock::time_point now);

  mutable std::mutex mu_;
  // Oldest first. Vectors, not deques: a full table holds many short lists, and every
  // sweep walks them all.
  std::unordered_map<std::string, std::vector<Clock::time_point>> sources_;
  Clock::time_point next_{};
  std::deque<Clock::time_point> all_;
  int operations_ = 0;
};

}  // namespace mossgate::deskhost::codemode
