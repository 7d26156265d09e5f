// The token usage scanner: reads the logs that the coding agents' own command-line tools
// write in the user's home directory, incrementally, and folds every usage record into
// the per-day buckets of the usage state (state.h), which is saved as "attn_usage.json".
//
// Sources: Claude Code's ~/.claude/projects/**/*.jsonl, Codex's
// ~/.codex/sessions/**/rollout-*.jsonl, and the Gemini CLI's local telemetry file
// ~/.gemini/mossgate-usage.log (the only file the scanner changes: it is truncated once
// 16 MiB of it were consumed and everything in it was read).
//
// A Scanner has no lock: one pass runs at a time and only its caller touches the State.
// Nothing here throws on any log or state content; a log that cannot be read is retried
// when its size or modification time changes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agentmon/state.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace date {
class time_zone;
}

namespace mossgate::agentmon {

inline constexpr std::int64_t kDefaultPassBytes = 8 << 20;  // a pass's byte budget
inline constexpr std::size_t kReadBuffer = 64 << 10;        // the read buffer of a log
inline constexpr std::size_t kMaxLine = 1 << 20;            // a line or Gemini record, newline included
inline constexpr std::size_t kMaxListed = 20000;            // logs listed by one pass
inline constexpr std::int64_t kGeminiRotateAt = 16 << 20;   // consumed bytes before the truncation
inline constexpr int kKeepDays = 35;                        // days of buckets and keys kept
inline constexpr int kDayProjectCap = 512;                  // a day's buckets before project "other"
inline constexpr int kDayModelCap = 576;                    // ... before model "other" too
inline constexpr std::int64_t kLongPrompt = 100000;         // prompt tokens of a "long" record

// The state file: {"v", "files", "seen", "buckets", "gemini" (omitted when false)}.
base::Json toJSON(const State& st);
// The state in a file; a missing, unreadable, undecodable or foreign ("v" other than 1)
// file gives a new empty state (version 1). Never fails.
State LoadState(const std::string& path);
// Writes the state atomically (a private temporary file, flushed, renamed over path;
// never through a link planted at path). On an error the old file stays.
std::expected<void, std::string> Save(const State& st, const std::string& path);

// One log found by a pass.
struct logFile {
  std::string path;
  std::string agent;  // "claude", "codex" or "gemini"
  std::int64_t size = 0;
  std::int64_t mod = 0;  // nanoseconds since the Unix epoch
};

// The reader of one log: a 64 KiB buffer that hands out whole lines, a line at most
// kMaxLine bytes long (newline included); longer lines are reported skipped, whole.
// Not copyable; it reads from a descriptor it does not own.
class lineReader {
 public:
  explicit lineReader(int fd);
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  enum class Result { Line, Skipped, End };
  // The next line (valid until the next call) and its full length with the newline.
  // End: the end of the file or a read error came before the next newline.
  Result next(std::string_view& line, std::int64_t& length);

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::string acc_;  // a line that spans buffer fills
};

// One pass's worker over a home directory and a state.
class Scanner {
 public:
  std::string Home;                          // the home directory
  agentmon::State* State = nullptr;          // the state the pass updates (must outlive it)
  const date::time_zone* Loc = nullptr;      // the zone of days; null: the local zone
  std::int64_t MaxBytes = 0;                 // byte budget of a pass; 0 or less: 8 MiB
  std::function<base::SysTime()> Now;        // the clock; empty: the system clock

  // Runs one pass: lists the logs, reads those that changed, oldest first, until the
  // budget is spent, drops the states of logs that are gone and prunes old days.
  // Returns the bytes consumed.
  std::int64_t Pass();

  // The steps of a pass, for tests.
  std::int64_t readFile(const std::string& path, std::string_view agent, std::int64_t size,
                        std::int64_t mod, FileState& fs, std::int64_t budget);
  std::int64_t readRecords(lineReader& r, FileState& fs, std::int64_t budget);
  void line(std::string_view agent, FileState& fs, std::string_view text);
  void geminiRecord(std::string_view text);
  void add(const std::string& day, std::string_view agent, std::string_view project,
           std::string_view model, Tokens t);
  std::optional<std::string> day(std::string_view timestamp) const;
  void prune();
  base::SysTime now() const;

 private:
  void claudeLine(std::string_view text);
  void codexLine(FileState& fs, std::string_view text);
  std::optional<std::map<std::string, int>> perDay;  // buckets per day, within a pass
};

// The logs of a home directory, in walk order (not yet ordered by age).
std::vector<logFile> listLogs(const std::string& home);

// The last element of a directory (trailing slashes and backslashes removed), at most
// its first 64 bytes.
std::string projectName(std::string_view dir);
// 64-bit FNV-1a over the parts, each followed by one zero byte; fnv1a64 is the plain
// hash of one text.
std::uint64_t fnv1a64(std::string_view data, std::uint64_t h = 0xcbf29ce484222325ULL);
std::string dedupeKey(std::initializer_list<std::string_view> parts);
// An unsigned number in base 36 (0-9, a-z).
std::string base36(std::uint64_t v);
// The bucket key: day|agent|project|model|flags ("", "L", "F" or "LF").
std::string bucketKey(std::string_view day, std::string_view agent, std::string_view project,
                      std::string_view model, bool isLong, bool fast);

// Truncates the Gemini log to zero length once at least 16 MiB were consumed, it was read
// to its end with no record being skipped, and it still is the same regular file of the
// size that was read; the file state then starts again at offset 0. Any failure or
// mismatch leaves the file and the state as they are.
void geminiRotate(const std::string& path, FileState& fs);

}  // namespace mossgate::agentmon
