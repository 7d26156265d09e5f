// Session recordings: while the owner's "record" switch is on, every session the daemon
// starts is written from its first output byte to its end as an asciicast version 2 file
// in home/.mossgate-host/recordings; recordings are swept by age and total size, and the
// owner's phone lists, downloads and deletes them through the recordings page of the
// attention frame (operation 0x79; replies 0xF9, download chunks 0xFA).
//
// The recorder: the session core hands it the shell's output (the reader task, no
// manager lock), the session's resizes (the resizing client's task) and the end of the
// output. Its file is created at the first of these, outside the manager's lock: under
// the lock a session start only decides (switch, time, random bytes, name, size) and
// registers the name as live. Lines go through a 32 KiB buffer flushed at most a second
// after the first unflushed line (one flush task serves every recorder), at the size
// marker, at the end and at a hand-over.
//
// Locking: the manager's lock guards the live names, the page's rate window and the
// sweep marks; each recorder has its own mutex (order: manager lock, then recorder).
// The feature's session map has a mutex of its own, taken alone, so that output never
// waits for the manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/session/feature.h"

namespace mossgate::termhost {

// The recordings page's operation byte, its reply marker and its download chunk marker.
inline constexpr std::uint8_t kAttnOpRec = 0x79;
inline constexpr std::uint8_t kAttnMarkRec = 0xF9;
inline constexpr std::uint8_t kAttnMarkRecChunk = 0xFA;

inline constexpr std::int64_t kRecMaxDefault = 52428800;          // 50 MiB per recording
inline constexpr std::int64_t kRecTotDefault = 1073741824;        // 1 GiB for all
inline constexpr std::chrono::hours kRecKeepDefault{24 * 14};     // 14 days
inline constexpr std::size_t kRecBufSize = 32768;
inline constexpr std::size_t kRecTitleMax = 80;
inline constexpr std::size_t kRecReqMax = 4096;
// A get reads at most this much, so that the chunk and the frame's envelope on the way to
// the phone always fit one frame.
inline constexpr std::size_t kRecChunkMax = 48000;
inline constexpr std::size_t kRecScanMax = 5000;
inline constexpr std::size_t kRecListMax = 200;
inline constexpr int kRecRatePerMin = 30;
inline constexpr std::size_t kRecReplyMax = 65518;
inline constexpr std::string_view kRecSubdir = ".mossgate-host";
inline constexpr std::string_view kRecDir = "recordings";
inline constexpr std::string_view kRecErrFrame = "attn rec";

// The recording settings (the manager's; absent On means recording is never on).
struct RecConfig {
  std::function<bool()> On;
  std::function<std::expected<std::string, std::string>()> Home;  // required
  std::function<base::SysTime()> Now;                             // the system clock
  std::int64_t Max = 0;                                           // kRecMaxDefault
  std::chrono::seconds Keep{0};                                   // kRecKeepDefault
  std::int64_t Tot = 0;                                           // kRecTotDefault
  // 4 bytes of the secure random source; false when it fails (tests replace it).
  std::function<bool(std::uint8_t out[4])> Random;
};

// ---- Names, titles, folders (pure, thread-safe) ----

// "YYYYMMDD-HHMMSS-xxxxxxxx.cast" for the start (UTC) and the random bytes.
std::string recName(base::SysTime start, const std::uint8_t rnd[4]);
// The name matches ^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\.cast$.
bool recNameOK(std::string_view name);
// The start a name carries (Unix seconds); 0 when its date or time is not one.
std::int64_t recNameStart(std::string_view name);
// The session name as a header title: each run of invalid UTF-8 one U+FFFD, then cut to
// at most 80 bytes without splitting a character.
std::string recTitle(std::string_view name);
// home/.mossgate-host/recordings with both folders made private (0700, real folders of
// this user); empty when the home is not absolute or a folder is unusable.
std::string recFolder(const std::string& home);
// The same path without any check (the sweep's; its scan refuses a false folder).
std::string recFolderPath(const std::string& home);
// "[<elapsed>, \"<code>\", <JSON text>]\n", elapsed with six decimals, never below 0.
std::string recEventLine(std::chrono::microseconds elapsed, std::string_view code, std::string_view text);
// The header line (compact JSON and "\n").
std::string recHeaderLine(std::uint16_t cols, std::uint16_t rows, std::int64_t unixSecs, std::string_view title);

// ---- The recorder ----

class RecFlusher;

// One recorded session. Thread-safe (its own mutex).
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  struct Params {
    std::string name;
    base::SysTime start;
    std::function<base::SysTime()> now;
    std::int64_t max = kRecMaxDefault;
    std::uint16_t cols = 0, rows = 0;
    std::string title;  // already cut
  };
  // How the file was opened at the first hook.
  enum class Open { ok, already, bad_path, create, quiet };

  Recorder(Params p, std::shared_ptr<RecFlusher> flusher);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& name() const { return p_.name; }

  // Once: asks folderOf for the folder (nullopt: no home, the recording is dropped
  // quietly; empty: the folder is unusable, bad_path), creates the file there
  // (exclusive, no link followed, 0600) and writes the header. Later calls answer
  // already. A recorder that could not open ignores everything after.
  Open open(const std::function<std::optional<std::string>()>& folderOf);

