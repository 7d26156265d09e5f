#include "pkg/termhost/agents/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "pkg/base/context.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/run.h"
#include "pkg/termhost/git/text.h"

namespace mossgate::termhost {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Shortened to end before the last newline within the first max bytes (exactly max
// bytes when that range has no newline after its first byte). keepNL keeps the newline.
std::string shorten(std::string_view s, std::size_t max, bool keepNL) {
  std::string_view head = s.substr(0, max);
  std::size_t nl = head.rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return std::string(head);
  return std::string(head.substr(0, keepNL ? nl + 1 : nl));
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

std::string trimNL(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// JSON text with "<", ">" and "&" written as themselves.
std::string attnUnescapeHTML(const std::string& j) {
  std::string out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (j[i] != '\\' || i + 1 >= j.size()) {
      out += j[i];
      continue;
    }
    if (j[i + 1] == 'u' && i + 6 <= j.size()) {
      std::string_view h(j.data() + i + 2, 4);
      if (h == "003c" || h == "003e" || h == "0026") {
        out += h == "003c" ? '<' : h == "003e" ? '>' : '&';
        i += 5;
        continue;
      }
    }
    out += j[i];
    out += j[i + 1];
    ++i;
  }
  return out;
}

std::string attnMarshalNoHTML(const base::Json& j) { return attnUnescapeHTML(base::marshalJSON(j)); }

// ---- Reply -------------------------------------------------------------------------

std::string AttnChgRes::json() const {
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["req"] = req;
  j["ok"] = err.empty();
  if (!err.empty()) j["err"] = err;
  if (!top.empty()) j["top"] = top;
  if (!branch.empty()) j["branch"] = branch;
  base::Json fs = base::Json::array();
  for (const auto& f : files) {
    base::Json o = base::Json::object();
    o["path"] = f.path;
    if (!f.old.empty()) o["old"] = f.old;
    o["sec"] = f.sec;
    if (!f.st.empty()) o["st"] = f.st;
    if (f.bin) o["bin"] = true;
    if (f.cut) o["cut"] = true;
    if (f.add) o["add"] = f.add;
    if (f.del) o["del"] = f.del;
    if (!f.text.empty()) o["text"] = f.text;
    fs.push_back(std::move(o));
  }
  j["files"] = std::move(fs);
  if (more) j["more"] = more;
  if (cut) j["cut"] = true;
  return attnMarshalNoHTML((j));
}

void AttnChgRes::add(AttnChgFile f) {
  if (files.size() >= kChgFilesMax) {
    ++more;
    cut = true;
    return;
  }
  if (f.text.size() > budget) {
    f.text.clear();
    f.cut = true;
  }
  if (f.cut) cut = true;
  budget -= f.text.size();
  files.push_back(std::move(f));
}

namespace {

std::optional<std::vector<base::Bytes>> chunksOf(const AttnChgRes& res, base::ByteView reqID) {
  const std::string j = res.json();
  return attnChunks(kChgMarker, reqID, base::ByteView(reinterpret_cast<const std::uint8_t*>(j.data()), j.size()));
}

std::vector<base::Bytes> tooBig(const AttnChgRes& res, base::ByteView reqID) {
  AttnChgRes tb;
  tb.req = res.req;
  tb.err = "too_big";
  auto c = chunksOf(tb, reqID);
  return c ? std::move(*c) : std::vector<base::Bytes>{};
}

// The length a member adds to a file object or the reply: ,"cut":true and ,"text":.
constexpr std::size_t kCutMember = 11;
constexpr std::size_t kTextKey = 8;

}  // namespace

std::vector<base::Bytes> attnChgChunks(AttnChgRes res, base::ByteView reqID) {
  const std::size_t room = kAttnChunkMax * kAttnChunksMax;
  std::size_t texts = 0;
  for (const auto& f : res.files) texts += f.text.size();
  // Most replies fit as they are.
  if (texts <= room)
    if (auto c = chunksOf(res, reqID)) return std::move(*c);
  // The texts go longest first (the first of equals) until the reply fits. Its length
  // is the length without any text plus each kept text's member, so the drops are
  // worked out on the lengths and the reply is encoded once more at the end, not once
  // per drop.
  std::vector<std::size_t> cost(res.files.size(), 0);
  std::vector<std::size_t> order;
  AttnChgRes bare = res;
  std::size_t len = 0;
  for (std::size_t i = 0; i < res.files.size(); ++i) {
    AttnChgFile& f = bare.files[i];
    if (f.text.empty()) continue;
    cost[i] = kTextKey + attnMarshalNoHTML((base::Json(f.text))).size();
    len += cost[i];
    order.push_back(i);
    f.text.clear();
  }
  len += bare.json().size();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return res.files[a].text.size() > res.files[b].text.size(); });
  for (std::size_t k = 0; k < order.size() && len > room; ++k) {
    AttnChgFile& f = res.files[order[k]];
    len -= cost[order[k]];
    if (!f.cut) len += kCutMember;
    if (!res.cut) len += kCutMember;
    f.text.clear();
    f.text.shrink_to_fit();
    f.cut = true;
    res.cut = true;
  }
  if (len <= room)
    if (auto c = chunksOf(res, reqID)) return std::move(*c);
  // Only when the worked-out length was wrong: drop and encode one text at a time.
  for (;;) {
    AttnChgFile* longest = nullptr;
    for (auto& f : res.files)
      if (!f.text.empty() && (!longest || f.text.size() > longest->text.size())) longest = &f;
    if (!longest) return tooBig(res, reqID);
    longest->text.clear();
    longest->text.shrink_to_fit();
    longest->cut = true;
    res.cut = true;
    if (auto c = chunksOf(res, reqID)) return std::move(*c);
  }
}

// ---- Runner ------------------------------------------------------------------------

const std::vector<std::string>& attnChgDiffOpts() {
  static const std::vector<std::string> o = {"--no-ext-diff", "--no-textconv", "--no-color",
                                             "--ignore-submodules=all", "-M", "-U3",
                                             "--src-prefix=a/", "--dst-prefix=b/"};
  return o;
}

std::vector<std::string> attnChgGitEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = attnGitStripEnv(env);
  for (const char* e : {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat"})
    out.emplace_back(e);
  return out;
}

AttnChgOut attnChgRunGit(const std::string& dir, std::size_t cap, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c",
                                   "diff.external=", "-c", "core.pager=cat", "-c", "color.ui=never", "-c",
                                   "core.quotePath=false", "-c", "diff.mnemonicPrefix=false", "-c",
                                   "diff.noprefix=false", "--no-pager", "--no-optional-locks", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  const base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), kChgGitTimeout);
  // The git folder's runner keeps the first cap bytes; output past them is read and
  // dropped while the command runs out under its deadline. Standard error is not used.
  GitRunResult r = attnGitRunOS(ctx, "git", "", attnChgGitEnv(attnDaemonEnv()), argv, std::nullopt, cap);
  ctx->cancel();
  AttnChgOut o;
  // Output past the cap is the cut answer even when the rest ran into the deadline.
  if (r.Cut) {
    o.out = std::move(r.Out);
    o.cut = true;
    return o;
  }
  if (r.timedOut() || r.Error == base::Context::kCanceled) {
    o.err = std::move(r.Error);
    return o;
  }
  o.out = std::move(r.Out);
  o.err = std::move(r.Error);
  return o;
}

