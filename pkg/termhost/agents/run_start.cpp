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
#include "pkg/termhost/attn/attn_frames.h"
#include "pkg/termhost/attn/attn_hooktoken.h"
#include "pkg/termhost/attn/attn_text.h"
#include "pkg/termhost/attn/attn_event.h"
#include "pkg/termhost/git/git_text.h"
#include "pkg/termhost/git/git_config.h"
#include "pkg/termhost/git/git_exclude.h"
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

bool commitOK(std::string_view c) { return lowerHex(c, 40) || lowerHex(c, 64); }

std::string cleanPath(std::string_view p) {
  if (p.empty()) return {};
  return std::filesystem::path(p).lexically_normal().string();
}

std::string lastElem(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

bool agentName(std::string_view a) { return a == "claude" || a == "codex" || a == "gemini"; }

}  // namespace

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
  if (!Unsafe.empty()) j["unsafe"] = Unsafe;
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

std::string AttnRuns::runStartCheckLocked(Manager& m, const attnRunReq& r, const AttnSettings& s) {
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
  if (attnResolvedRoots(s.Workspaces).empty()) return "no_workspaces";
  const int limit = m.config().MaxSessions > 0 ? m.config().MaxSessions : kDefaultMaxSessions;
  if (limit < n + static_cast<std::int64_t>(m.sessionsLocked().size())) return "max_sessions";
  if (!runBin(cfg_ ? cfg_->Bin : decltype(cfg_->Bin){})) return "not_supported";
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

AttnRunInfo AttnRuns::runInfo(Manager& m, const runRec& r) {
  AttnRunInfo v;
  v.ID = r.ID;
  v.Created = r.Created;
  v.Top = r.Top;
  v.Base = r.Base;
  v.Commit = r.Commit;
  v.Prefix = r.Prefix;
  v.Isolated = r.Isolated;
  std::lock_guard lk(m.mu());
  for (const runAgentRec& a : r.Agents) {
    AttnRunAgent x;
    x.I = a.I;
    x.Agent = a.Agent;
    x.Branch = a.Branch;
    x.Removed = a.Removed;
    x.Kept = a.Kept;
    x.KeptCommit = a.KeptCommit;
    x.State = a.Removed ? "removed" : "ended";
    auto lr = live_.find(r.ID);
    if (lr != live_.end()) {
      if (auto li = lr->second.find(a.I); li != lr->second.end()) {
        SessionPtr s = m.sessionLocked(li->second);
        if (s && !s->exited) {
          x.Sid = s->id;
          x.Name = s->name;
          x.State = runAgentStateLocked(m, *s);
          if (const runWrap* w = respawn_.wrapLocked(s->id)) {
            x.Code = w->code;
            x.Sig = w->sig;
            x.Respawn = w->respawn;
            x.StallMin = w->stallMin;
            x.Restarts = static_cast<std::int64_t>(w->restarts.size());
            x.Breaker = w->breaker;
            x.Why = w->why;
            if (w->state == kRunBackoff) x.Next = base::unixMillis(w->nextAt);
          }
        }
      }
    }
    v.Agents.push_back(std::move(x));
  }
  return v;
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
    run.Agents.push_back(runAgentRec{1, req.Agents.front(), {}, d.Dir});
  } else {
    // 6. Checks that change nothing yet.
    auto [top, why] = runRepoTop(d.Dir, roots);
    if (!why.empty()) return fail(why);
    gitRunner g(top, gitRun);
    if (auto [w, keys] = runGitConfig(g, top, false); !w.empty()) return fail(w);
    if (auto [b, ok] = gitOut(g, {"symbolic-ref", "-q", "--short", "HEAD"}); ok && !b.empty() && attnValidBranch(b))
      run.Base = b;
    auto [commit, cok] = gitOut(g, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (!cok || !commitOK(commit)) return fail("no_commit");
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
      run.Agents.push_back(runAgentRec{static_cast<std::int64_t>(k), req.Agents[k - 1], branch, path});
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

// ---- The frame of 0x1a ------------------------------------------------------------------

namespace {

void postRunRes(Client& c, const std::vector<std::uint8_t>& reqRaw, const AttnRunRes& r) {
  const std::string text = r.json();
  auto chunks = attnChunks(kAttnMarkRunRes, base::ByteView(reqRaw.data(), reqRaw.size()),
                           base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!chunks) {
    AttnRunRes small;
    small.Req = r.Req;
    small.Op = r.Op;
    small.Err = "too_big";
    const std::string t = small.json();
    chunks = attnChunks(kAttnMarkRunRes, base::ByteView(reqRaw.data(), reqRaw.size()),
                        base::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    if (!chunks) return;
  }
  for (const base::Bytes& ch : *chunks) c.post(kFrameAttn, 0, 0, 0, ch);
  c.wakeLocked();
}

}  // namespace

std::string AttnRuns::handleAttnRun(Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  const base::ByteView p = f.Payload;
  if (p.empty()) return {};
  const std::string_view body(reinterpret_cast<const char*>(p.data() + 1), p.size() - 1);
  const std::optional<attnRunReq> req = decodeAttnRunReq(body);
  const auto raw = req ? attnReqRaw(req->Req) : std::nullopt;
  std::unique_lock lk(m.mu());
  if (!feat_ || !feat_->config().enabled() || f.Session != 0 || !raw) {
    c.postError(f.Seq, kErrPayload, "attn run");
    return {};
  }
  static const std::string_view kOps[] = {"start", "list", "diff", "keep", "discard", "respawn"};
  const std::string op =
      std::find(std::begin(kOps), std::end(kOps), req->Op) != std::end(kOps) ? req->Op : std::string("bad");
  AttnRunRes res;
  res.Req = req->Req;
  res.Op = op;
  const std::string label = c.label();
  auto refuse = [&](std::string_view w) {
    m.audit(AuditLine("attn_run_refused")
                .word("op", op)
                .word("client", label)
                .fields(c.actor().AuditFields())
                .word("reason", w)
                .str());
    res.Err = std::string(w);
    postRunRes(c, *raw, res);
    return std::string();
  };
  if (!feat_->attnOwnerCtlLocked(c)) return refuse("not_permitted");
  if (!runAvailable()) return refuse("not_supported");
  if (op == "bad") return refuse("bad_request");
  if (op == "respawn" ? !runRespawnOn() : !runsOn()) return refuse("off");
  if (busy_.count(c.id())) return refuse("busy");
  if (op == "respawn") {
    RunRespawnReq rr;
    rr.Sid = req->Sid;
    rr.On = req->On;
    rr.StallMin = req->StallMin;
    res.Err = runRespawnSetLocked(m, rr);
    if (res.Err.empty()) {
      m.audit(AuditLine("attn_run").word("op", "respawn").num("id", req->Sid).word("client", label)
                  .word("reason", req->On ? "true" : "false").str());
    } else {
      m.audit(AuditLine("attn_run_refused").word("op", "respawn").num("id", req->Sid).word("client", label)
                  .word("reason", res.Err).str());
    }
    postRunRes(c, *raw, res);
    return {};
  }
  // The other operations on stored runs are not served by this daemon.
  if (op != "start") return refuse("not_supported");
  const AttnSettings s = newCfg_ && newCfg_->Settings ? newCfg_->Settings() : AttnSettings{};
  if (std::string w = runStartCheckLocked(m, *req, s); !w.empty()) return refuse(w);
  busy_.insert(c.id());
  if (pc_) pc_->workAdd();
  lk.unlock();

  std::shared_ptr<Client> cp = c.shared_from_this();
  std::shared_ptr<AttnRuns> self = shared_from_this();
  const attnRunReq r = *req;
  const std::vector<std::uint8_t> reqRaw = *raw;
  const std::size_t count = std::max(r.Agents.size(), r.Which.size());
  auto finish = [self, cp, reqRaw, &m, count, reqRun = r.Run](AttnRunRes out, const std::vector<std::uint32_t>&) {
    {
      std::lock_guard lk2(m.mu());
      self->busy_.erase(cp->id());
      std::string runID = out.Run ? out.Run->ID : reqRun;
      if (!runIDOK(runID)) runID = "-";
      m.audit(AuditLine(out.Err.empty() ? "attn_run" : "attn_run_refused")
                  .word("op", out.Op)
                  .word("id", runID)
                  .word("client", cp->label())
                  .num("count", count)
                  .word("reason", out.Err)
                  .str());
      if (!cp->closingLocked() && !cp->doneLocked()) postRunRes(*cp, reqRaw, out);
      if (self->feat_) self->feat_->attnChangedLocked(m);
    }
    if (self->pc_) self->pc_->workDone();
  };
  auto work = [self, cp, r, s, finish, &m] {
    AttnRunRes out;
    std::vector<std::uint32_t> sids;
    m.guard(
        "attn_run",
        [&] { std::tie(out, sids) = self->runStart(m, cp->actor(), cp->label(), r, s); },
        [&] {
          out = AttnRunRes{};
          out.Err = "failed";
        });
    out.Req = r.Req;
    out.Op = r.Op;
    finish(std::move(out), sids);
  };
  if (!m.go("attn_run", work, nullptr)) {
    AttnRunRes out;
    out.Req = r.Req;
    out.Op = r.Op;
    out.Err = "failed";
    finish(out, {});
  }
  return {};
}

}  // namespace mossgate::termhost
