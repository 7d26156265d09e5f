// The pure parts of grants: the request record, the folder policy, ids, the environment,
// the audit suffix, the shown line, the process sweep and the mode setter's validation.
#include "pkg/termhost/exec/grant.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/exec/grant_path.h"
#include "pkg/termhost/proto/audit.h"
#include "platform/paths.h"

namespace mossgate::termhost {

std::optional<grantReq> grantParse(const ExecStart& s) {
  if (s.Args.size() == 1 && s.Args[0] == "grant_end") return grantReq{"end", {}, {}, {}};
  if (s.Args.size() != 4 || s.Args[0] != "grant") return std::nullopt;
  const std::string& mode = s.Args[1];
  if (mode != "normal" && mode != "trust") return std::nullopt;
  std::string_view secs = s.Args[3];
  if (!secs.empty() && secs.front() == '+') secs.remove_prefix(1);
  std::int64_t n = 0;
  if (secs.empty() || secs.front() == '+' || !base::parseInt(secs, n)) return std::nullopt;
  if (n < 1 || n > kGrantMaxTrustSecs) return std::nullopt;
  return grantReq{"grant", mode, s.Args[2], std::chrono::seconds(n)};
}

std::string grantBaseMode(std::string_view m) {
  if (m.empty() || m == "normal") return "normal";
  if (m == "trust") return "trust";
  return "strict";
}

bool grantSystemDir(std::string_view path) {
  static constexpr std::array<std::string_view, 24> dirs = {
      "/bin",  "/sbin", "/usr",  "/etc", "/var",  "/private",     "/System", "/Library",
      "/Applications", "/opt", "/boot", "/dev", "/proc", "/sys",  "/root",   "/lib",
      "/lib64", "/snap", "/srv", "/Volumes", "/mnt", "/media", "/run", "/tmp"};
  static constexpr std::array<std::string_view, 12> trees = {
      "/bin", "/sbin", "/usr", "/etc", "/System", "/Library", "/boot", "/dev", "/proc",
      "/sys", "/lib",  "/lib64"};
  for (std::string_view d : dirs)
    if (path == d) return true;
  for (std::string_view d : trees)
    if (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/') return true;
  return false;
}

GrantHomeFn& grantHomeHook() {
  static GrantHomeFn fn = []() -> std::optional<std::string> {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::string(h);
  };
  return fn;
}

namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string homeDir() {
  auto& fn = grantHomeHook();
  if (!fn) return {};
  auto h = fn();
  return h ? *h : std::string();
}

}  // namespace

grantFolder grantFolderCheck(std::string_view mode, std::string_view folder) {
  if (folder.empty()) {
    if (mode == "trust") return {};
    return {{}, "bad_folder"};
  }
  if (folder.front() != '/') return {{}, "bad_folder"};
  const std::string clean = base::cleanPath(folder);
  auto res = realPath(clean);
  struct stat st;
  if (!res || ::stat(res->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {{}, "bad_folder"};
  const std::string& r = *res;
  std::string home = homeDir();
  if (!home.empty())
    if (auto rh = realPath(home)) home = *rh;
  if (r == "/" || r == home || grantSystemDir(r) || grantSystemDir(clean) ||
      (r.starts_with("/private") && r.size() > 8 && grantSystemDir(r.substr(8))))
    return {{}, "folder_too_broad"};
  grantCtx ctx;
  ctx.home = home;
  ctx.rootDir = platform::rootSupportDir();
  if (!ctx.secretPath(r).empty() || !ctx.tamperPath(r, true).empty()) return {{}, "bad_folder"};
  if (!home.empty() && r.size() > home.size() + 1 && r.starts_with(home) && r[home.size()] == '/') {
    std::string_view rest = std::string_view(r).substr(home.size() + 1);
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.starts_with(".") || base::equalFold(first, "library")) return {{}, "bad_folder"};
  }
  if ((home + "/").starts_with(r + "/")) return {{}, "folder_too_broad"};
  return {r, {}};
}

std::string grantNewID() {
  std::array<std::uint8_t, 6> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // No secure random source: the id must still be unguessable, so take the kernel's.
    base::OwnedFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::read(fd.get(), b.data(), b.size()) != static_cast<ssize_t>(b.size()))
      std::abort();
  }
  return "g" + base::LowerHex(base::ByteView(b.data(), b.size()));
}

