#include "pkg/termhost/git/run.h"

#include <sys/stat.h>

#include "pkg/base/strings.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::termhost {

GitRunResult attnGitRunOS(const base::ContextPtr& ctx, const std::string& program,
                          const std::string& dir, const std::vector<std::string>& env,
                          const std::vector<std::string>& args,
                          const std::optional<std::string>& input, std::size_t cap) {
  platform::RunRequest req;
  req.argv.reserve(args.size() + 1);
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = env;
  req.dir = dir;
  if (input) req.input = *input;  // empty input reads the null device: the same end of file
  req.combined = false;
  req.ctx = ctx;
  // One byte past the cap shows that a stream was longer than the cap.
  req.maxOut = cap + 1;
  req.ownGroup = true;  // the deadline also ends what git started (ssh, hooks, helpers)
  platform::RunResult r = platform::Run(req);
  GitRunResult g{std::move(r.out), std::move(r.errOut), r.exitCode, std::move(r.err)};
  if (g.Out.size() > cap) {
    g.Out.resize(cap);
    g.Cut = true;
  }
  if (g.Err.size() > cap) g.Err.resize(cap);
  if (ctx && ctx->done()) {
    g.Code = -1;
    g.Error = ctx->err();
  }
  return g;
}

std::vector<std::string> attnDaemonEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> attnGitStripEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 4);
  for (const auto& e : env)
    if (!base::hasPrefixFold(e, "GIT_")) out.push_back(e);
  return out;
}

std::vector<std::string> attnGitEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = attnGitStripEnv(env);
  for (const char* e : {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
                        "GIT_PAGER=cat"})
    out.emplace_back(e);
  return out;
}

std::vector<std::string> attnGhEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 7);
  for (const auto& e : env)
    if (!base::hasPrefixFold(e, "GIT_") && !base::hasPrefixFold(e, "GH_PROMPT") &&
        !base::hasPrefixFold(e, "GH_PAGER="))
      out.push_back(e);
  for (const char* e :
       {"GIT_CONFIG_PARAMETERS='core.fsmonitor=false' 'core.hooksPath=/dev/null' "
        "'protocol.ext.allow=never'",
        "GIT_TERMINAL_PROMPT=0", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1",
        "GH_SPINNER_DISABLED=1", "GH_PAGER=cat", "NO_COLOR=1"})
    out.emplace_back(e);
  return out;
}

namespace {

// A regular file (links are not followed) with at least one execute bit.
bool executableFile(const char* path) {
  struct stat st{};
  return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

GitRunResult runWith(const GitCommandRunner& run, std::chrono::nanoseconds timeout,
                     const std::string& program, const std::string& dir,
                     const std::vector<std::string>& env, const std::vector<std::string>& args,
                     const std::optional<std::string>& input) {
  // A context of its own: the phone's request may end, the command still gets its time.
  const base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), timeout);
  GitRunResult r = run ? run(ctx, program, dir, env, args, input)
                       : attnGitRunOS(ctx, program, dir, env, args, input);
  ctx->cancel();
  return r;
}

}  // namespace

std::string attnGhPath(const AttnGitConfig* cfg,
                       const std::function<std::string(std::string_view)>& lookPath) {
  if (cfg && cfg->GH) return cfg->GH();
  if (lookPath) {
    std::string p = lookPath("gh");
    if (!p.empty() && p[0] == '/') return p;
  }
  for (const char* p : {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"})
    if (executableFile(p)) return p;
  return {};
}

std::vector<std::string> gitRunner::gitArgs(bool allowHooks) const {
  std::vector<std::string> a;
  if (!allowHooks) a.insert(a.end(), {"-c", "core.hooksPath=/dev/null"});
  a.insert(a.end(), {"-c", "core.fsmonitor=false", "-c", "core.pager=cat", "-c", "color.ui=never",
                     "-c", "core.quotePath=false", "-c", "protocol.allow=never", "-c",
                     "protocol.https.allow=always", "-c", "protocol.ssh.allow=always", "-c",
                     "push.gpgSign=false"});
  if (fileRemote) a.insert(a.end(), {"-c", "protocol.file.allow=always"});
  a.insert(a.end(), {"--no-pager", "--literal-pathspecs", "-C", dir});
  return a;
}

GitRunResult gitRunner::git(std::chrono::nanoseconds timeout, bool allowHooks,
                            const std::optional<std::string>& input,
                            const std::vector<std::string>& args) const {
  std::vector<std::string> a = gitArgs(allowHooks);
  a.insert(a.end(), args.begin(), args.end());
  return runWith(run, timeout, "git", dir, attnGitEnv(attnDaemonEnv()), a, input);
}

GitRunResult gitRunner::gh(const std::string& ghPath, std::chrono::nanoseconds timeout,
                           const std::optional<std::string>& input,
                           const std::vector<std::string>& args) const {
  return runWith(run, timeout, ghPath, dir, attnGhEnv(attnDaemonEnv()), args, input);
}

}  // namespace mossgate::termhost
