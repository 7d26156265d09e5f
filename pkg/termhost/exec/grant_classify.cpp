#include "pkg/termhost/exec/grant_classify.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/exec/grant_classify_scripts.h"

namespace mossgate::termhost {
namespace {

using base::isDigit;
using base::isLetter;

struct namedProg {
  std::string_view name;
  grantProg prog;
};

grantProg tool(std::string_view opts, int text = 0, bool noArgs = false, int maxOps = 0,
               bool write = false, std::vector<std::string_view> longs = {}) {
  return grantProg{opts, std::move(longs), text, noArgs, maxOps, write};
}

// The simple tools with their records ("find" and "git" have rules of their own).
const std::vector<namedProg>& simpleTools() {
  static const std::vector<namedProg> tools = {
      {"ls", tool("alhtrSF1dAG")},
      {"cat", tool("nAbs")},
      {"head", tool("nc0123456789")},
      {"tail", tool("nc0123456789")},
      {"wc", tool("lwcm")},
      {"stat", tool("c")},
      {"file", tool("bi")},
      {"cmp", tool("s")},
      {"sort", tool("nrufk")},
      {"uniq", tool("cd")},
      {"cut", tool("dfc", 1)},
      {"tr", tool("ds", 2)},
      {"echo", tool("n", kGrantAllText)},
      {"printf", tool("", kGrantAllText)},
      {"pwd", tool("", 0, true)},
      {"true", tool("")},
      {"false", tool("")},
      {"sleep", tool("", 1)},
      {"date", tool("u", 1)},
      {"which", tool("", 8)},
      {"basename", tool("")},
      {"dirname", tool("")},
      {"du", tool("shc")},
      {"mkdir", tool("p", 0, false, 0, true)},
      {"touch", tool("", 0, false, 0, true)},
      {"cp", tool("pnvif", 0, false, 0, true)},
      {"mv", tool("nvif", 0, false, 0, true)},
      {"rm", tool("fv", 0, false, 10, true)},
      {"rmdir", tool("", 0, false, 10, true)},
      {"diff", tool("uqNa", 0, false, 0, false, {"--color", "--stat"})},
      {"grep", tool("nilvcwEFHhoqsx", 1, false, 0, false, {"--color"})},
      {"rg", tool("nilwcFHhSso", 1, false, 0, false,
                  {"--color", "--glob", "--type", "--files", "--hidden"})},
  };
  return tools;
}

constexpr std::array<std::string_view, 12> kRunners = {
    "make", "pytest", "npm", "pnpm", "yarn", "go", "cargo", "python", "python3", "node",
    "bash", "sh"};

// The subcommands a package manager or toolchain may run.
std::span<const std::string_view> runnerCommands(std::string_view r) {
  static constexpr std::array<std::string_view, 4> npm = {"test", "run", "install", "ci"};
  static constexpr std::array<std::string_view, 3> pnpm = {"test", "run", "install"};
  static constexpr std::array<std::string_view, 4> go = {"test", "build", "vet", "run"};
  static constexpr std::array<std::string_view, 6> cargo = {"build", "test", "check",
                                                            "run",   "fmt",  "clippy"};
  if (r == "npm") return npm;
  if (r == "pnpm" || r == "yarn") return pnpm;
  if (r == "go") return go;
  if (r == "cargo") return cargo;
  return {};
}

// The options a runner may take; an entry ending in "=" takes a value.
std::span<const std::string_view> runnerOptions(std::string_view r) {
  static constexpr std::array<std::string_view, 13> go = {
      "-v", "-run=", "-count=", "-race", "-short", "-cover", "-timeout=",
      "-tags=", "-bench=", "-failfast", "-json", "-o=", "-x"};
  static constexpr std::array<std::string_view, 15> cargo = {
      "--release", "--all", "--workspace", "-p=", "--package=", "--features=", "--lib",
      "--bins", "--tests", "--test=", "-q", "-v", "--locked", "--offline", "--all-targets"};
  static constexpr std::array<std::string_view, 5> make = {"-j=", "-k", "-n", "-s", "-B"};
  static constexpr std::array<std::string_view, 6> npm = {
      "--silent", "--ignore-scripts", "--no-audit", "--no-fund", "--prefer-offline",
      "--frozen-lockfile"};
  static constexpr std::array<std::string_view, 4> pnpm = {
      "--silent", "--ignore-scripts", "--frozen-lockfile", "--prefer-offline"};
  static constexpr std::array<std::string_view, 10> pytest = {
      "-q", "-v", "-x", "-s", "-k=", "--maxfail=", "--tb=", "-m=", "--lf", "--ff"};
  if (r == "go") return go;
  if (r == "cargo") return cargo;
  if (r == "make") return make;
  if (r == "npm") return npm;
  if (r == "pnpm" || r == "yarn") return pnpm;
  if (r == "pytest") return pytest;
  return {};
}

constexpr std::array<std::string_view, 10> kGitCommands = {
    "status", "diff", "log", "show", "add", "commit", "branch", "rev-parse", "ls-files", "blame"};

// The options of a git subcommand: "=" at the end takes a value, "*" at the end is a
// prefix that needs at least one more character.
std::span<const std::string_view> gitOptions(std::string_view sub) {
  static constexpr std::array<std::string_view, 10> status = {
      "-s", "-b", "--short", "--branch", "--porcelain", "--porcelain=", "-u*",
      "--untracked-files=", "--ignored", "-z"};
  static constexpr std::array<std::string_view, 14> diff = {
      "--stat", "--cached", "--staged", "--name-only", "--name-status", "--color", "--color=",
      "-U*", "--unified=", "-w", "--ignore-space-change", "--numstat", "--shortstat",
      "--check"};
  static constexpr std::array<std::string_view, 20> log = {
      "--oneline", "-n=", "-n*", "--max-count=", "--graph", "--all", "--stat", "--format=",
      "--pretty=", "--since=", "--until=", "--author=", "-p", "--patch", "--name-only",
      "--name-status", "--decorate", "--reverse", "--first-parent", "--no-merges"};
  static constexpr std::array<std::string_view, 10> show = {
      "--stat", "--name-only", "--name-status", "--oneline", "--format=", "--pretty=", "-p",
      "--patch", "-s", "--no-patch"};
  static constexpr std::array<std::string_view, 10> add = {
      "-A", "--all", "-u", "--update", "-n", "--dry-run", "-v", "--verbose", "-N",
      "--intent-to-add"};
  static constexpr std::array<std::string_view, 13> commit = {
      "-m=", "--message=", "-a", "--all", "--amend", "--no-edit", "-q", "--quiet", "-v",
      "--allow-empty", "-s", "--signoff", "--author="};
  static constexpr std::array<std::string_view, 14> branch = {
      "-a", "-r", "-v", "-vv", "--list", "--show-current", "-d", "-D", "-m", "-M",
      "--contains=", "--merged", "--no-merged", "--all"};
  static constexpr std::array<std::string_view, 7> revParse = {
      "--show-toplevel", "--abbrev-ref", "--short", "--short=", "--verify",
      "--is-inside-work-tree", "--show-prefix"};
  static constexpr std::array<std::string_view, 10> lsFiles = {
      "-m", "-o", "-d", "-c", "--others", "--cached", "--modified", "--deleted",
      "--exclude-standard", "-z"};
  static constexpr std::array<std::string_view, 6> blame = {
      "-L=", "-w", "-e", "--line-porcelain", "--porcelain", "-s"};
  if (sub == "status") return status;
  if (sub == "diff") return diff;
  if (sub == "log") return log;
  if (sub == "show") return show;
  if (sub == "add") return add;
  if (sub == "commit") return commit;
  if (sub == "branch") return branch;
  if (sub == "rev-parse") return revParse;
  if (sub == "ls-files") return lsFiles;
  if (sub == "blame") return blame;
  return {};
}

// Shells whose "-c" argument is parsed as a line.
constexpr std::array<std::string_view, 6> kLineShells = {"/bin/sh", "sh",        "/bin/bash",
                                                         "bash",    "/bin/dash", "dash"};

// Fragments of a repository config (lower-cased) that can run programs or redirect git.
constexpr std::array<std::string_view, 19> kRiskyGitConfig = {
    "[filter",     "[include", "[includeif", "attributesfile", "[gpg",      "gpg.program",
    "program =",   "program=", "textconv",   "external",       "fsmonitor", "hookspath",
    "[alias",      "sshcommand", "askpass",  "editor",         "pager",     "[credential",
    "worktree"};

// The largest repository config that is read; a larger one counts as risky.
constexpr std::size_t kGitConfigLimit = 1 << 20;

template <typename List>
bool contains(const List& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool hasGlobChar(std::string_view w) { return w.find_first_of("*?[") != std::string_view::npos; }

// The glob-word form "^[A-Za-z0-9._*?\[\]-]+$": no "/" and nothing the shell would
// treat specially.
bool globWordShape(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (isLetter(c) || isDigit(c)) continue;
    switch (c) {
      case '.': case '_': case '*': case '?': case '[': case ']': case '-':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// A path word resolved against the command's working directory and judged.
std::string_view judgeLiteral(const grantCtx& ctx, std::string_view word, bool write) {
  auto at = ctx.resolveAt(ctx.cwd, word);
  if (!at) return kShellUnreadable;
  return ctx.pathWhy(*at, write);
}

// The value of a text operand: after "=" for a long option, after the first two
// characters for a longer single-dash word, empty for "-" and two-character options.
std::string_view textValue(std::string_view w) {
  if (w.starts_with("--")) {
    const std::size_t eq = w.find('=');
    return eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1);
  }
  if (w.starts_with("-")) return w.size() > 2 ? w.substr(2) : std::string_view();
  return w;
}

// A path operand of a tool: the checks that every path operand passes, also after "--".
std::string_view pathOperand(const grantCtx& ctx, const shCmd& cmd, std::size_t i,
                             const grantProg& p) {
  const std::string& w = cmd.words[i];
  const bool glob = i < cmd.globs.size() && cmd.globs[i];
  if (p.noArgs) return kGrantNotAllowlisted;
  if (glob && p.write) return kGrantDeleteMany;
  if (auto why = pathArg(ctx, w, p.write, glob); !why.empty()) return why;
  if (p.write && !glob) {
    auto at = ctx.resolveAt(ctx.cwd, w);
    if (!at) return kShellUnreadable;
    if (dirExists(*at) && dirHasTamper(*at)) return kGrantAgentConfig;
  }
  return {};
}

// The last step of every runner: the operands as text, then "runner" unless the grant
// trusts.
std::string_view runnerDone(const grantCtx& ctx, const shCmd& cmd, std::size_t first) {
  if (auto why = operands(ctx, first, cmd, grantProg{}); !why.empty()) return why;
  return ctx.mode == "trust" ? std::string_view() : kGrantRunner;
}

// The find rule: fixed tests and operators, then every path-like word judged for
// reading.
std::string_view allowFind(const grantCtx& ctx, const shCmd& cmd) {
  static constexpr std::array<std::string_view, 4> bare = {"-a", "-o", "-not", "-print"};
  static constexpr std::array<std::string_view, 7> withArg = {
      "-name", "-iname", "-size", "-type", "-mtime", "-maxdepth", "-mindepth"};
  for (std::size_t i = 1; i < cmd.words.size(); ++i) {
    const std::string& w = cmd.words[i];
    if (!w.starts_with("-")) continue;
    if (contains(bare, w)) continue;
    if (contains(withArg, w)) {
      ++i;
      continue;
    }
    return kGrantNotAllowlisted;
  }
  for (std::size_t i = 1; i < cmd.words.size(); ++i) {
    if (!pathish(cmd.words[i])) continue;
    const bool glob = i < cmd.globs.size() && cmd.globs[i];
    if (auto why = pathArg(ctx, cmd.words[i], false, glob); !why.empty()) return why;
  }
  return {};
}

bool badUploadName(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name == "." || name == "..";
}

// The resolved path of word with its last element left as it is (the parent resolved):
// where a rename onto word lands when word is a symbolic link.
std::optional<std::string> linkLocation(const grantCtx& ctx, std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  const std::size_t slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string parent;
  if (slash == std::string_view::npos) {
    auto at = ctx.resolveAt(ctx.cwd, ".");
    if (!at) return std::nullopt;
    parent = *at;
  } else {
    auto at = ctx.resolveAt(ctx.cwd, slash == 0 ? std::string_view("/") : word.substr(0, slash));
    if (!at) return std::nullopt;
    parent = *at;
  }
  return base::joinPath(parent, name);
}

grantVerdict uploadVerdict(const grantCtx& ctx, const ExecStart& req) {
  const std::string& dst = req.Args[4];
  const std::string& name = req.Args[5];
  auto at = ctx.resolveAt(ctx.cwd, dst);
  if (!at) return {"write", dst, std::string(kShellUnreadable)};
  std::string target = *at;
  if (!name.empty() && dirExists(*at)) {
    if (badUploadName(name)) return {"write", dst, std::string(kShellUnreadable)};
    target = base::joinPath(*at, name);
  }
  std::string why(ctx.pathWhy(target, true));
  // The script renames its file onto the destination: when the destination is a link to
  // a file, the link itself is replaced, in the link's own directory.
  if (why.empty() && target == *at) {
    struct stat st;
    auto loc = linkLocation(ctx, dst);
    if (!loc) {
      why = kShellUnreadable;
    } else if (::lstat(loc->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      why = ctx.pathWhy(*loc, true);
    }
  }
  return {"write", std::move(target), std::move(why)};
}

}  // namespace

const grantProg* grantSimpleTool(std::string_view name) {
  for (const namedProg& t : simpleTools())
    if (t.name == name) return &t.prog;
  return nullptr;
}

bool isGrantSimpleTool(std::string_view name) {
  return name == "find" || name == "git" || grantSimpleTool(name) != nullptr;
}

bool isGrantRunner(std::string_view name) { return contains(kRunners, name); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view grantEnvRisky(std::string_view name) {
  static constexpr std::array<std::string_view, 19> fixed = {
      "LANG",     "TERM",        "NO_COLOR",         "FORCE_COLOR",
      "CI",       "TZ",          "COLUMNS",          "LINES",
      "DEBUG",    "VERBOSE",     "RUST_BACKTRACE",   "RUST_LOG",
      "NODE_ENV", "GOFLAGS",     "GOOS",             "GOARCH",
      "CGO_ENABLED", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE"};
  if (contains(fixed, name)) return {};
  // LC_[A-Z]+
  if (name.size() > 3 && name.starts_with("LC_") &&
      std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return {};
  return kGrantEnv;
}

std::string execShownCommand(const ExecStart& s) {
  if (!s.Argv()) return s.Args.empty() ? std::string() : s.Args[0];
  auto plain = [](std::string_view a) {
    if (a.empty()) return false;
    for (char c : a) {
      if (isLetter(c) || isDigit(c)) continue;
      if (std::string_view("_./:=@%+,-").find(c) == std::string_view::npos) return false;
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < s.Args.size(); ++i) {
    if (i) out.push_back(' ');
    const std::string& a = s.Args[i];
    if (plain(a)) {
      out += a;
      continue;
    }
    out.push_back('\'');
    for (char c : a) {
      if (c == '\'') out += "'\\''";
      else out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

std::string_view pathArg(const grantCtx& ctx, std::string_view word, bool write, bool glob) {
  // A word the shell does not expand is opened as it stands, glob characters and all.
  if (!glob || !hasGlobChar(word)) return judgeLiteral(ctx, word, write);
  // Glob words hold no "/" (allowCmd refuses others): the shell matches them against
  // the names of the working directory, as fnmatch does with a leading period matched
  // only explicitly.
  if (word.find('/') != std::string_view::npos) return kShellUnreadable;
  const std::string pattern(word);
  DIR* d = ::opendir(ctx.cwd.c_str());
  if (!d) return kShellUnreadable;
  std::vector<std::string> matches;
  bool failed = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const int m = ::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD);
    if (m == 0) {
      matches.emplace_back(e->d_name);
      if (matches.size() > kGrantGlobLimit) break;
    } else if (m != FNM_NOMATCH) {
      failed = true;
      break;
    }
    errno = 0;
  }
  if (errno != 0) failed = true;
  ::closedir(d);
  if (failed) return kShellUnreadable;
  if (matches.size() > kGrantGlobLimit) return kGrantDeleteMany;
  // Without a match the shell passes the word itself, which then names a file as it
  // stands.
  if (matches.empty()) return judgeLiteral(ctx, word, write);
  std::sort(matches.begin(), matches.end());
  // Each match is one name in the working directory (never "." or ".."): its resolved
  // path is the resolved directory joined with it, or the link's target.
  auto dirAt = ctx.resolveAt(ctx.cwd, ".");
  if (!dirAt) return kShellUnreadable;
  for (const std::string& m : matches) {
    std::string p = base::joinPath(*dirAt, m);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto at = ctx.resolveAt(*dirAt, m);
      if (!at) return kShellUnreadable;
      p = std::move(*at);
    }
    if (auto why = ctx.pathWhy(p, write); !why.empty()) return why;
  }
  return {};
}

std::string_view operands(const grantCtx& ctx, std::size_t first, const shCmd& cmd,
                          const grantProg& p) {
  const bool allText = p.text >= kGrantAllText;
  long textLeft = p.text;
  int paths = 0;
  for (std::size_t i = first; i < cmd.words.size(); ++i) {
    const std::string& w = cmd.words[i];
    const bool glob = i < cmd.globs.size() && cmd.globs[i];
    if (!allText && w == "--") {
      // Every later word is a path operand, held to the same checks as the others.
      for (std::size_t j = i + 1; j < cmd.words.size(); ++j) {
        if (auto why = pathOperand(ctx, cmd, j, p); !why.empty()) return why;
        ++paths;
      }
      break;
    }
    if (!allText && w.size() > 1 && w.front() == '-') {
      if (w.find_first_of("/~") != std::string::npos || w.find("..") != std::string::npos)
        return kShellUnreadable;
      if (w.starts_with("--")) {
        const std::string_view name = std::string_view(w).substr(0, w.find('='));
        if (!contains(p.longs, name)) return kGrantNotAllowlisted;
      } else {
        for (std::size_t k = 1; k < w.size(); ++k)
          if (p.opts.find(w[k]) == std::string_view::npos) return kGrantNotAllowlisted;
      }
      continue;
    }
    if (textLeft <= 0) {
      if (auto why = pathOperand(ctx, cmd, i, p); !why.empty()) return why;
      ++paths;
      continue;
    }
    const std::string_view value = textValue(w);
    if (hasDotDot(value)) return kShellUnreadable;
    if (!value.empty() && pathish(value))
      if (auto why = pathArg(ctx, value, p.write, glob); !why.empty()) return why;
    --textLeft;
  }
  if (p.maxOps > 0 && paths > p.maxOps) return kGrantDeleteMany;
  return {};
}

std::string_view runnerOpts(std::string_view runner, std::span<const std::string> words) {
  const auto list = runnerOptions(runner);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--") break;
    if (!w.starts_with("-") || w == "-") continue;
    const std::size_t eq = w.find('=');
    const bool hasValue = eq != std::string_view::npos && eq != 0;
    const std::string_view name = hasValue ? w.substr(0, eq) : w;
    bool ok = false;
    for (std::string_view e : list) {
      if (e == name && !hasValue) {
        ok = true;
      } else if (e.ends_with("=") && e.substr(0, e.size() - 1) == name) {
        ok = true;
        if (!hasValue) ++i;  // the next word is the value
      } else if (e.ends_with("=") && !e.starts_with("--") && name.size() > e.size() - 1 &&
                 name.starts_with(e.substr(0, e.size() - 1))) {
        ok = true;  // an attached short value such as -j4
      }
      if (ok) break;
    }
    if (!ok) return kGrantCode;
  }
  return {};
}

std::string_view allowRunner(const grantCtx& ctx, const shCmd& cmd) {
  const std::vector<std::string>& w = cmd.words;
  const std::string& prog = w[0];
  for (std::size_t i = 1; i < w.size(); ++i)
    if (isAssign(w[i])) return kGrantCode;
  const auto rest = [&](std::size_t from) {
    return std::span<const std::string>(w).subspan(std::min(from, w.size()));
  };
  if (prog == "npm" || prog == "pnpm" || prog == "yarn" || prog == "go" || prog == "cargo") {
    if (w.size() < 2 || !contains(runnerCommands(prog), w[1])) return kGrantNotAllowlisted;
    const std::string& sub = w[1];
    if (sub == "install" || sub == "ci")
      for (std::size_t i = 2; i < w.size(); ++i)
        if (!w[i].starts_with("-")) return kGrantInstall;
    const bool freeArgs = sub == "run" && (prog == "npm" || prog == "pnpm" || prog == "yarn");
    if (!freeArgs)
      if (auto why = runnerOpts(prog, rest(2)); !why.empty()) return why;
    return runnerDone(ctx, cmd, 1);
  }
  if (prog == "make" || prog == "pytest") {
    if (auto why = runnerOpts(prog, rest(1)); !why.empty()) return why;
    return runnerDone(ctx, cmd, 1);
  }
  const bool python = prog == "python" || prog == "python3";
  if (python && w.size() >= 3 && w[1] == "-m" && (w[2] == "pytest" || w[2] == "unittest")) {
    if (auto why = runnerOpts("pytest", rest(3)); !why.empty()) return why;
    return runnerDone(ctx, cmd, 3);
  }
  // node, bash, sh, python, python3: a script file of the folder.
  if (w.size() < 2 || w[1].starts_with("-")) return kGrantCode;
  auto at = ctx.resolveAt(ctx.cwd, w[1]);
  if (!at) return kShellUnreadable;
  if (auto why = ctx.pathWhy(*at, false); !why.empty()) return why;
  struct stat st;
  if (::lstat(at->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kGrantCode;
  return runnerDone(ctx, cmd, 1);
}

std::string_view allowGit(const grantCtx& ctx, const shCmd& cmd) {
  const std::vector<std::string>& w = cmd.words;
  if (w.size() < 2 || !contains(kGitCommands, w[1])) return kGrantNotAllowlisted;
  const auto opts = gitOptions(w[1]);
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string_view o = w[i];
    if (o == "--") break;
    if (!o.starts_with("-") || o == "-") continue;
    const std::size_t eq = o.find('=');
    const std::string_view name = o.substr(0, eq);
    bool ok = false;
    for (std::string_view e : opts) {
      if (e.ends_with("=")) {
        if (name == e.substr(0, e.size() - 1)) {
          ok = true;
          if (eq == std::string_view::npos && !e.starts_with("--")) ++i;  // value follows
        }
      } else if (e.ends_with("*")) {
        const std::string_view stem = e.substr(0, e.size() - 1);
        ok = o.size() > stem.size() && o.starts_with(stem);
      } else {
        ok = o == e;
      }
      if (ok) break;
    }
    if (!ok) return kGrantNotAllowlisted;
  }
  if (auto why = gitConfigRisky(ctx.cwd); !why.empty()) return why;
  return operands(ctx, 2, cmd, grantProg{});
}

std::string_view gitConfigRisky(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return {};
  std::string d = base::cleanPath(dir);
  while (true) {
    if (fileExists(base::joinPath(d, "HEAD")) && dirExists(base::joinPath(d, "objects")) &&
        fileExists(base::joinPath(d, "config")))
      return kGrantAgentConfig;
    const std::string git = base::joinPath(d, ".git");
    struct stat st;
    if (::lstat(git.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return kGrantAgentConfig;  // a linked worktree or submodule
      if (fileExists(base::joinPath(git, "commondir")) || fileExists(base::joinPath(git, "gitdir")))
        return kGrantAgentConfig;
      if (fileExists(base::joinPath(git, "info/attributes"))) return kGrantAgentConfig;
      // Opened without blocking: a FIFO or a device in place of the config must not stall
      // the gate; git would read whatever it yields, so it counts as risky.
      const std::string cfgPath = base::joinPath(git, "config");
      base::OwnedFd fd(::open(cfgPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) return {};
      struct stat cst;
      if (::fstat(fd.get(), &cst) != 0) return {};
      if (!S_ISREG(cst.st_mode)) return kGrantAgentConfig;
      const auto text = base::readFdBounded(fd.get(), kGitConfigLimit);
      if (!text) return {};
      if (text->size() > kGitConfigLimit) return kGrantAgentConfig;
      const std::string lower = base::lowerASCII(*text);
      for (std::string_view f : kRiskyGitConfig)
        if (lower.find(f) != std::string::npos) return kGrantAgentConfig;
      return {};
    }
    if (d == "/") return {};
    d = base::dirOf(d);
  }
}

std::string_view allowCmd(const grantCtx& ctx, const shCmd& cmd) {
  for (const shRedir& r : cmd.redirs) {
    if (r.dup) continue;
    auto at = ctx.resolveAt(ctx.cwd, r.path);
    if (!at) return kShellUnreadable;
    if (auto why = ctx.pathWhy(*at, r.write); !why.empty()) return why;
  }
  if (cmd.words.empty()) return kShellUnreadable;
  for (std::size_t i = 0; i < cmd.words.size(); ++i) {
    const std::string& w = cmd.words[i];
    if (i < cmd.globs.size() && cmd.globs[i] && (w.starts_with(".") || !globWordShape(w)))
      return kShellUnreadable;
    if (w.starts_with("=")) return kShellUnreadable;
  }
  const std::string& prog = cmd.words[0];
  if (isAssign(prog)) return kShellUnreadable;
  if (prog.find('/') == std::string::npos) {
    if (isGrantRunner(prog)) return allowRunner(ctx, cmd);
    if (!isGrantSimpleTool(prog)) return kGrantNotAllowlisted;
    if (prog == "git") return allowGit(ctx, cmd);
    if (prog == "find") return allowFind(ctx, cmd);
    return operands(ctx, 1, cmd, *grantSimpleTool(prog));
  }
  auto at = ctx.resolveAt(ctx.cwd, prog);
  if (!at) return kShellUnreadable;
  if (!ctx.pathWhy(*at, false).empty()) return kGrantProgramOutside;
  if (auto why = operands(ctx, 1, cmd, grantProg{}); !why.empty()) return why;
  return kGrantRunner;
}

grantVerdict classify(grantCtx& ctx, ExecStart& req) {
  const std::string shown = execShownCommand(req);
  auto exec = [&](std::string_view why) {
    return grantVerdict{"exec", shown, std::string(why)};
  };
  if ((req.Flags & (kExecFlagPTY | kExecFlagPower)) != 0) return exec(kGrantPower);
  if (req.Shell != kExecShellDefault && req.Shell != kExecShellLogin)
    return exec(kShellUnreadable);
  for (const ExecEnvPair& e : req.Env)
    if (!grantEnvRisky(e.Name).empty()) return exec(kGrantEnv);

  // The client's recognised scripts, which run in the home directory.
  const std::vector<std::string>& a = req.Args;
  if (req.Argv() && a.size() >= 4 && a[0] == "/bin/sh" && a[1] == "-c" && req.Cwd.empty()) {
    ctx.cwd = ctx.home;
    if (a[2] == kGrantUploadScript && a[3] == kGrantCpName && a.size() >= 6)
      return uploadVerdict(ctx, req);
    if (a[2] == kGrantDownloadScript && a[3] == kGrantCpName && a.size() >= 5) {
      auto at = ctx.resolveAt(ctx.cwd, a[4]);
      if (!at) return {"read", a[4], std::string(kShellUnreadable)};
      std::string why(ctx.pathWhy(*at, false));
      return {"read", std::move(*at), std::move(why)};
    }
    if (a[2] == kGrantShotScript && a[3] == kGrantShotName)
      return {"shot", std::string(kGrantScreenshot),
              ctx.mode == "trust" ? std::string() : std::string(kGrantScreenshot)};
  }

  // The working directory: the record's, else the grant's folder.
  const std::string& dir = req.Cwd.empty() ? ctx.folder : req.Cwd;
  if (dir.empty() || dir.front() != '/') return exec(kShellUnreadable);
  auto cwd = ctx.resolveAt("/", dir);
  if (!cwd) return exec(kShellUnreadable);
  if (auto why = ctx.pathWhy(*cwd, false); !why.empty()) return exec(why);
  ctx.cwd = *cwd;

  std::vector<shCmd> cmds;
  if (req.Argv()) {
    if (a.size() == 3 && contains(kLineShells, a[0]) && a[1] == "-c") {
      auto parsed = parseShell(a[2]);
      if (!parsed) return exec(kShellUnreadable);
      cmds = std::move(*parsed);
    } else if (a.empty()) {
      return exec(kShellUnreadable);
    } else {
      shCmd one;
      one.words = a;
      one.globs.assign(a.size(), false);
      cmds.push_back(std::move(one));
    }
  } else {
    if (a.size() != 1) return exec(kShellUnreadable);
    auto parsed = parseShell(a[0]);
    if (!parsed) return exec(kShellUnreadable);
    cmds = std::move(*parsed);
  }

  bool runner = false;
  for (const shCmd& c : cmds) {
    const std::string_view why = allowCmd(ctx, c);
    if (why == kGrantRunner) {
      runner = true;
    } else if (!why.empty()) {
      return exec(why);
    }
  }

  req.Cwd = ctx.cwd;
  req.Flags = static_cast<std::uint8_t>(
      (req.Flags & (kExecFlagStdin | kExecFlagJob | kExecFlagBackground)) | kExecFlagArgv);
  req.Shell = kExecShellDefault;
  req.Args = {"/bin/sh", "-c", renderShell(cmds)};
  return exec(runner && ctx.mode != "trust" ? kGrantRunner : std::string_view());
}

}  // namespace mossgate::termhost
