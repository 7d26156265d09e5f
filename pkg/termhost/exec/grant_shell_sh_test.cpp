// The parser against the real shells: for every accepted line, what dash and bash pass
// to each program (its arguments and where its descriptors 0, 1 and 2 point) must equal
// what parseShell says; and the line renderShell writes must run the same programs with
// the same arguments, globs expanded behind "./" and git hardened.
//
// The programs are probes: "t" (exits 0), "f" (exits 1) and "git" (exits 0), links to
// this test program, which acts as the probe when MG_SHPROBE_OUT is set (see
// shellProbe below) and writes one record file per run.
#include "pkg/termhost/exec/grant_shell.h"

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/quote.h"
#include "test/support/build.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace {

constexpr char kProbeEnv[] = "MG_SHPROBE_OUT";

std::string fdTarget(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return "closed";
  std::string t(buf, static_cast<std::size_t>(n));
  if (t.starts_with("pipe:")) return "pipe";
  return t;
}

// Runs before main in every process of this program; in a probe process it writes the
// record "<arg0><arg1>..." then "\x01" and the targets of descriptors 0, 1 and 2, and
// exits without starting the tests.
__attribute__((constructor)) void shellProbe() {
  const char* out = std::getenv(kProbeEnv);
  if (!out) return;
  std::string cmdline;
  if (const int cfd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); cfd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(cfd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(cfd);
  }
  std::string rec;
  std::string name;
  std::size_t start = 0;
  for (int i = 0; start < cmdline.size(); ++i) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    const std::string arg = cmdline.substr(start, end - start);
    if (i == 0) name = arg.substr(arg.rfind('/') + 1);
    rec += "<" + arg + ">";
    start = end + 1;
  }
  for (int fd = 0; fd < 3; ++fd) rec += "\x01" + fdTarget(fd);
  const std::string path = std::string(out) + "/rec." + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, rec.data(), rec.size());
    ::close(fd);
  }
  ::_exit(name == "f" ? 1 : 0);
}

}  // namespace

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;

// Files the work folder holds: glob targets, redirection targets, and "-rf", which a
// bare glob would turn into an option.
const std::vector<std::string> kWorkFiles = {"a.txt", "b.txt", "c.md",  "-rf",   "out1",
                                             "out 2", "o'q",   "in1",   "x y.txt", "ab",
                                             "abc",   "b1",    "z]"};

class ShellDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_ / "bin";
    work_ = tmp_ / "work";
    rec_ = tmp_ / "rec";
    fs::create_directories(bin_);
    fs::create_directories(work_ / "sub");
    fs::create_directories(rec_);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (const char* probe : {"t", "f", "git"}) fs::create_symlink(self, bin_ / probe);
    for (const std::string& f : kWorkFiles) std::ofstream(work_ / f) << "x";
    std::ofstream(work_ / "sub" / "s.txt") << "x";
    work_ = fs::canonical(work_);
    rec_ = fs::canonical(rec_);
    ASSERT_EQ(work_.string().find_first_of("*?[\\"), std::string::npos);
  }

  struct Run {
    std::vector<std::string> records;  // sorted
    int status = -1;
    std::string err;
  };

  // Starts shell -c line in the work folder; its probes and its stdout and stderr files
  // go to the folder rec, which is emptied first.
  pid_t start(const fs::path& rec, const std::string& shell, const std::string& line) {
    fs::create_directories(rec);
    for (const auto& e : fs::directory_iterator(rec)) fs::remove(e.path());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (rec / "stdout").string(), err = (rec / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, work_.c_str());
    const std::string path = "PATH=" + bin_.string();
    const std::string probe = std::string(kProbeEnv) + "=" + rec.string();
    std::vector<char*> env = {const_cast<char*>(path.c_str()), const_cast<char*>("LC_ALL=C"),
                              const_cast<char*>(probe.c_str()), nullptr};
    std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(line.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, shell.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static Run collect(const fs::path& rec, pid_t pid) {
    Run r;
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    for (const auto& e : fs::directory_iterator(rec)) {
      const std::string name = e.path().filename().string();
      std::ifstream in(e.path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (name.starts_with("rec.")) r.records.push_back(body);
      else if (name == "stderr") r.err = body;
    }
    std::sort(r.records.begin(), r.records.end());
    return r;
  }

  Run run(const std::string& shell, const std::string& line) {
    return collect(rec_ / "0", start(rec_ / "0", shell, line));
  }

  // The arguments the shell makes of a glob word: its matches in the work folder,
  // sorted, or the word itself without a match.
  std::vector<std::string> expand(const std::string& w) const {
    const bool abs = w.starts_with("/");
    const std::string prefix = work_.string() + "/";
    const std::string pattern = abs ? w : prefix + w;
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string m = g.gl_pathv[i];
        if (!abs && m.starts_with(prefix)) m = m.substr(prefix.size());
        out.push_back(m);
      }
    }
    ::globfree(&g);
    return out;
  }

  // The records the shell should leave for the parse: the and-or lists and pipelines
  // run as /bin/sh runs them, each probe with its expanded arguments and descriptors.
  // rendered: as renderShell writes it (git hardened, globs behind "./").
  std::vector<std::string> expected(const std::vector<shCmd>& cmds, bool rendered,
                                    const fs::path& rec) const {
    std::vector<std::string> recs;
    int status = 0;
    std::string before;  // the operator before the current pipeline
    std::size_t i = 0;
    while (i < cmds.size()) {
      std::size_t j = i;
      while (j + 1 < cmds.size() && cmds[j].sep == "|") ++j;
      const bool runIt = before.empty() || before == ";" || (before == "&&" && status == 0) ||
                         (before == "||" && status != 0);
      if (runIt) {
        for (std::size_t k = i; k <= j; ++k) {
          const shCmd c = rendered ? hardenGit(cmds[k]) : cmds[k];
          std::array<std::string, 3> fd = {k > i ? "pipe" : "/dev/null",
                                           k < j ? "pipe" : (rec / "stdout").string(),
                                           (rec / "stderr").string()};
          for (const shRedir& r : c.redirs) {
            const bool hasPrefix = r.op[0] == '1' || r.op[0] == '2';
            const int to = hasPrefix ? r.op[0] - '0' : (r.op.find('>') != std::string::npos ? 1 : 0);
            if (r.dup) fd[to] = fd[r.op.back() - '0'];
            else fd[to] = r.path.starts_with("/") ? r.path : (work_ / r.path).string();
          }
          std::string rec;
          for (std::size_t w = 0; w < c.words.size(); ++w) {
            if (!c.globs[w]) {
              rec += "<" + c.words[w] + ">";
              continue;
            }
            const std::string pat =
                rendered && !c.words[w].starts_with("/") ? "./" + c.words[w] : c.words[w];
            for (const std::string& m : expand(pat)) rec += "<" + m + ">";
          }
          for (const std::string& t : fd) rec += "\x01" + t;
          if (!c.words.empty()) recs.push_back(rec);
        }
        const shCmd& last = cmds[j];
        status = last.words.empty() ? 0 : (last.words[0] == "f" ? 1 : 0);
      }
      before = cmds[j].sep;
      i = j + 1;
    }
    std::sort(recs.begin(), recs.end());
    return recs;
  }

  static std::string showRecs(const std::vector<std::string>& recs) {
    std::string out;
    for (const std::string& r : recs) out += "\n    " + base::quote(r);
    return out;
  }

  // Checks one line in both shells, as typed and as rendered (the four runs at once);
  // returns false when the parser refused it. typed false checks only the rendered line,
  // for lines the parser reads more leniently than /bin/sh.
  bool check(const std::string& line, bool typed = true) {
    auto cmds = parseShell(line);
    if (!cmds) return false;
    const std::string rendered = renderShell(*cmds);
    struct Job {
      std::string shell;
      bool asRendered;
      fs::path rec;
      pid_t pid;
    };
    std::vector<Job> jobs;
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      for (bool asRendered : {false, true}) {
        if (!asRendered && !typed) continue;
        const fs::path rec = rec_ / std::to_string(jobs.size());
        jobs.push_back({shell, asRendered, rec, start(rec, shell, asRendered ? rendered : line)});
      }
    }
    for (const Job& j : jobs) {
      const Run got = collect(j.rec, j.pid);
      auto want = expected(*cmds, j.asRendered, j.rec);
      EXPECT_EQ(got.records, want)
          << j.shell << (j.asRendered ? " rendered " : " typed ")
          << base::quote(j.asRendered ? rendered : line) << "\n  from line " << base::quote(line)
          << "\n  got:" << showRecs(got.records) << "\n  want:" << showRecs(want)
          << "\n  stderr: " << got.err;
    }
    return true;
  }

  testsupport::TempDir tmp_;
  fs::path bin_, work_, rec_;
};

