#include "pkg/hostsys/layout.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "platform/paths.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {

namespace {

bool idChar(char c) { return base::isLetter(c) || base::isDigit(c) || c == '-'; }

}  // namespace

std::optional<std::string> BundleFromExecutable(std::string_view executable) {
  const std::string p = base::cleanPath(executable);
  const std::string suffix = "/" + std::string(platform::kBundleExecutable);
  if (p.empty() || p.front() != '/' || !p.ends_with(suffix)) return std::nullopt;
  std::string bundle = p.substr(0, p.size() - suffix.size());
  if (!bundle.ends_with(".app") || bundle.size() <= 5 || bundle.ends_with("/.app")) return std::nullopt;
  return bundle;
}

bool BundleInApplications(std::string_view path) {
  const std::string prefix = std::string(platform::kSysApplications.onLinux) + "/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  // [^/]+\.app: at least one character before ".app", no slash anywhere.
  if (name.size() < 5 || !name.ends_with(".app") || name.find('/') != std::string_view::npos) return false;
  if (name == "..app") return false;
  return base::cleanPath(path) == path;
}

std::expected<void, std::string> CheckBundlePath(const std::string& bundle, const LstatFunc& lstat,
                                                 const RealpathFunc& realpath) {
  if (!BundleInApplications(platform::unrootPath(bundle))) {
    return std::unexpected("the app is not directly in /Applications");
  }
  auto st = lstat(bundle);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return std::unexpected(bundle + ": not a real directory");
  auto real = realpath(bundle);
  if (!real || *real != bundle) return std::unexpected(bundle + ": its real path differs (symlink)");
  return {};
}

std::expected<struct stat, std::string> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(base::fileErrorText("lstat", path, errno));
  return st;
}

std::expected<std::string, std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::unexpected(base::fileErrorText("realpath", path, errno));
  return std::string(out.get());
}

bool ValidBundleID(std::string_view id) {
  if (id.size() >= 156) return false;
  std::size_t parts = 0;
  for (std::string_view part : base::split(id, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!idChar(c)) return false;
    }
    ++parts;
  }
  return parts >= 2;
}

}  // namespace mossgate::hostsys
