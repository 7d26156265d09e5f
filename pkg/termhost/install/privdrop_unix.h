// User steps: a child process that a root process runs under another account's
// identity (uid, gid, exactly the given supplementary groups), with an environment of
// the caller's choice and "/" as its working directory, optionally in a process group
// of its own that is killed as a whole when a context ends.
//
// StepCommand is prepared by UserStepCommand or UserStepCommandContext and started by
// the caller, who first wires its standard streams. It owns the child: the destructor
// of a started command that was not waited for kills it (its group, when it has one)
// and reaps it. Not copyable; one thread uses a command at a time, while the context's
// kill may come from the context's timer thread. Errors are texts in the manner of
// Go's os/exec ("fork/exec /p: permission denied", "exit status 1", "signal: killed").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::termhost {

class StepCommand {
 public:
  StepCommand(std::string path, std::vector<std::string> args, std::uint32_t uid, std::uint32_t gid,
              std::vector<std::uint32_t> groups, std::vector<std::string> env);
  ~StepCommand();
  StepCommand(const StepCommand&) = delete;
  StepCommand& operator=(const StepCommand&) = delete;

  // Descriptors that become the child's standard input, output and error (not owned,
  // they must stay open until start returns); -1, the default, means /dev/null.
  void setStdin(int fd) { stdio_[0] = fd; }
  void setStdout(int fd) { stdio_[1] = fd; }
  void setStderr(int fd) { stdio_[2] = fd; }
  // Further descriptors for the child (not owned, open until start returns): the i-th
  // becomes descriptor 3 + i there. insertExtraFd puts one first.
  void addExtraFd(int fd) { extra_.push_back(fd); }
  void insertExtraFd(int fd) { extra_.insert(extra_.begin(), fd); }
  const std::vector<int>& extraFds() const { return extra_; }
  // Appends one "NAME=value" entry to the child's environment (before start).
  void addEnv(std::string entry) { env_.push_back(std::move(entry)); }

  // Binds the child to ctx: it starts in a new process group, and when ctx ends before
  // the child has exited, the whole group gets SIGKILL.
  void bindContext(base::ContextPtr ctx);

  const std::string& path() const { return path_; }
  const std::vector<std::string>& args() const { return args_; }  // after the program path
  const std::vector<std::string>& env() const { return env_; }
  const std::string& dir() const { return dir_; }
  std::uint32_t uid() const { return uid_; }
  std::uint32_t gid() const { return gid_; }
  const std::vector<std::uint32_t>& groups() const { return groups_; }
  bool newProcessGroup() const { return ctx_ != nullptr; }

  // Starts the child. The credentials are changed in the child before exec; when this
  // process already runs with exactly these uid, gid and groups, they are left as they
  // are (so that a process may run a step as itself). The child gets an empty signal
  // mask, default signal dispositions and only descriptors 0 to 2 and the extra ones,
  // whatever this process holds open. Errors: the context already done (its error), or
  // "fork/exec <path>: <reason>" for any failure before the program runs.
  std::expected<void, std::string> start();
  pid_t pid() const { return pid_; }

  // Waits for the child to exit (no time limit of its own: a bound context limits it).
  // "" when it exited with status 0, else "exit status N" or "signal: <name>".
  std::string wait();
  // After wait: the exit status, or -1 when a signal ended the child.
  int exitCode() const { return exitCode_; }

 private:
  void killLocked();

  std::string path_;
  std::vector<std::string> args_;
  std::uint32_t uid_, gid_;
  std::vector<std::uint32_t> groups_;
  std::vector<std::string> env_;
  std::string dir_ = "/";
  int stdio_[3] = {-1, -1, -1};
  std::vector<int> extra_;
  base::ContextPtr ctx_;
  base::Context::Registration reg_;

  std::mutex mu_;        // guards exited_ against the context's kill
  pid_t pid_ = -1;
  bool exited_ = false;  // the child has exited (possibly not reaped yet)
  bool reaped_ = false;
  int exitCode_ = -1;
};

// A prepared command: program path and arguments (the path is not repeated in args),
// environment exactly env, working directory "/", the given uid, gid and supplementary
// groups (an empty list clears them).
std::unique_ptr<StepCommand> UserStepCommand(std::string path, std::vector<std::string> args, std::uint32_t uid,
                                             std::uint32_t gid, std::vector<std::uint32_t> groups,
                                             std::vector<std::string> env);
// The same, bound to ctx (see StepCommand::bindContext).
std::unique_ptr<StepCommand> UserStepCommandContext(base::ContextPtr ctx, std::string path,
                                                    std::vector<std::string> args, std::uint32_t uid,
                                                    std::uint32_t gid, std::vector<std::uint32_t> groups,
                                                    std::vector<std::string> env);

// What a run with captured standard output gives.
struct StepOutput {
  std::string out;  // everything the child wrote to standard output
  std::string err;  // "" on success, else the start or wait error
};

// Starts cmd with its standard output captured and its standard error on errFd (-1:
// /dev/null), reads the output to its end and waits for the child.
StepOutput runCaptured(StepCommand& cmd, int errFd);

}  // namespace mossgate::termhost