// ---- Parsing -----------------------------------------------------------------------

AttnChgStatus attnParseStatus(std::string_view out) {
  AttnChgStatus st;
  std::vector<std::string_view> recs;
  while (!out.empty()) {
    auto z = out.find('\0');
    recs.push_back(out.substr(0, z));
    if (z == std::string_view::npos) break;
    out.remove_prefix(z + 1);
  }
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view r = recs[i];
    if (startsWith(r, "# branch.head ")) {
      st.branch = std::string(r.substr(14));
    } else if (startsWith(r, "? ")) {
      st.untracked.emplace_back(r.substr(2));
    } else if (startsWith(r, "1 ") || startsWith(r, "u ")) {
      const std::size_t n = r[0] == '1' ? 9 : 11;
      auto f = base::splitN(r, ' ', n);
      if (f.size() == n) st.st[std::string(f[n - 1])] = std::string(f[1]);
    } else if (startsWith(r, "2 ")) {
      auto f = base::splitN(r, ' ', 10);
      if (f.size() == 10) st.st[std::string(f[9])] = std::string(f[1]);
      ++i;  // the original path
    }
  }
  return st;
}

std::string attnUnquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::string(s);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);
    char e = s[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      default:
        if (e >= '0' && e <= '7') {
          if (i + 3 > s.size() - 1) return std::string(s);
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return std::string(s);
            v = v * 8 + (d - '0');
          }
          if (v > 255) return std::string(s);
          out += static_cast<char>(v);
          i += 2;
        } else {
          return std::string(s);
        }
    }
  }
  return out;
}

