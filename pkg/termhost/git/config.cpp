#include "pkg/termhost/git/config.h"

#include <algorithm>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/git/run.h"
#include "pkg/termhost/git/text.h"

namespace mossgate::termhost {

namespace {

// The fields of a listing (after dropping the final NUL); false when it is not made of
// whole records.
bool fields(std::string_view l, std::vector<std::string_view>& out) {
  out.clear();
  if (l.empty()) return true;
  if (l.back() != '\0') return false;
  l.remove_suffix(1);
  for (std::size_t at = 0;;) {
    std::size_t z = l.find('\0', at);
    out.push_back(l.substr(at, z == std::string_view::npos ? std::string_view::npos : z - at));
    if (z == std::string_view::npos) break;
    at = z + 1;
  }
  return out.size() % 3 == 0;
}

bool ownerScope(std::string_view scope) {
  return scope == "global" || scope == "system" || scope == "command";
}

// True when the cleaned absolute path p is top or lies below it.
bool under(std::string_view p, std::string_view top) {
  const std::string cp = base::cleanPath(p), ct = base::cleanPath(top);
  if (cp == ct) return true;
  if (ct == "/") return cp.starts_with("/");
  return cp.size() > ct.size() && cp.starts_with(ct) && cp[ct.size()] == '/';
}

struct lfsRow {
  std::string_view var, value;
};
constexpr lfsRow kLFS[] = {{"smudge", "git-lfs smudge -- %f"},
                           {"clean", "git-lfs clean -- %f"},
                           {"process", "git-lfs filter-process"},
                           {"required", "true"}};

}  // namespace

bool attnGitUnsafeKey(std::string_view key) {
  const std::string k = base::lowerASCII(key);
  if (k == "gpg.program" || k == "core.askpass" || k == "core.gitproxy" ||
      k == "core.sshcommand" || k == "credential.helper" || k == "gpg.ssh.defaultkeycommand")
    return true;
  if (k.starts_with("credential.") && k.ends_with(".helper")) return true;
  if (k.starts_with("gpg.") && k.ends_with(".program")) return true;
  if (k.starts_with("remote."))
    for (std::string_view s : {".receivepack", ".uploadpack", ".vcs", ".mirror"})
      if (k.ends_with(s)) return true;
  return false;
}

AttnGitConfigScan attnGitConfigScan(std::string_view listing, std::string_view top) {
  AttnGitConfigScan r;
  std::vector<std::string_view> f;
  if (!fields(listing, f)) return r;
  for (std::size_t i = 0; i < f.size(); i += 3) {
    const std::string_view scope = f[i], origin = f[i + 1], entry = f[i + 2];
    const std::string_view key = entry.substr(0, entry.find('\n'));
    if (key.empty()) return AttnGitConfigScan{};
    const std::string lower = base::lowerASCII(key);
    if (lower.starts_with("filter.")) {
      for (auto part : {scope, origin, entry}) {
        r.Filters.append(part);
        r.Filters.push_back('\0');
      }
    }
    if (ownerScope(scope)) continue;
    // An included file of the owner's, outside the repository.
    if (scope == "unknown" && origin.starts_with("file:/") && !under(origin.substr(5), top))
      continue;
    if (!attnGitUnsafeKey(lower)) continue;
    std::string k = attnCleanText(lower, 200);
    if (std::find(r.Unsafe.begin(), r.Unsafe.end(), k) == r.Unsafe.end())
      r.Unsafe.push_back(std::move(k));
  }
  r.Ok = true;
  return r;
}

bool attnGitFilterBad(std::string_view filters) {
  std::vector<std::string_view> f;
  if (!fields(filters, f)) return true;
  for (std::size_t i = 0; i < f.size(); i += 3) {
    if (ownerScope(f[i])) continue;
    const std::string_view entry = f[i + 2];
    const std::size_t nl = entry.find('\n');
    const std::string_view key = entry.substr(0, nl);
    const std::string_view value =
        nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    // filter.<driver>.<variable>, the variable after the last dot.
    if (key.size() < 7 || !base::hasPrefixFold(key, "filter.")) return true;
    const std::string_view rest = key.substr(7);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return true;
    if (rest.substr(0, dot) != "lfs") return true;
    const std::string var = base::lowerASCII(rest.substr(dot + 1));
    bool known = false, ok = false;
    for (const auto& row : kLFS)
      if (row.var == var) {
        known = true;
        ok = value == row.value;
      }
    if (known ? !ok : !value.empty()) return true;
  }
  return false;
}

AttnGitRepoCheck attnGitRepoCheck(const gitRunner& r) {
  GitRunResult l = r.git(std::chrono::seconds(20), false, std::nullopt,
                         {"config", "--includes", "-z", "--show-scope", "--show-origin", "--list"});
  if (l.timedOut()) return {"timeout", {}};
  if (l.Code != 0 && l.Code != 1) return {std::string(kGitFailedWord), {}};
  // A listing cut at the runner's cap may end on a record boundary and still scan as
  // well-formed, with every key past the cut unseen.
  if (l.Cut) return {std::string(kGitFailedWord), {}};
  AttnGitConfigScan scan = attnGitConfigScan(l.Out, r.dir);
  if (!scan.Ok) return {std::string(kGitFailedWord), {}};
  if (attnGitFilterBad(scan.Filters)) return {std::string(kGitFilterWord), {}};
  if (!scan.Unsafe.empty()) return {std::string(kGitUnsafeConfigWord), std::move(scan.Unsafe)};
  return {};
}

std::expected<std::string, std::string> attnGitOutOS(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> env = attnGitStripEnv(attnDaemonEnv());
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  GitRunResult r = attnGitRunOS(ctx, "git", "", env, args, std::nullopt);
  if (!r.Error.empty()) return std::unexpected(std::move(r.Error));
  if (r.Cut) return std::unexpected(std::string(kGitOutCut));
  return std::move(r.Out);
}

std::string attnGitFilters(const AttnGitOut& gitOut, const base::ContextPtr& ctx,
                           const std::string& dir) {
  const std::vector<std::string> args = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", dir, "config",
      "--includes", "-z", "--show-scope", "--show-origin", "--get-regexp", "^filter\\."};
  auto out = gitOut ? gitOut(ctx, args) : attnGitOutOS(ctx, args);
  // Status 1 with no output: git found no filter key at all. The runner gives no output
  // with an error, and git prints nothing on standard output when it finds no key.
  if (!out) return out.error() == "exit status 1" ? std::string() : std::string(kGitFailedWord);
  return attnGitFilterBad(*out) ? std::string(kGitFilterWord) : std::string();
}

}  // namespace mossgate::termhost
