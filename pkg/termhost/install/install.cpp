#include "pkg/termhost/install/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "pkg/base/files.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"

namespace mossgate::termhost {

namespace {

bool lowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A component of a safe path: [A-Za-z0-9_@+-][A-Za-z0-9._@+-]*
bool safeComponent(std::string_view c) {
  if (c.empty()) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    bool ok = letter(ch) || digit(ch) || ch == '_' || ch == '@' || ch == '+' || ch == '-' || (i > 0 && ch == '.');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Json InstallFile::toJson() const {
  base::Json j = base::Json::object();
  j["path"] = Path;
  j["mode"] = Mode;
  j["content"] = Content;
  return j;
}

base::Json installFilesJson(const InstallFiles& files) {
  base::Json a = base::Json::array();
  for (const auto& f : files) a.push_back(f.toJson());
  return a;
}

bool ValidUnixUser(std::string_view name) {
  if (name.empty() || name.size() > 32 || name == "root") return false;
  if (!lowerOrUnderscore(name[0])) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (!(lowerOrUnderscore(c) || digit(c) || c == '.' || c == '-')) return false;
  }
  return true;
}

bool SafeAbsPath(std::string_view path) {
  if (path.size() < 2 || path.size() > 256) return false;
  if (path.front() != '/' || path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    if (!safeComponent(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The lines, each ended by a newline.
std::string textLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

std::string launchdPlist(std::string_view label, std::string_view user, std::string_view home,
                         std::string_view bin) {
  const std::string h = xmlEscape(home);
  return textLines({
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
      "<plist version=\"1.0\">",
      "<dict>",
      "\t<key>Label</key>",
      "\t<string>" + xmlEscape(label) + "</string>",
      "\t<key>UserName</key>",
      "\t<string>" + xmlEscape(user) + "</string>",
      "\t<key>ProgramArguments</key>",
      "\t<array>",
      "\t\t<string>" + xmlEscape(bin) + "</string>",
      "\t\t<string>run</string>",
      "\t\t<string>--log</string>",
      "\t</array>",
      "\t<key>EnvironmentVariables</key>",
      "\t<dict>",
      "\t\t<key>HOME</key>",
      "\t\t<string>" + h + "</string>",
      "\t</dict>",
      "\t<key>WorkingDirectory</key>",
      "\t<string>" + h + "</string>",
      "\t<key>RunAtLoad</key>",
      "\t<true/>",
      "\t<key>KeepAlive</key>",
      "\t<true/>",
      "</dict>",
      "</plist>",
  });
}

std::string systemdUnit(std::string_view user, std::string_view home, std::string_view bin) {
  return textLines({
      "[Unit]",
      "Description=Mossgate headless host (remote terminal, remote edition)",
      "After=network-online.target",
      "Wants=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "User=" + std::string(user),
      "WorkingDirectory=" + std::string(home),
      "Environment=HOME=" + std::string(home),
      "ExecStart=" + std::string(bin) + " run",
      "Restart=always",
      "RestartSec=5",
      "# The terminal is the user's own shell, so no sandboxing that would change what the user can do in it.",
      "# KillMode=process: the shells belong to the session keeper (mossgate-host term-keeper), which outlives a "
      "restart",
      "# of the daemon (an update: SIGUSR2, or a crash), like ssh.service keeps sessions. A stop (SIGTERM) still "
      "ends every",
      "# shell: the daemon ends them itself.",
      "KillMode=process",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
}

std::expected<InstallFiles, std::string> InstallPlan(std::string_view os, std::string_view user,
                                                     std::string_view home, std::string_view bin) {
  if (!ValidUnixUser(user)) return std::unexpected(std::string(kErrInstallUserName));
  if (!SafeAbsPath(bin)) return std::unexpected(std::string(kErrInstallBinPath));
  if (!SafeAbsPath(home)) return std::unexpected(std::string(kErrInstallHomePath));
  if (os == "linux") return InstallFiles{{std::string(kSystemdUnitPath), "0644", systemdUnit(user, home, bin)}};
  if (os == "darwin")
    return InstallFiles{{std::string(kLaunchdPlistPath), "0644", launchdPlist(kLaunchdLabel, user, home, bin)}};
  return std::unexpected(std::string("install: only linux and darwin"));
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::string> UserStepEnv(std::string_view user, std::string_view home, const EnvLookup& lookup) {
  std::vector<std::string> env{
      "HOME=" + std::string(home),
      "USER=" + std::string(user),
      "LOGNAME=" + std::string(user),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "LANG=C.UTF-8",
  };
  static constexpr std::string_view kProxyNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                     "http_proxy",  "NO_PROXY",    "no_proxy"};
  for (auto name : kProxyNames) {
    std::string v = lookup ? lookup(name) : std::string();
    if (v.empty() || v.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) continue;
    env.push_back(std::string(name) + "=" + v);
  }
  // A development build's test root reaches the step too, so that it sees the same
  // relocated root files as its parent; testRoot() is never set in a release build.
  if (auto root = platform::testRoot()) env.push_back(std::string(platform::kTestRootEnv) + "=" + *root);
  return env;
}

std::expected<void, std::string> WriteSystemFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(path + ": is a symlink, refusing");
  // The atomic writer sets the mode on its temporary file explicitly (so the umask does
  // not matter), renames it over path (a link placed there meanwhile is replaced, never
  // followed) and flushes the directory. Its last step, opening and flushing the
  // directory, comes after the file is in place: a failure there does not undo the
  // write, so it is not reported.
  auto w = writeFileAtomic(path, data, mode);
  if (!w) {
    const std::string dir = base::dirOf(path);
    const std::string& e = w.error();
    if (e.rfind("open " + dir + ": ", 0) == 0 || e.rfind("sync " + dir + ": ", 0) == 0) return {};
  }
  return w;
}

}  // namespace mossgate::termhost