std::string attnHeaderPath(std::string_view line) {
  std::string_view rest = line.substr(std::min(line.size(), std::string_view("diff --git ").size()));
  if (!rest.empty() && rest[0] == '"') {
    // The first quoted string: up to the next unescaped quote.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] == '"') {
        std::string_view q = rest.substr(0, i + 1);
        std::string u = attnUnquote(q);
        if (u != q) return startsWith(u, "a/") ? u.substr(2) : u;
        break;
      }
    }
  }
  if (rest.size() > 4 && rest.size() % 2 == 1) {
    const std::size_t half = rest.size() / 2;
    std::string_view a = rest.substr(0, half), b = rest.substr(half + 1);
    if (rest[half] == ' ' && startsWith(a, "a/") && startsWith(b, "b/") && a.substr(2) == b.substr(2))
      return std::string(a.substr(2));
  }
  return std::string(rest);
}

AttnChgFile attnDiffSection(std::string_view section) {
  AttnChgFile f;
  bool hunks = false;
  std::string_view first;
  std::string_view rest = section;
  bool firstLine = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (firstLine) {
      first = line;
      firstLine = false;
    }
    if (startsWith(line, "@@")) hunks = true;
    if (!hunks) {
      if (startsWith(line, "+++ ") && line.substr(4) != "/dev/null") {
        std::string p = attnUnquote(line.substr(4));
        if (startsWith(p, "b/")) p.erase(0, 2);
        f.path = attnUnquote(p);
      } else if (startsWith(line, "--- ") && line.substr(4) != "/dev/null" && f.path.empty()) {
        std::string p = attnUnquote(line.substr(4));
        if (startsWith(p, "a/")) p.erase(0, 2);
        f.path = attnUnquote(p);
      } else if (startsWith(line, "rename from ") && line.size() > 12) {
        f.old = attnUnquote(line.substr(12));
      } else if (startsWith(line, "rename to ") && line.size() > 10) {
        f.path = attnUnquote(line.substr(10));
      } else if (startsWith(line, "Binary files ") || line == "GIT binary patch") {
        f.bin = true;
      }
    } else if (startsWith(line, "+")) {
      ++f.add;
    } else if (startsWith(line, "-")) {
      ++f.del;
    }
  }
  if (f.path.empty()) f.path = attnHeaderPath(first);
  f.path = attnCleanText(f.path, kChgPathMax);
  f.old = attnCleanText(f.old, kChgPathMax);
  std::string text(section);
  if (text.size() > kChgTextMax) {
    text = shorten(text, kChgTextMax, false);
    f.cut = true;
  }
  f.text = base::replaceInvalidUTF8(text);
  return f;
}

std::vector<AttnChgFile> attnSplitDiff(std::string_view diff) {
  std::vector<AttnChgFile> out;
  constexpr std::string_view kHead = "diff --git ";
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < diff.size();) {
    if (diff.compare(pos, kHead.size(), kHead) == 0) starts.push_back(pos);
    auto nl = diff.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : diff.size();
    out.push_back(attnDiffSection(diff.substr(starts[i], end - starts[i])));
  }
  return out;
}

// ---- Untracked files ---------------------------------------------------------------

std::optional<std::string> attnFdPath(int fd) {
  // Linux has no descriptor path query; the kernel's link for the descriptor says the
  // same, read into a buffer of the same size.
  char buf[1024];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<std::size_t>(n));
  if (auto z = p.find('\0'); z != std::string::npos) p.resize(z);
  if (p.empty() || p[0] != '/') return std::nullopt;
  return p;
}