TEST_F(ShellDiff, TableLinesMatchDashAndBash) {
  const std::vector<std::string> lines = {
      "t -la",
      "t 'a b'\"c\" x'' \"\" ''",
      "t '$HOME' '`id`' '\\' '!' '#' '~' 'a\nb' \"it's\" \"a\tb\"",
      "t *.txt '*.txt' \"a?\" a?? 'a'* [ab] [a-c]* z] a]b *",
      "t -- -rf* -r?",
      "t sub/*.txt /dev/nul?",
      "t a=b FOO=1 %@+,:.-_/ \x7f h\xc3\xa9llo \xe2\x82\xac \x81\x82\x83\x84\x85\x86\x87\x88 \xff",
      "t 2>&1 | t log",
      "t >&2 x; t 1>&2",
      "t 2> 'out 2' >>out1 <in1",
      "t \"2\">out1 2''>out1 a>out1 a2>out1 1>out1",
      "t 2<in1 1<in1",
      ">out1 t x <in1 y",
      ">out1",
      "t >'out 2' >\"o'q\" </dev/null",
      "t && f || t",
      "f || t && t",
      "f && t || t; f; t",
      "f | t && t | f || t",
      "t | f || t",
      "t\n\nt\n t",
      "t |\nt &&\nt",
      "git log -n 5 >out1 && t *.txt",
      "git diff --stat *.md; git blame a.txt; git status -s; git show x",
      "git; git log",
  };
  for (const std::string& line : lines) EXPECT_TRUE(check(line)) << "refused: " << base::quote(line);
  // Empty commands before ";" are skipped where /bin/sh would stop with a syntax error.
  for (const std::string line : {";t", "t && ; f || ; t", "t | ; t", "t;;t"})
    EXPECT_TRUE(check(line, false)) << "refused: " << base::quote(line);
}

// Random lines of the language (seeded, so a failure repeats).
class LineGen {
 public:
  explicit LineGen(unsigned seed) : rng_(seed) {}

