#include "pkg/hostsys/seat_handover.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/files.h"

namespace mossgate::hostsys {

std::expected<std::unique_ptr<SeatHandover>, std::string> attachSeatHandover(termhost::StepCommand& cmd,
                                                                             std::string_view seat) {
  if (seat.empty() || seat.size() > kMaxSeatHandover) return std::unexpected(std::string(kErrSeatHandover));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(base::fileErrorText("pipe", "", errno));
  std::unique_ptr<SeatHandover> h(new SeatHandover(base::OwnedFd(p[0]), base::OwnedFd(p[1]), std::string(seat)));
  cmd.insertExtraFd(h->rd_.get());
  cmd.addEnv("MOSSGATE_SEAT_FD=3");
  return h;
}

void SeatHandover::AfterStart(bool started) {
  rd_.reset();
  if (!started) {
    wr_.reset();
    return;
  }
  writer_ = std::jthread([this] {
    // A daemon that died before reading makes the write fail with EPIPE: SIGPIPE stays
    // blocked on this task, whatever the process does with it.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    std::size_t off = 0;
    while (off < bytes_.size()) {
      ssize_t n = ::write(wr_.get(), bytes_.data() + off, bytes_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    wr_.reset();
  });
}

void SeatHandover::Join() {
  if (writer_.joinable()) writer_.join();
}

}  // namespace mossgate::hostsys