int attnOpenUntracked(const std::string& path, const std::string& realTop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return -1;
  }
  auto p = attnFdPath(fd);
  if (!p) {
    ::close(fd);
    return -1;
  }
  std::string r = realPath(*p);
  if (r.empty()) r = *p;
  if (r == realTop || !attnUnder(r, realTop)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

AttnUntracked attnUntrackedText(const std::string& top, const std::string& rel) {
  AttnUntracked fail;
  fail.cut = true;
  if (rel.empty() || rel[0] == '/') return fail;
  for (std::string_view rest = rel;;) {
    auto sl = rest.find('/');
    std::string_view part = rest.substr(0, sl);
    if (part.empty() || part == "..") return fail;
    if (sl == std::string_view::npos) break;
    rest.remove_prefix(sl + 1);
  }
  const std::string joined = top + "/" + rel;
  const std::string parent = std::filesystem::path(joined).parent_path().string();
  const std::string rp = realPath(parent), rt = realPath(top);
  if (rp.empty() || rt.empty() || !attnUnder(rp, rt)) return fail;
  struct stat sb {};
  if (::lstat(joined.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return fail;
  int fd = attnOpenUntracked(joined, rt);
  if (fd < 0) return fail;
  std::string buf;
  buf.resize(kChgTextMax + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  AttnUntracked u;
  if (buf.size() > kChgTextMax) {
    u.cut = true;
    buf = shorten(buf, kChgTextMax, true);
  }
  if (std::string_view(buf).substr(0, kChgSniff).find('\0') != std::string_view::npos ||
      !base::validUTF8(buf)) {
    u.bin = true;
    return u;
  }
  std::int64_t lines = 0;
  for (char c : buf) lines += c == '\n';
  if (!buf.empty() && buf.back() != '\n') ++lines;
  u.lines = lines;
  u.text = std::move(buf);
  return u;
}

// ---- Collection --------------------------------------------------------------------

AttnChgRes attnChgCollect(const std::string& dir, const AttnChgGit& gitHook) {
  AttnChgRes res;
  const AttnChgGit git = gitHook ? gitHook : AttnChgGit(attnChgRunGit);
  auto top = git(dir, kChgTopCap, {"rev-parse", "--show-toplevel"});
  std::string t = trimNL(top.out);
  if (!top.err.empty() || t.empty() || t[0] != '/') {
    res.err = "not_git";
    return res;
  }
  t = std::filesystem::path(t).lexically_normal().string();
  if (t.size() > 1 && t.back() == '/') t.pop_back();
  if (!attnOwnedByMe(t)) {
    res.err = "not_git";
    return res;
  }
  res.top = t;
  auto fl = git(t, kChgFilterCap,
                {"config", "--includes", "-z", "--show-scope", "--show-origin", "--get-regexp", "^filter\\."});
  if (!(fl.err == "exit status 1" && fl.out.empty())) {
    if (!fl.err.empty() || fl.cut) {
      res.err = "git_failed";
      return res;
    }
    if (attnGitFilterBad(fl.out)) {
      res.err = "git_filter";
      return res;
    }
  }
  auto so = git(t, kChgStatusCap,
                {"status", "--porcelain=v2", "-z", "--branch", "--ignore-submodules=all", "--untracked-files=normal"});
  if (!so.err.empty()) {
    res.err = "git_failed";
    return res;
  }
  AttnChgStatus st = attnParseStatus(so.out);
  res.branch = attnCleanText(st.branch, kChgBranchMax);
  if (so.cut) res.cut = true;
  for (const char* sec : {"staged", "unstaged"}) {
    std::vector<std::string> args = {"diff"};
    if (std::string_view(sec) == "staged") args.emplace_back("--cached");
    const auto& o = attnChgDiffOpts();
    args.insert(args.end(), o.begin(), o.end());
    auto d = git(t, kChgDiffCap, args);
    if (!d.err.empty()) {
      res.err = "git_failed";
      return res;
    }
    auto files = attnSplitDiff(d.out);
    if (d.cut) {
      res.cut = true;
      if (!files.empty()) files.back().cut = true;
    }
    for (auto& f : files) {
      f.sec = sec;
      auto it = st.st.find(f.path);
      if (it != st.st.end()) f.st = it->second;
      res.add(std::move(f));
    }
  }
  for (std::size_t i = 0; i < st.untracked.size(); ++i) {
    AttnChgFile f;
    f.path = attnCleanText(st.untracked[i], kChgPathMax);
    f.sec = "untracked";
    f.st = "??";
    if (i < kChgUntrackedRead) {
      AttnUntracked u = attnUntrackedText(t, st.untracked[i]);
      f.text = std::move(u.text);
      f.bin = u.bin;
      f.cut = u.cut;
      f.add = u.lines;
    } else {
      f.cut = true;
    }
    res.add(std::move(f));
  }
  return res;
}

}  // namespace mossgate::termhost