std::vector<std::string> grantEnv(const std::vector<std::string>& env, std::string_view id) {
  static constexpr std::array<std::string_view, 31> names = {
      "BASH_ENV",  "ENV",        "PROMPT_COMMAND", "IFS",         "SHELLOPTS",
      "BASHOPTS",  "PS4",        "CDPATH",         "NODE_OPTIONS", "NODE_PATH",
      "PYTHONPATH", "PYTHONSTARTUP", "PYTHONHOME", "PERL5OPT",    "PERL5LIB",
      "PERLLIB",   "RUBYOPT",    "RUBYLIB",        "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
      "CLASSPATH", "GCONV_PATH", "LESSOPEN",       "LESSCLOSE",   "MANPAGER",
      "PAGER",     "BROWSER",    "EDITOR",         "VISUAL",      "ZDOTDIR",
      "GOFLAGS"};
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    bool drop = e.starts_with(kGrantMarker);
    if (!drop && eq != std::string::npos) {
      std::string_view name = std::string_view(e).substr(0, eq);
      drop = name.starts_with("LD_") || name.starts_with("DYLD_") || name.starts_with("GIT_");
      for (std::string_view n : names) drop = drop || name == n;
    }
    if (!drop) out.push_back(e);
  }
  out.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  out.push_back(std::string(kGrantMarker) + std::string(id));
  return out;
}

std::string grantAuditCmd(std::string_view line) {
  if (line.size() <= kGrantAuditMax) return " cmd=" + auditQuote(line, kGrantAuditMax);
  std::string cut(line.substr(0, 2000));
  cut += " \u2026 ";
  cut += line.substr(line.size() - 2000);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), md.data());
  return " cmd=" + auditQuote(cut, 4200) + " cmd_len=" + std::to_string(line.size()) +
         " cmd_sha256=" + base::LowerHex(base::ByteView(md.data(), md.size()));
}

std::string grantShownLine(std::string_view line) {
  std::string s(line);
  for (char& ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) ch = ' ';
  }
  std::vector<char32_t> runes;
  for (std::string_view rest = s; !rest.empty();) {
    const base::DecodedRune r = base::decodeRune(rest);
    runes.push_back(r.rune);
    rest.remove_prefix(r.width);
  }
  if (runes.size() <= kGrantShownMax) return s;
  std::string out;
  for (std::size_t i = 0; i < 1000; ++i) base::appendRune(out, runes[i]);
  out += " \u2026 ";
  for (std::size_t i = runes.size() - 1000; i < runes.size(); ++i) base::appendRune(out, runes[i]);
  return out;
}

std::vector<int> grantMarkedPids(std::string_view entry) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    if (!base::parseInt(std::string_view(e->d_name), pid) || pid <= 1 || pid == self) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    base::OwnedFd fd(::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != me) continue;
    auto text = base::readFdBounded(fd.get(), 1 << 20);
    if (!text) continue;
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t nul = rest.find('\0');
      std::string_view one = rest.substr(0, nul);
      if (one == entry) {
        pids.push_back(pid);
        break;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  ::closedir(d);
  return pids;
}

void grantSweepMarkedDefault(const std::string& id) {
  const std::string entry = std::string(kGrantMarker) + id;
  const pid_t self = ::getpid();
  for (int pass = 0; pass < kGrantSweepPasses; ++pass) {
    int delivered = 0;
    for (int pid : grantMarkedPids(entry))
      if (pid > 1 && pid != self && ::kill(pid, SIGKILL) == 0) ++delivered;
    if (delivered == 0) return;
    std::this_thread::sleep_for(kGrantSweepGap);
  }
}

GrantSweepFn& grantSweepHook() {
  static GrantSweepFn fn = grantSweepMarkedDefault;
  return fn;
}

std::string grantRunnerKey(const ExecStart& s) {
  std::string k = s.Cwd;
  k.push_back('\0');
  for (std::size_t i = 0; i < s.Args.size(); ++i) {
    if (i) k.push_back('\0');
    k += s.Args[i];
  }
  return k;
}

}  // namespace mossgate::termhost
