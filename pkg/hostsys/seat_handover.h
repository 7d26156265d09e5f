// The seat-file hand-over of a team-seat daemon, the supervisor's side: the seat file's
// bytes go to the daemon through a pipe whose read end is the child's descriptor 3,
// named in its environment as "MOSSGATE_SEAT_FD=3". The daemon's side takes them once at
// start.
//
// Thread-safety: one SeatHandover belongs to one spawn; AfterStart is called once, by
// the thread that started the command. The writer task it starts is joined by Join or
// the destructor, never detached.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/termhost/install/privdrop_unix.h"

namespace mossgate::hostsys {

// The largest seat file that is handed over.
inline constexpr std::size_t kMaxSeatHandover = 4096;
// The refusal of an empty or larger seat file.
inline constexpr std::string_view kErrSeatHandover = "seat file: empty or too large to hand over";

class SeatHandover {
 public:
  ~SeatHandover() { Join(); }
  SeatHandover(const SeatHandover&) = delete;
  SeatHandover& operator=(const SeatHandover&) = delete;

  // Called once the command's start has returned: closes the read end here; when the
  // command started, a short task writes the bytes to the write end and closes it,
  // otherwise the write end is closed at once.
  void AfterStart(bool started);
  // Waits for the writer task, when one runs.
  void Join();

 private:
  friend std::expected<std::unique_ptr<SeatHandover>, std::string> attachSeatHandover(termhost::StepCommand&,
                                                                                      std::string_view);
  SeatHandover(base::OwnedFd rd, base::OwnedFd wr, std::string bytes)
      : rd_(std::move(rd)), wr_(std::move(wr)), bytes_(std::move(bytes)) {}

  base::OwnedFd rd_, wr_;
  std::string bytes_;
  std::jthread writer_;
};

// Refuses 0 or more than kMaxSeatHandover bytes with kErrSeatHandover (a pipe failure
// with its text); else makes a pipe (close-on-exec here), puts its read end first among
// cmd's extra descriptors and appends "MOSSGATE_SEAT_FD=3" to cmd's environment. The
// returned hand-over must live until cmd's start has returned.
std::expected<std::unique_ptr<SeatHandover>, std::string> attachSeatHandover(termhost::StepCommand& cmd,
                                                                             std::string_view seat);

}  // namespace mossgate::hostsys
