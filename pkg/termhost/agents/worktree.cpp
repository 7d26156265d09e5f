#include "pkg/termhost/agents/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/termhost/git/exclude.h"

namespace mossgate::termhost {

namespace {

const std::vector<std::string> kGitPrefix = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};

std::vector<std::string> withPrefix(std::initializer_list<std::string> args) {
  std::vector<std::string> v = kGitPrefix;
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

bool elemChar(char c, bool first) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

std::string lastElem(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const auto i = dir.rfind('/');
  return std::string(i == std::string_view::npos ? dir : dir.substr(i + 1));
}

std::string parentOf(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const auto i = dir.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(dir.substr(0, i));
}

std::string worktreeName(std::string_view dir, std::string_view branch) {
  std::string b(branch);
  for (char& c : b)
    if (c == '/') c = '-';
  return lastElem(dir) + "-" + b;
}

}  // namespace

bool attnValidBranch(std::string_view b) {
  if (b.empty() || b.size() > kAttnBranchMax) return false;
  if (b.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = b.find('/', start);
    const std::string_view e = b.substr(start, end == std::string_view::npos ? b.npos : end - start);
    if (e.empty() || !elemChar(e[0], true)) return false;
    for (char c : e.substr(1))
      if (!elemChar(c, false)) return false;
    if (e.ends_with(".lock") || e.ends_with(".")) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string attnWorktreePath(std::string_view dir, std::string_view branch) {
  return base::joinPath(parentOf(dir), worktreeName(dir, branch));
}

std::string attnWorktreeTarget(std::string_view dir, std::string_view branch,
                               const std::vector<std::string>& roots) {
  const std::string sib = attnWorktreePath(dir, branch);
  for (const std::string& r : roots)
    if (attnUnder(sib, r)) return sib;
  for (const std::string& r : roots)
    if (attnUnder(dir, r))
      return base::joinPath(base::joinPath(r, kAttnWorktreesFolder), worktreeName(dir, branch));
  return {};
}

AttnGitOut attnGitOutRunner(const AttnNewConfig& cfg) {
  if (cfg.GitOut) return cfg.GitOut;
  if (cfg.Git)
    return [git = cfg.Git](const base::ContextPtr& ctx,
                           const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
      auto r = git(ctx, args);
      if (!r) return std::unexpected(r.error());
      return std::string();
    };
  return attnGitOutOS;
}

AttnGitOut attnGitRunner(const AttnNewConfig& cfg) {
  if (cfg.Git)
    return [git = cfg.Git](const base::ContextPtr& ctx,
                           const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
      auto r = git(ctx, args);
      if (!r) return std::unexpected(r.error());
      return std::string();
    };
  return [](const base::ContextPtr& ctx,
            const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
    auto r = attnGitOutOS(ctx, args);
    if (!r) return std::unexpected(r.error());
    return std::string();
  };
}

std::expected<std::string, std::string> attnNewWorktree(const AttnNewConfig& cfg, const std::string& dir,
                                                        const std::string& branch,
                                                        const std::vector<std::string>& roots) {
  auto refuse = [](std::string_view w) { return std::unexpected(std::string(w)); };
  if (!attnValidBranch(branch)) return refuse("bad_branch");
  const base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), kAttnWorktreeTimeout);
  const AttnGitOut git = attnGitRunner(cfg);
  const AttnGitOut gitOut = attnGitOutRunner(cfg);
  if (!git(ctx, withPrefix({"check-ref-format", "--branch", branch}))) return refuse("bad_branch");

  // The folder must be the daemon's user's, checked on the open folder.
  {
    base::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return refuse("not_git");
  }
  if (!git(ctx, withPrefix({"-C", dir, "rev-parse", "--is-inside-work-tree"}))) return refuse("not_git");
  if (std::string r = attnGitFilters(gitOut, ctx, dir); !r.empty()) return std::unexpected(r);

  const std::string target = attnWorktreeTarget(dir, branch, roots);
  if (target.empty()) return refuse("outside_roots");
  {
    struct stat st {};
    if (!(::lstat(target.c_str(), &st) != 0 && errno == ENOENT)) return refuse("worktree_exists");
  }
  const std::string parent = parentOf(target);
  if (lastElem(parent) == kAttnWorktreesFolder) {
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return refuse("git_failed");
    base::OwnedFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return refuse("outside_roots");
    attnExcludeWorktrees(gitOut, ctx, dir);
  }
  if (!git(ctx, withPrefix({"-C", dir, "worktree", "add", "-b", branch, "--", target}))) return refuse("git_failed");
  AttnDirResult r = attnResolveDir(target, roots);
  if (!r.Reason.empty()) return refuse("git_failed");
  return r.Dir;
}

}  // namespace mossgate::termhost