  std::string line() {
    std::string out;
    const int lists = pick(1, 4);
    for (int l = 0; l < lists; ++l) {
      if (l > 0) out += oneOf({"; ", ";", "\n", " && ", "&&", "||", " || ", "&&\n", " ;\n"});
      const int cmds = pick(1, 3);
      for (int c = 0; c < cmds; ++c) {
        if (c > 0) out += oneOf({" | ", "|", " |\n"});
        out += command();
      }
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::string oneOf(std::initializer_list<const char*> xs) {
    return *(xs.begin() + pick(0, static_cast<int>(xs.size()) - 1));
  }
  char charOf(std::string_view set) { return set[static_cast<std::size_t>(pick(0, static_cast<int>(set.size()) - 1))]; }

  std::string command() {
    std::vector<std::string> parts;
    parts.push_back(oneOf({"t", "f", "t", "f", "'t'", "\"f\"", "t''", "''f", "git"}));
    const int args = pick(0, 4);
    for (int a = 0; a < args; ++a) parts.push_back(word());
    const int redirs = chance(40) ? pick(1, 3) : 0;
    for (int r = 0; r < redirs; ++r) {
      const auto at = parts.begin() + pick(0, static_cast<int>(parts.size()));
      parts.insert(at, redirection());
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += oneOf({" ", " ", "\t", "  "});
      out += parts[i];
    }
    return out;
  }

  std::string plain(std::string_view set, int max) {
    std::string s;
    const int n = pick(1, max);
    for (int i = 0; i < n; ++i) {
      if (chance(10)) s += oneOf({"\xc3\xa9", "\xe2\x82\xac", "\x81", "\x88\x85", "\x7f", "\xff"});
      else s.push_back(charOf(set));
    }
    return s;
  }

  std::string word() {
    static constexpr std::string_view kPlain =
        "abcxyzABZ0129-_./=%@+,:]";
    static constexpr std::string_view kSingle =
        "ab $\\\"!#~*?[]{}()<>;&|`^=\n\t\r\x01 .";
    static constexpr std::string_view kDouble = "ab '#~*?[]{}()<>;&|^=\n\t\r\x01 .";
    // Quoted pieces of a glob word hold nothing a pattern treats specially.
    static constexpr std::string_view kGlobQuoted = "ab #;&|<>(){}~=\n .";
    if (chance(25)) {
      std::string w = std::string(1, charOf("abcxz"));
      const int n = pick(1, 3);
      for (int i = 0; i < n; ++i) {
        switch (pick(0, 3)) {
          case 0: w += oneOf({"*", "?", "[ab]", "[a-c]", "[", "*.txt", "?.md"}); break;
          case 1: w += "'" + plain(kGlobQuoted, 3) + "'"; break;
          case 2: w += "\"" + plain(kGlobQuoted, 3) + "\""; break;
          default: w += std::string(1, charOf("abcxyz0189.-_")); break;
        }
      }
      return w;
    }
    std::string w;
    const int n = pick(1, 3);
    for (int i = 0; i < n; ++i) {
      switch (pick(0, 2)) {
        case 0: w += plain(kPlain, 4); break;
        case 1: w += "'" + (chance(15) ? std::string() : plain(kSingle, 4)) + "'"; break;
        default: w += "\"" + (chance(15) ? std::string() : plain(kDouble, 4)) + "\""; break;
      }
    }
    return w;
  }

  std::string redirection() {
    if (chance(25)) return oneOf({">&2", "2>&1", "1>&2", ">&1", "2>&2"});
    const bool write = chance(60);
    std::string op = write ? oneOf({">", ">>", "1>", "2>", "1>>", "2>>"}) : oneOf({"<", "<", "2<"});
    const std::string target =
        write ? oneOf({"out1", "'out 2'", "\"o'q\"", "/dev/null", "o\"u\"t1", "'in1'", "z]"})
              : oneOf({"in1", "'in1'", "\"x y.txt\"", "/dev/null", "a.txt"});
    return op + (chance(50) ? " " : "") + target;
  }

  std::mt19937 rng_;
};

TEST_F(ShellDiff, RandomLinesMatchDashAndBash) {
  LineGen gen(20261216);
  int accepted = 0;
  // Each line starts up to four shells and their probes (this program); an instrumented
  // build checks the first lines of the same sequence.
  const int total = testsupport::kSanitizedBuild ? 40 : 150;
  for (int n = 0; n < total; ++n) {
    const std::string line = gen.line();
    if (check(line)) ++accepted;
    if (HasFailure()) break;  // one report is enough
  }
  // The generator writes the accepted language only, apart from a redirection that
  // follows a word of digits.
  EXPECT_GT(accepted, total * 9 / 10);
}

// What the renderer buys: reserved words, assignments and builtins of a typed line lose
// their meaning once every word is quoted.
TEST_F(ShellDiff, RenderedLineRunsOnlyPlainPrograms) {
  for (const std::string line : {"if t; then t; fi", "FOO=1 t", "while f; do t; done",
                                 "alias t=f", "[ -e a.txt ]"}) {
    auto cmds = parseShell(line);
    if (!cmds) continue;  // refused already
    const Run rendered = run("/bin/sh", renderShell(*cmds));
    EXPECT_EQ(rendered.status, 127) << line << ": " << rendered.err;
    EXPECT_TRUE(rendered.records.empty()) << line << showRecs(rendered.records);
  }
}

}  // namespace
}  // namespace mossgate::termhost
