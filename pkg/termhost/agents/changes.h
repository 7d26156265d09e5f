// The changes view: what an agent has changed in its repository, read-only. The current
// branch and, per changed file, its staged diff, its unstaged diff or the text of a new
// untracked file, with line counts, as one JSON reply cut into attention chunks.
//
// git runs through the git folder's runner with settings of its own: it takes no
// optional locks, runs no hooks, external diff programs or text conversions, and keeps
// no more than its cap of a command's output (the rest is read and dropped under the
// 10-second deadline, and a cut output stands even when the deadline ends it). Untracked files are opened without following links and only when the
// opened descriptor lies under the repository's top. The agent runs reuse the runner,
// the fixed diff options, the diff splitter, the untracked-file reader and the reply.
//
// Everything here is stateless and thread-safe; the git calls block, so never call them
// under the session manager's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

inline constexpr std::size_t kChgFilesMax = 300;
inline constexpr std::size_t kChgTextBudget = 262144;
inline constexpr std::size_t kChgTextMax = 49152;
inline constexpr std::size_t kChgUntrackedRead = 20;
inline constexpr std::size_t kChgSniff = 8192;
inline constexpr std::size_t kChgPathMax = 4096;
inline constexpr std::size_t kChgBranchMax = 200;
inline constexpr std::size_t kChgTopCap = 4096;
inline constexpr std::size_t kChgFilterCap = 65536;
inline constexpr std::size_t kChgStatusCap = 1048576;
inline constexpr std::size_t kChgDiffCap = 4194304;
inline constexpr std::uint8_t kChgMarker = 0xb0;
inline constexpr std::chrono::seconds kChgGitTimeout{10};

struct AttnChgFile {
  std::string path;
  std::string old;
  std::string sec;
  std::string st;
  bool bin = false;
  bool cut = false;
  std::int64_t add = 0;
  std::int64_t del = 0;
  std::string text;
};

struct AttnChgRes {
  std::string req;
  std::string err;
  std::string top;
  std::string branch;
  std::vector<AttnChgFile> files;
  std::int64_t more = 0;
  bool cut = false;

  // The reply JSON without HTML escaping and without a final newline; "ok" is true
  // exactly when err is empty.
  std::string json() const;
  // Adds a file under the limits: 300 listed files, then only "more"; a text longer
  // than what is left of the 256 KiB budget is dropped and the file marked cut.
  void add(AttnChgFile f);

  std::size_t budget = kChgTextBudget;  // not sent
};

// JSON text as the phone's replies have it: compact, with "<", ">" and "&" as
// themselves (no HTML escaping).
std::string attnMarshalNoHTML(const base::Json& j);
std::string attnUnescapeHTML(const std::string& j);

// What one git command of the changes runner gave.
struct AttnChgOut {
  std::string out;
  bool cut = false;
  std::string err;  // empty: success
};
// The changes runner: directory, byte cap, git arguments.
using AttnChgGit =
    std::function<AttnChgOut(const std::string& dir, std::size_t cap, const std::vector<std::string>& args)>;

// The fixed diff options of the changes view and of the run diffs.
const std::vector<std::string>& attnChgDiffOpts();

// The environment of the changes runner: env without "GIT_*" entries (any letter case),
// then "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat".
std::vector<std::string> attnChgGitEnv(const std::vector<std::string>& env);
// git with the read-only settings in dir, 10 seconds at most, standard input from the
// null device, standard error dropped; output past cap is cut (cut set, no error,
// whatever ended the command).
AttnChgOut attnChgRunGit(const std::string& dir, std::size_t cap, const std::vector<std::string>& args);

struct AttnChgStatus {
  std::string branch;
  std::map<std::string, std::string> st;  // path -> the two status letters
  std::vector<std::string> untracked;
};
// Reads "git status --porcelain=v2 -z --branch" output.
AttnChgStatus attnParseStatus(std::string_view out);

// One file per "diff --git " section, in order.
std::vector<AttnChgFile> attnSplitDiff(std::string_view diff);
AttnChgFile attnDiffSection(std::string_view section);
std::string attnHeaderPath(std::string_view line);
// Text without git's C-style quoting; unquoted or malformed text comes back unchanged.
std::string attnUnquote(std::string_view s);

struct AttnUntracked {
  std::string text;
  bool bin = false;
  bool cut = false;
  std::int64_t lines = 0;
};
// The text of an untracked file (rel, relative to top); any failure gives no text and
// the cut mark. Never blocks on a FIFO and never follows a link out of top.
AttnUntracked attnUntrackedText(const std::string& top, const std::string& rel);
// Opens path for reading (no-follow, non-blocking, close-on-exec) when it is a regular
// file whose descriptor path lies under realTop and differs from it; -1 otherwise.
int attnOpenUntracked(const std::string& path, const std::string& realTop);
// The path the system reports for an open descriptor (absolute), or nothing.
std::optional<std::string> attnFdPath(int fd);

// The reply for the repository around dir. git: the runner (unset: attnChgRunGit).
AttnChgRes attnChgCollect(const std::string& dir, const AttnChgGit& git = {});

// The reply cut into attention chunks under the marker 0xb0 with the 8 request-id
// bytes; while it needs too many chunks the longest text is dropped (files and reply
// marked cut), and with no text left the reply becomes "too_big".
std::vector<base::Bytes> attnChgChunks(AttnChgRes res, base::ByteView reqID);

}  // namespace mossgate::termhost
