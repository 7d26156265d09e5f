// The session audit log: "audit.jsonl" in the state directory, one JSON object a line
// for each kept Audit line of the terminal host, with its previous generation
// "audit.jsonl.1", so that the owner can review who connected and what they did.
//
// A row is {"t": Unix milliseconds, "ev": event, the kept keys of the line in line order
// (values cut to 600 bytes on a character boundary, invalid UTF-8 as U+FFFD), then the
// identity members remembered from the client's "client_connect"}. Rows are written only
// while the on-switch (the "security" setting) says so; the identity memory works also
// while it is off. Overload drops low-priority rows first (oldest first, per client
// before across clients) and security rows only beyond 16,384 waiting; every drop is
// counted in a summary row {"ev":"audit_dropped","count":N[,"sec":S]} after the next
// batch. The file is moved to ".1" when a row would take it past the rotation size.
//
// Locking: `mu` guards the identity memory and the queue; `fileMu` serialises appends
// against Tail's read. No task holds both: the writer takes a batch under `mu`, releases
// it, then appends under `fileMu`; Tail flushes (under `mu`) before it takes `fileMu`.
// Record calls the on-switch and the clock under `mu` and never waits on the file.
// The writer is one thread that runs while rows wait and is joined, by the next start
// or by the destructor. Thread-safe; Tee needs the object owned by a shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kSessionAuditFile = "audit.jsonl";
inline constexpr std::string_view kSessionAuditPrev = "audit.jsonl.1";
// The rotation size the daemon uses.
inline constexpr std::int64_t kSessionAuditMax = 524288;

// One Audit line taken apart: the first non-empty "event" value, and every other
// key=value pair in line order (later "event" keys included). Quoted values are
// unquoted; parsing ends at a quoted value that does not unquote.
struct AuditParsed {
  std::string event;
  std::vector<std::pair<std::string, std::string>> pairs;
};
AuditParsed ParseAuditLine(std::string_view line);

// The n most recent rows of "audit.jsonl.1" and "audit.jsonl" in dir, newest first, as
// their stored JSON texts (blanks trimmed). Missing files hold no rows; lines that are
// not JSON are skipped; a line over 1 MiB ends the reading of its file. Anything but a
// regular file (also a symbolic link) gives "<path>: not a regular file"; another read
// error is returned.
std::expected<std::vector<std::string>, std::string> ReadSessionAudit(const std::string& dir, std::size_t n);

struct SessionAuditConfig {
  std::string Dir;                        // the state directory
  std::function<bool()> On;               // rows are written while true; absent: never
  std::function<base::SysTime()> Now;     // absent: the system clock
  std::int64_t Max = kSessionAuditMax;    // rotation size in bytes
};

class SessionAudit : public std::enable_shared_from_this<SessionAudit> {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  explicit SessionAudit(SessionAuditConfig cfg);
  // Waits for the writer to finish the rows already queued.
  ~SessionAudit();
  SessionAudit(const SessionAudit&) = delete;
  SessionAudit& operator=(const SessionAudit&) = delete;

  // Replaces the on-switch (for a switch whose source is built after the log).
  void SetOn(std::function<bool()> on);

  // Records one Audit line; never blocks on the file, never fails visibly.
  void Record(std::string_view line);
  // A log function that records each line and then passes it to next (when set). A
  // fault inside recording is dropped, so the line still reaches next. The function
  // keeps this log alive.
  LogFn Tee(LogFn next);

  // True once every queued row is written and the writer stopped, false when d ran out.
  bool FlushTimeout(std::chrono::nanoseconds d);
  bool Flush() { return FlushTimeout(std::chrono::seconds(5)); }
  // Flushes for at most 5 seconds, then reads ReadSessionAudit(dir, n) under fileMu.
  std::expected<std::vector<std::string>, std::string> Tail(std::size_t n);

  // Test seams: the file lock (holding it holds the writer before its next append) and
  // the number of rows waiting for the writer.
  std::unique_lock<std::mutex> lockFileForTesting() { return std::unique_lock(fileMu_); }
  std::size_t queuedForTesting();

 private:
  struct auditRow {
    std::string line;  // the encoded row and its line feed
    bool sec = false;
    std::string client;
    bool dropped = false;
  };

  void queueLocked(auditRow row, std::thread& finished);
  bool dropOldestLowLocked(const std::string* client);
  void writerLoop();
  std::expected<void, std::string> append(std::string_view line);
  std::int64_t nowMillis() const;

  const std::string dir_;
  const std::function<base::SysTime()> now_;
  const std::int64_t max_;

  std::mutex mu_;
  std::function<bool()> on_;
  // client value -> remembered identity members, at most kMaxClients clients
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> clients_;
  std::vector<auditRow> queue_;
  std::vector<std::size_t> low_;  // indices into queue_ of its low-priority rows
  std::size_t lowHead_ = 0;       // first entry of low_ that may still be live
  std::size_t nLow_ = 0;
  std::size_t nSec_ = 0;
  // client value -> its waiting, unmarked low-priority rows (indices), oldest first
  std::unordered_map<std::string, std::deque<std::size_t>> perCli_;
  std::int64_t dropped_ = 0;
  std::int64_t dropSec_ = 0;
  bool writing_ = false;
  std::thread writer_;
  std::condition_variable idle_;

  std::mutex fileMu_;
};

}  // namespace mossgate::termhost
