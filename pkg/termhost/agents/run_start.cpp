#include "pkg/termhost/agents/run_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "pkg/base/fd.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/agents/run_bin.h"
#include "pkg/termhost/agents/run_daemon.h"
#include "pkg/termhost/agents/worktree.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/text.h"
#include "pkg/termhost/attn/event.h"
#include "pkg/termhost/git/text.h"
#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/exclude.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

namespace {

constexpr auto kGitShort = std::chrono::seconds(20);
constexpr auto kGitLong = std::chrono::seconds(60);

bool lowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string cleanPath(std::string_view p) { return runCleanPath(p); }

std::string lastElem(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

bool agentName(std::string_view a) { return a == "claude" || a == "codex" || a == "gemini"; }

}  // namespace

bool runCommitOK(std::string_view c) { return lowerHex(c, 40) || lowerHex(c, 64); }

std::string runCleanPath(std::string_view p) {
  if (p.empty()) return {};
  std::string s = std::filesystem::path(p).lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- Records ------------------------------------------------------------------------

std::optional<attnRunReq> decodeAttnRunReq(std::string_view body) {
  if (body.size() > kAttnRunReqMax) return std::nullopt;
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  attnRunReq r;
  base::ObjectReader rd(*j);
  std::int64_t cols = 0, rows = 0;
  rd.get("v", r.V).get("req", r.Req).get("op", r.Op).get("dir", r.Dir).get("agents", r.Agents);
  rd.get("prefix", r.Prefix).get("prompt", r.Prompt).get("respawn", r.Respawn);
  rd.get("cols", cols).get("rows", rows).get("run", r.Run).get("i", r.I).get("confirm", r.Confirm);
  rd.get("sid", r.Sid).get("on", r.On);
  if (const base::Json* sm = rd.raw("stall_min"); sm && !sm->is_null()) {
    if (!sm->is_number_integer()) return std::nullopt;
    r.StallMin = sm->get<std::int64_t>();
  }
  if (const base::Json* iso = rd.raw("isolate"); iso && !iso->is_null()) {
    if (!iso->is_boolean()) return std::nullopt;
    r.Isolate = iso->get<bool>();
  }
  if (const base::Json* w = rd.raw("which"); w && !w->is_null()) {
    if (!w->is_array()) return std::nullopt;
    for (const base::Json& e : *w) {
      if (!e.is_number_integer()) return std::nullopt;
      r.Which.push_back(e.get<std::int64_t>());
    }
  }
  if (!rd.ok() || r.V != 1 || cols < 0 || cols > 0xFFFF || rows < 0 || rows > 0xFFFF) return std::nullopt;
  r.Cols = static_cast<std::uint16_t>(cols);
  r.Rows = static_cast<std::uint16_t>(rows);
  return r;
}

base::Json runInfoJSON(const AttnRunInfo& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["created"] = r.Created;
  j["top"] = r.Top;
  if (!r.Base.empty()) j["base"] = r.Base;
  if (!r.Commit.empty()) j["commit"] = r.Commit;
  if (!r.Prefix.empty()) j["prefix"] = r.Prefix;
  j["isolated"] = r.Isolated;
  base::Json agents = base::Json::array();
  for (const AttnRunAgent& a : r.Agents) {
    base::Json x = base::Json::object();
    x["i"] = a.I;
    x["agent"] = a.Agent;
    if (!a.Branch.empty()) x["branch"] = a.Branch;
    if (a.Sid) x["sid"] = a.Sid;
    if (!a.Name.empty()) x["name"] = a.Name;
    x["state"] = a.State;
    if (a.Code) x["code"] = a.Code;
    if (!a.Sig.empty()) x["sig"] = a.Sig;
    if (a.Respawn) x["respawn"] = true;
    if (a.StallMin) x["stall_min"] = a.StallMin;
    if (a.Restarts) x["restarts"] = a.Restarts;
    if (a.Breaker) x["breaker"] = true;
    if (!a.Why.empty()) x["why"] = a.Why;
    if (a.Next) x["next"] = a.Next;
    if (a.Sized) x["sized"] = true;
    if (a.Files) x["files"] = a.Files;
    if (a.Add) x["add"] = a.Add;
    if (a.Del) x["del"] = a.Del;
    if (a.Untracked) x["untracked"] = a.Untracked;
    if (a.Removed) x["removed"] = true;
    if (a.Kept) x["kept"] = true;
    if (!a.KeptCommit.empty()) x["kept_commit"] = a.KeptCommit;
    agents.push_back(std::move(x));
  }
  j["agents"] = std::move(agents);
  return j;
}

std::string AttnRunRes::json() const {
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["req"] = Req;
  j["op"] = Op;
  j["ok"] = Err.empty();
  if (!Err.empty()) j["err"] = Err;
  if (Run) j["run"] = runInfoJSON(*Run);
  if (!Runs.empty()) {
    base::Json rs = base::Json::array();
    for (const AttnRunInfo& r : Runs) rs.push_back(runInfoJSON(r));
    j["runs"] = std::move(rs);
  }
  if (Chg) {
    // The changes view's own encoding, without a request id of its own.
    auto c = base::parseJSON(Chg->json());
    if (c && c->is_object()) {
      if (Chg->req.empty()) c->erase("req");
      j["chg"] = std::move(*c);
    }
  }
  if (!Commit.empty()) j["commit"] = Commit;
  if (!Out.empty()) j["out"] = Out;
  if (!Unsafe.empty()) j["unsafe"] = Unsafe;
  if (!Removed.empty()) j["removed"] = Removed;
  if (Cap) j["cap"] = Cap;
  return jsonNoEscape(j);
}

bool attnRunPromptOK(std::string_view p) {
  if (p.size() > kRunPromptMax || !base::validUTF8(p)) return false;
  std::size_t i = 0;
  while (i < p.size()) {
    const base::DecodedRune d = base::decodeRune(p.substr(i));
    const char32_t c = d.rune;
    if (c != '\t' && c != '\n' && (c < 32 || c == 127 || (c >= 128 && c <= 159))) return false;
    i += d.width;
  }
  return true;
}

std::vector<std::string> runAgentArgv(std::string_view agent, std::string_view prompt) {
  std::vector<std::string> a{std::string(agent)};
  if (prompt.empty()) return a;
  if (agent == "gemini") {
    a.push_back("--prompt-interactive=" + std::string(prompt));
  } else {
    a.emplace_back("--");
    a.emplace_back(prompt);
  }
  return a;
}

std::string runWorktreePath(std::string_view top, std::string_view branch) {
  std::string b(branch);
  std::replace(b.begin(), b.end(), '/', '-');
  return (std::filesystem::path(top) / kRunWorktreesDir / (lastElem(top) + "-" + b)).string();
}

// ---- Git ------------------------------------------------------------------------------

std::pair<std::string, bool> gitOut(const gitRunner& r, const std::vector<std::string>& args) {
  GitRunResult res = r.git(kGitShort, false, std::nullopt, args);
  std::string out = std::move(res.Out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {out, res.Error.empty() && res.Code == 0};
}

void runRemoveWorktree(const gitRunner& r, const std::string& path, const std::string& branch) {
  (void)r.git(kGitLong, false, std::nullopt, {"worktree", "remove", "--force", "--", path});
  if (!branch.empty() && attnValidBranch(branch)) (void)r.git(kGitShort, false, std::nullopt, {"branch", "-D", branch});
}

std::vector<std::string> runMergeDriverKeys(std::string_view listing, std::string_view top) {
  std::vector<std::string> keys;
  if (listing.empty() || listing.back() != '\0') return keys;
  listing.remove_suffix(1);
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= listing.size(); ++i) {
    if (i == listing.size() || listing[i] == '\0') {
      f.push_back(listing.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() % 3 != 0) return keys;
  const std::string topClean = cleanPath(top);
  for (std::size_t i = 0; i < f.size(); i += 3) {
    const std::string_view scope = f[i], origin = f[i + 1], entry = f[i + 2];
    if (scope == "global" || scope == "system" || scope == "command") continue;
    if (scope == "unknown" && origin.starts_with("file:/")) {
      const std::string p = cleanPath(origin.substr(5));
      if (!attnUnder(p, topClean)) continue;
    }
    std::string key(entry.substr(0, entry.find('\n')));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key.starts_with("merge.") && key.ends_with(".driver")) keys.push_back(attnCleanText(key, 200));
  }
  return keys;
}

std::pair<std::string, std::vector<std::string>> runGitConfig(const gitRunner& r, const std::string& top, bool keep) {
  GitRunResult res =
      r.git(kGitShort, false, std::nullopt, {"config", "--includes", "-z", "--show-scope", "--show-origin", "--list"});
  if (!res.Error.empty() && res.Code != 1) return {"git_failed", {}};
  // Cut at the runner's cap: the keys past the cut were never seen.
  if (res.Cut) return {"git_failed", {}};
  AttnGitConfigScan scan = attnGitConfigScan(res.Out, top);
  if (!scan.Ok) return {"git_failed", {}};
  if (attnGitFilterBad(scan.Filters)) return {"git_filter", {}};
  if (!keep) return {};
  std::vector<std::string> keys = scan.Unsafe;
  for (std::string& k : runMergeDriverKeys(res.Out, top)) keys.push_back(std::move(k));
  if (!keys.empty()) return {"git_unsafe_config", keys};
  return {};
}

// ---- The daemon's part ------------------------------------------------------------------

AttnRuns::StartFacts AttnRuns::runStartFacts(const AttnSettings& s) const {
  StartFacts f;
  f.roots = !attnResolvedRoots(s.Workspaces).empty();
  f.bin = runBin(cfg_ ? cfg_->Bin : decltype(cfg_->Bin){}).has_value();
  return f;
}

std::string AttnRuns::runStartCheckLocked(Manager& m, const attnRunReq& r, const AttnSettings& s,
                                          const StartFacts& facts) {
  const base::SysTime now = attnNow();
  if (now - win_ > kRunStartWindow || now < win_) {
    win_ = now;
    winN_ = 0;
  }
  if (winN_ >= kRunStartWindowMax) return "rate";
  ++winN_;
  if (r.Agents.empty() || !std::all_of(r.Agents.begin(), r.Agents.end(), [](const std::string& a) { return agentName(a); }))
    return "bad_agent";
  const bool isolate = r.Isolate.value_or(true);
  const auto n = static_cast<std::int64_t>(r.Agents.size());
  if (n > (s.MaxAgents >= 1 ? s.MaxAgents : kRunAgentsDefaultMax) || (!isolate && n != 1)) return "too_many";
  if (s.MaxAgents >= 1 && s.MaxAgents < n + (monRunning_ ? monRunning_(m) : 0)) return "max_agents";
  if (!attnRunPromptOK(r.Prompt)) return "bad_prompt";
  if (isolate && (r.Prefix.size() > kRunPrefixMax || !attnValidBranch(r.Prefix) ||
                  !attnValidBranch(r.Prefix + "-" + std::to_string(n))))
    return "bad_branch";
  if (r.StallMin && static_cast<std::uint64_t>(*r.StallMin) > static_cast<std::uint64_t>(kRunStallMinMax))
    return "bad_request";
  if (r.Respawn && !runRespawnOn()) return "respawn_off";
  if (!facts.roots) return "no_workspaces";
  const int limit = m.config().MaxSessions > 0 ? m.config().MaxSessions : kDefaultMaxSessions;
  if (limit < n + static_cast<std::int64_t>(m.sessionsLocked().size())) return "max_sessions";
  if (!facts.bin) return "not_supported";
  return {};
}

std::pair<std::string, std::string> AttnRuns::runRepoTop(const std::string& dir, const std::vector<std::string>& roots) {
  gitRunner g(dir, cfg_ ? cfg_->Run : GitCommandRunner{});
  auto [out, ok] = gitOut(g, {"rev-parse", "--show-toplevel"});
  if (!ok || out.empty()) return {{}, "not_git"};
  std::string top = cleanPath(out);
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(top, ec);
  if (!ec) top = cleanPath(resolved.string());
  if (top.empty() || top[0] != '/' || !attnOwnedByMe(top)) return {{}, "not_git"};
  if (!std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return attnUnder(top, r); }))
    return {{}, "outside_roots"};
  return {top, {}};
}

std::string AttnRuns::runAgentStateLocked(Manager& m, const Session& s) {
  if (const runWrap* w = respawn_.wrapLocked(s.id)) {
    const std::string& st = w->state;
    if (st == kRunOff || st == kRunBusy || st == kRunLost || st == kRunKilled || st == kRunStopped) return "stopped";
    if (st == kRunDone) return "done";
    if (st == kRunFailed) return "failed";
    if (st == kRunBackoff) return "respawning";
    if (st == kRunCrashed) return "crashed";
  }
  const attnSess* a = feat_ ? feat_->stateLocked(s) : nullptr;
  (void)m;
  if (!a) return "working";
  if (a->frozen) return "frozen";
  if (!a->attn.empty() && (a->state == kAttnWaiting || a->state == kAttnDone || a->state == kAttnError))
    return a->kind == "stalled" ? "stalled" : "waiting";
  if (a->state == kAttnIdle) return "idle";
  return "working";
}

std::pair<AttnRunRes, std::vector<std::uint32_t>> AttnRuns::runStart(Manager& m, const Actor& actor,
                                                                      const std::string& label, const attnRunReq& req,
                                                                      const AttnSettings& s) {
  AttnRunRes res;
  res.Req = req.Req;
  res.Op = req.Op;
  std::vector<std::uint32_t> started;
  auto fail = [&](std::string_view w) {
    res.Err = std::string(w);
    return std::pair{res, started};
  };
  if (!cfg_ || !newCfg_ || !newCfg_->Spawn) return fail("not_supported");
  // 1. The folder.
  const std::vector<std::string> roots = attnResolvedRoots(s.Workspaces);
  const AttnDirResult d = attnResolveDir(req.Dir, roots);
  if (!d.Reason.empty()) return fail(d.Reason);
  // 2. The records' lock until the end.
  std::lock_guard io(store_.io());
  // 3. The records.
  std::vector<runRec> recs = store_.runLoad();
  const auto open = std::count_if(recs.begin(), recs.end(), [](const runRec& r) {
    return std::any_of(r.Agents.begin(), r.Agents.end(), [](const runAgentRec& a) { return !a.Removed; });
  });
  if (static_cast<std::size_t>(open) >= kRunOpenRunsMax) return fail("too_many_runs");
  // 4. The run.
  runRec run;
  run.ID = newRunID(recs);
  run.Created = base::unixMillis(attnNow());
  run.Top = d.Dir;
  run.Isolated = req.Isolate.value_or(true);
  const GitCommandRunner gitRun = cfg_->Run;
  if (!run.Isolated) {
    // 5. One agent in the chosen folder.
    run.Agents.push_back(runAgentRec{1, req.Agents.front(), {}, d.Dir, false, false, {}});
  } else {
    // 6. Checks that change nothing yet.
    auto [top, why] = runRepoTop(d.Dir, roots);
    if (!why.empty()) return fail(why);
    gitRunner g(top, gitRun);
    if (auto [w, keys] = runGitConfig(g, top, false); !w.empty()) return fail(w);
    if (auto [b, ok] = gitOut(g, {"symbolic-ref", "-q", "--short", "HEAD"}); ok && !b.empty() && attnValidBranch(b))
      run.Base = b;
    auto [commit, cok] = gitOut(g, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (!cok || !runCommitOK(commit)) return fail("no_commit");
    run.Top = top;
    run.Commit = commit;
    run.Prefix = req.Prefix;
    const std::string folder = (std::filesystem::path(top) / kRunWorktreesDir).string();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("git_failed");
    {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail("outside_roots");
    }
    attnExcludeWorktrees(attnGitOutRunner(*newCfg_), base::Context::withTimeout(base::Context::background(), kGitLong),
                         top);
    for (std::size_t k = 1; k <= req.Agents.size(); ++k) {
      const std::string branch = req.Prefix + "-" + std::to_string(k);
      if (!gitOut(g, {"check-ref-format", "--branch", branch}).second || !attnValidBranch(branch))
        return fail("bad_branch");
      if (gitOut(g, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).second) return fail("branch_exists");
      const std::string path = runWorktreePath(top, branch);
      struct stat st {};
      if (!(::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return fail("worktree_exists");
      run.Agents.push_back(
          runAgentRec{static_cast<std::int64_t>(k), req.Agents[k - 1], branch, path, false, false, {}});
    }
    // 7. Changes: the worktrees, rolled back on failure.
    for (std::size_t k = 0; k < run.Agents.size(); ++k) {
      const runAgentRec& a = run.Agents[k];
      GitRunResult r = g.git(kGitLong, false, std::nullopt, {"worktree", "add", "-b", a.Branch, "--", a.Path, commit});
      if (!r.Error.empty() || r.Code != 0) {
        for (std::size_t j = 0; j < k; ++j) runRemoveWorktree(g, run.Agents[j].Path, run.Agents[j].Branch);
        return fail("git_failed");
      }
    }
    for (runAgentRec& a : run.Agents) {
      const AttnDirResult wd = attnResolveDir(a.Path, roots);
      if (!wd.Reason.empty()) {
        for (const runAgentRec& b : run.Agents) runRemoveWorktree(g, b.Path, b.Branch);
        return fail("git_failed");
      }
      a.Path = wd.Dir;
    }
  }
  // 8. Size, stall minutes, program.
  std::uint16_t cols = req.Cols, rows = req.Rows;
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 500) {
    cols = 120;
    rows = 40;
  }
  const std::int64_t stallMin = req.StallMin.value_or(kRunStallMinDefault);
  const auto bin = runBin(cfg_->Bin);
  // 9. The sessions.
  std::string reason;
  std::vector<std::pair<SessionPtr, std::string>> typing;
  {
    std::lock_guard lk(m.mu());
    const int limit = m.config().MaxSessions > 0 ? m.config().MaxSessions : kDefaultMaxSessions;
    auto exists = [&m](const std::string& n) { return m.sessionByNameLocked(n) != nullptr; };
    const auto n = static_cast<std::int64_t>(run.Agents.size());
    for (const runAgentRec& a : run.Agents) {
      if (static_cast<int>(m.sessionsLocked().size()) >= limit) {
        reason = "max_sessions";
        break;
      }
      if (!bin) {
        reason = "spawn_failed";
        break;
      }
      const std::string name = attnSessionName(a.Agent, a.Path, exists);
      const AtSpawner spawn = newCfg_->Spawn;
      BoundSpawner bound = [spawn, name, cols, rows, dir = a.Path](const std::vector<std::string>& env) {
        return spawn(name, cols, rows, env, dir);
      };
      auto sp = m.spawnIn(name, 0, cols, rows, bound);
      if (!sp) {
        m.audit(AuditLine("spawn_failed").word("name", name).text("err", sp.error(), 80).str());
        reason = "spawn_failed";
        break;
      }
      SessionPtr sess = *sp;
      const std::uint32_t sid = m.addSessionLocked(sess, actor);
      m.audit(AuditLine("attn_new")
                  .num("id", sid)
                  .word("name", name)
                  .word("agent", a.Agent)
                  .word("worktree", run.Isolated ? "true" : "false")
                  .word("snapshot", "off")
                  .num("shell_pid", sess->proc ? sess->proc->Pid() : 0)
                  .word("client", label)
                  .str());
      live_[run.ID][a.I] = sid;
      bySid_[sid] = AttnRunTag{run.ID, a.I, n};
      const std::string tok =
          runWrapBeginLocked(m, sid, a.Agent, runAgentArgv(a.Agent, req.Prompt), req.Respawn, stallMin, run.ID);
      typing.emplace_back(sess, runWrapperLine(*bin, tok));
      started.push_back(sid);
    }
    if (feat_) feat_->attnChangedLocked(m);
  }
  if (started.empty()) {
    // 11. Nothing started: nothing stays.
    if (run.Isolated) {
      gitRunner g(run.Top, gitRun);
      for (const runAgentRec& a : run.Agents) runRemoveWorktree(g, a.Path, a.Branch);
    }
    return fail(reason == "max_sessions" ? "max_sessions" : "spawn_failed");
  }
  // 10. Store the run, note the folders, type the lines.
  recs.push_back(run);
  store_.runSave(recs);
  for (const runAgentRec& a : run.Agents)
    attnNoteRecent(attnRecentPath(newCfg_->Dir), a.Path, [&m](std::string_view line) { m.audit(line); });
  for (const auto& [sess, line] : typing) attnTypeInto(sess, line);
  res.Err = reason;
  res.Run = runInfo(m, run);
  return {res, started};
}

}  // namespace mossgate::termhost
