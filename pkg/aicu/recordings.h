// Task recordings: one folder per computer-use task under a recordings directory, with a
// line per step in "steps.jsonl" and the step's full screenshots as "%04d.jpg", closed by
// an end line. The directory is bounded in age (14 days) and total size (1 GiB, counted
// from the newest) and pruned whenever a recording is made or the list is read.
//
// Every access goes through descriptors: the recordings directory is opened without
// following a link, each folder is opened from it with O_DIRECTORY|O_NOFOLLOW, and each
// file from the folder with O_NOFOLLOW (and checked to be a regular file on its
// descriptor), so a link planted in the directory never redirects a read, a write or a
// removal. Names that do not match the recording and file patterns are never read,
// counted or removed.
//
// Locking: Recordings keeps no state and no lock; List, Read, Delete and Prune may run
// while a task writes and work on what they find. A TaskRecorder serializes Step and End
// with its own mutex; its failures are dropped, so a recorder never stops the task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/aicu/patterns.h"
#include "pkg/aicu/task.h"
#include "pkg/base/bytes.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

inline constexpr std::int64_t kRecordingLimit = 104857600;    // bytes of one recording
inline constexpr std::int64_t kRecordingsLimit = 1073741824;  // bytes of the directory
inline constexpr int kMaxRecordingShots = 9999;
inline constexpr std::int64_t kRecordingMaxAgeMs = 14LL * 24 * 3600 * 1000;
inline constexpr std::size_t kRecordingChunk = 49152;  // most bytes of one Read

// Error words.
inline constexpr std::string_view kErrRecDirRefused = "recordings dir refused";
inline constexpr std::string_view kErrRecBadRequest = "bad_request";
inline constexpr std::string_view kErrRecGone = "gone";
inline constexpr std::string_view kErrRecFull = "full";

// The names a recording folder and its files must have.
bool isRecordingID(std::string_view name);
bool isRecordingFile(std::string_view name);
// The recording patterns for the package's start-up check.
std::vector<NamedPattern> recordingPatterns();

// One recording in a list.
struct RecInfo {
  std::string ID;          // "id": the folder name
  std::int64_t Start = 0;  // "start": the time in the name, Unix milliseconds (UTC)
  std::int64_t Size = 0;   // "size": bytes of the recording files
  int Steps = 0;           // "steps": screenshot files
  int Files = 0;           // "files": recording files

  base::Json toJson() const;
};

// One chunk of a recording file; End when it reaches the file's end.
struct RecChunk {
  base::Bytes Data;
  bool End = false;
};

// Records one task into its folder. Made by Recordings::New.
class TaskRecorder : public Recorder {
 public:
  TaskRecorder(base::OwnedFd folder, std::string dir);
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;

  // Stores the screenshots (numbered through the task, at most 9999) and appends the
  // step's line.
  void Step(const StepRec& rec) override;
  // Appends {"end": result, "steps": steps}.
  void End(std::string_view result, int steps) override;
  // The recording folder's path.
  const std::string& Dir() const { return dir_; }

  // Creates name in the folder (exclusively, never through a link, mode 0600) with the
  // bytes; "full" when they would pass the recording's limit.
  std::expected<void, std::string> write(std::string_view name, base::ByteView data);
  // Appends the value as a JSON line with sorted keys; dropped once full.
  void appendLine(const base::Json& value);

  // Test hooks: the counters as a long task would have left them.
  void setCountersForTesting(std::int64_t size, int shots);

 private:
  std::expected<void, std::string> writeLocked(std::string_view name, base::ByteView data);
  void appendLineLocked(const base::Json& value);

  std::mutex mu_;
  base::OwnedFd folder_;
  const std::string dir_;
  std::int64_t size_ = 0;
  int shots_ = 0;
  bool full_ = false;
};

// The recordings directory. A plain value: its methods keep nothing between calls.
struct Recordings {
  std::string Dir;
  std::function<Time()> Now;  // default the system clock

  // Prepares the directory (mode 0700, with its parents; "recordings dir refused" when it
  // is a link or no directory), prunes it and makes a new folder
  // "YYYYMMDD-HHMMSS-xxxxxxxx" (UTC time, 4 random bytes).
  std::expected<std::shared_ptr<TaskRecorder>, std::string> New() const;
  // Prunes, then lists the recordings, newest first.
  std::vector<RecInfo> List() const;
  // At most 48 KiB of one file from offset: "bad_request" for a bad id, name or offset,
  // "gone" for a missing, linked or non-regular file.
  std::expected<RecChunk, std::string> Read(std::string_view id, std::string_view name, std::int64_t offset) const;
  // Removes the recording files and dot files of the folder, then the folder: "bad_request"
  // for a bad id, "gone" when no such folder; the error of removing a folder that still
  // holds other entries.
  std::expected<void, std::string> Delete(std::string_view id) const;
  // Deletes recordings older than 14 days and those beyond 1 GiB counted from the newest.
  void Prune() const;

 private:
  Time now() const;
  std::vector<RecInfo> list(int dirfd) const;
  void prune(int dirfd) const;
};

}  // namespace mossgate::aicu