  void output(base::ByteView data);
  void resize(std::uint16_t cols, std::uint16_t rows);
  void close();
  // Writes the buffer to the file (a hand-over; the flush task).
  void flush();
  // The flush task's call, a second after the first unflushed line.
  void timedFlush();

  bool cut() const;
  bool closed() const;

 private:
  void writeLineLocked(std::string_view line);
  void eventLocked(std::string_view code, std::string_view text);
  void flushLocked();

  Params p_;
  std::shared_ptr<RecFlusher> flusher_;
  mutable std::mutex mu_;
  base::OwnedFd f_;
  std::string buf_;
  std::int64_t size_ = 0;
  std::string carry_;
  bool opened_ = false;
  bool cut_ = false;
  bool closed_ = false;
  bool flushPending_ = false;
};

// The one task that flushes recorders a second after their first unflushed line. Sleeps
// while nothing is due; started at the first request, joined by stop or the destructor.
class RecFlusher {
 public:
  explicit RecFlusher(std::chrono::milliseconds delay = std::chrono::seconds(1)) : delay_(delay) {}
  ~RecFlusher();
  void schedule(const std::shared_ptr<Recorder>& r);
  void stop();

 private:
  void run(std::stop_token st);
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Recorder>> due_;
  std::jthread task_;
  bool stopped_ = false;
};

// ---- Files ----

struct RecEntry {
  std::string name;
  std::int64_t size = 0;
  base::SysTime mtime;
};
// The recordings of folder (the first 5,000 entries by name; regular files with valid
// names), newest first; none when folder is not a real directory.
std::vector<RecEntry> recScan(const std::string& folder);
// Removes recordings older than cutoff, then the oldest by name while the rest exceed
// total; live names are never removed. The number removed.
int RecordingsSweep(const std::string& folder, base::SysTime cutoff, std::int64_t total,
                    const std::set<std::string>& live);
// The only way a recording is opened for reading. Errors: "rec: bad name", "rec:
// outside", "rec: not a file", "rec: changed", or the open error.
std::expected<base::OwnedFd, std::string> recOpen(const std::string& folder, std::string_view name);

// One row of the list ("id", "title", "start", "size", "w", "h", "live", "cut").
struct AttnRecItem {
  std::string id;
  std::string title;
  std::int64_t start = 0;
  std::int64_t size = 0;
  std::int64_t w = 0, h = 0;
  bool live = false;
  bool cut = false;
  base::Json toJson() const;
};
AttnRecItem recItem(const std::string& folder, const RecEntry& e, bool live, std::int64_t max);

// ---- The feature ----

struct recPart;

class RecFeature final : public FeatureOf<recPart> {
 public:
  explicit RecFeature(RecConfig cfg);
  ~RecFeature() override;

  // Wires the page (0x79), the capability item and the attention tick's sweep.
  static void install(const std::shared_ptr<RecFeature>& self, AttnCallouts& co);
  // The attention feature that serves the page's frames (its switch and owner rule).
  void attach(AttnFeature* f) { attn_ = f; }

  FeatureInfo info() const override;
  void sessionStartingLocked(Manager& m, Session& s, std::vector<std::string>& env) override;
  void sessionOutput(Manager& m, Session& s, base::ByteView data) override;
  void sessionResized(Manager& m, Session& s, std::uint16_t cols, std::uint16_t rows) override;
  void sessionOutputEnded(Manager& m, Session& s) override;

  // Recording is on: the switch says so (this host is always Unix-like).
  bool recOnLocked(const Manager& m) const;
  // The recordings home: the configured one (no lock needed).
  std::expected<std::string, std::string> recHome() const { return home(); }
  // Starts a sweep task unless one runs or, when not forced, the last began within the
  // hour.
  void recSweepLocked(Manager& m, base::SysTime now, bool force);
  // Writes every live recorder's buffer to its file (a hand-over; no lock).
  void flushAll(Manager& m);
  // The recordings page.
  std::string handleAttnRec(Client& c, const FrameRef& f);

  // The live names (lock held).
  std::set<std::string> liveLocked() const;

 private:
  friend struct recPart;
  std::expected<std::string, std::string> home() const;
  base::SysTime now() const;
  std::int64_t max() const { return cfg_.Max > 0 ? cfg_.Max : kRecMaxDefault; }
  std::shared_ptr<Recorder> recorderOf(const Session& s);
  // Opens the recorder's file at its first hook; false when it will never record.
  bool ensureOpen(Manager& m, const std::shared_ptr<Recorder>& r);
  void unregister(Manager& m, const std::shared_ptr<Recorder>& r);
  void forget(const Session* s);
  void postRecRes(Client& c, base::Json res);

  RecConfig cfg_;
  AttnFeature* attn_ = nullptr;
  std::shared_ptr<RecFlusher> flusher_ = std::make_shared<RecFlusher>();
  // Under the manager's lock.
  std::map<std::string, std::weak_ptr<Recorder>> live_;
  base::SysTime win_{};
  int n_ = 0;
  base::SysTime sweepAt_{};
  bool swept_ = false;
  bool sweeping_ = false;
  // Under sessMu_ alone.
  std::mutex sessMu_;
  std::unordered_map<const Session*, std::shared_ptr<Recorder>> bySess_;
};

}  // namespace mossgate::termhost
