#include "pkg/termhost/agents/git_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/exec/spawn.h"
#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/text.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

constexpr std::string_view kOps[] = {"status", "stage", "unstage", "commit", "push", "gh", "pr", "checks"};
constexpr std::string_view kHookNames[] = {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"};

// 1 to max bytes, each an ASCII letter or digit or one of extra.
bool charsIn(std::string_view s, std::string_view extra, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!base::isLetter(c) && !base::isDigit(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}
bool branchNameOK(std::string_view s) { return charsIn(s, "._/+-", 200) && s[0] != '-'; }
bool remoteNameOK(std::string_view s) { return charsIn(s, "._-", 100) && s[0] != '-'; }

bool onlySpace(std::string_view s) { return base::trimSpace(s).empty(); }

std::string trimNL(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto l : base::split(s, '\n')) out.push_back(l);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

bool failed(const GitRunResult& r) { return r.Code != 0 || !r.Error.empty(); }
// The word of a failed step: "timeout" when the deadline passed.
std::string failWord(const GitRunResult& r, std::string_view word) {
  return r.timedOut() ? "timeout" : std::string(word);
}

GitRunResult git(const gitRunner& g, const std::vector<std::string>& args) {
  return g.git(kGitShort, false, std::nullopt, args);
}

}  // namespace

// ---- Request and reply ---------------------------------------------------------------

bool attnGitOp(std::string_view op) {
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

AttnGitDecoded decodeAttnGitReq(std::string_view body) {
  AttnGitDecoded d;
  if (body.size() > kGitReqMax) return d;
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return d;
  std::int64_t v = 0;
  AttnGitReq r;
  base::ObjectReader rd(*j);
  rd.get("v", v).get("req", r.req);
  if (!rd.ok() || v != 1) return d;
  rd.get("sid", r.sid)
      .get("op", r.op)
      .get("paths", r.paths)
      .get("msg", r.msg)
      .get("signoff", r.signoff)
      .get("hooks", r.hooks)
      .get("confirm", r.confirm)
      .get("title", r.title)
      .get("body", r.body)
      .get("base", r.base)
      .get("draft", r.draft);
  if (!rd.ok()) d.word = std::string(kAttnBadRequest);
  d.r = std::move(r);
  return d;
}

std::string attnGitCheckReq(const AttnGitReq& r, bool hooksOn) {
  if (!attnGitOp(r.op)) return "bad_request";
  if (r.op == "stage" || r.op == "unstage") {
    if (r.paths.empty() || r.paths.size() > kGitListMax) return "bad_path";
    for (const auto& p : r.paths)
      if (!AttnGitPathOK(p)) return "bad_path";
  } else if (r.op == "commit") {
    if (!attnGitMsgOK(r.msg)) return "bad_message";
    if (r.hooks && !hooksOn) return "hooks_off";
  } else if (r.op == "pr") {
    const auto has = [](std::string_view s, std::string_view bad) {
      return s.find_first_of(bad) != std::string_view::npos;
    };
    if (r.title.empty() || r.title.size() > 256 || !base::validUTF8(r.title) ||
        has(r.title, std::string_view("\0\r\n", 3)) || onlySpace(r.title))
      return "bad_request";
    if (r.body.size() > 16384 || !base::validUTF8(r.body) || has(r.body, std::string_view("\0", 1)))
      return "bad_request";
    if (!r.base.empty() && (!charsIn(r.base, "._/-", 200) || r.base[0] == '-')) return "bad_request";
  }
  return {};
}

std::string AttnGitRes::json() const {
  base::Json j = base::Json::object();
  j["v"] = 1;
  j["req"] = req;
  j["op"] = op;
  j["ok"] = err.empty();
  if (!err.empty()) j["err"] = err;
  if (!top.empty()) j["top"] = top;
  if (!branch.empty()) j["branch"] = branch;
  if (!upstream.empty()) j["upstream"] = upstream;
  if (ahead) j["ahead"] = ahead;
  if (behind) j["behind"] = behind;
  if (detached) j["detached"] = true;
  if (!files.empty()) {
    base::Json fs = base::Json::array();
    for (const auto& f : files) {
      base::Json o = base::Json::object();
      o["path"] = f.path;
      if (!f.old.empty()) o["old"] = f.old;
      o["x"] = f.x;
      o["y"] = f.y;
      fs.push_back(std::move(o));
    }
    j["files"] = std::move(fs);
  }
  if (more) j["more"] = more;
  if (!hooks.empty()) j["hooks"] = hooks;
  if (hooksAllowed) j["hooks_allowed"] = true;
  if (hooksRun) j["hooks_run"] = true;
  if (gh) j["gh"] = true;
  if (auth) {
    base::Json a = base::Json::object();
    a["ok"] = auth->ok;
    if (!auth->host.empty()) a["host"] = auth->host;
    if (!auth->text.empty()) a["text"] = auth->text;
    j["auth"] = std::move(a);
  }
  if (pr) {
    base::Json p = base::Json::object();
    if (pr->number) p["number"] = pr->number;
    if (!pr->url.empty()) p["url"] = pr->url;
    if (!pr->state.empty()) p["state"] = pr->state;
    if (!pr->title.empty()) p["title"] = pr->title;
    if (pr->draft) p["draft"] = true;
    j["pr"] = std::move(p);
  }
  if (!checks.empty()) {
    base::Json cs = base::Json::array();
    for (const auto& c : checks) {
      base::Json o = base::Json::object();
      if (!c.name.empty()) o["name"] = c.name;
      if (!c.state.empty()) o["state"] = c.state;
      if (!c.link.empty()) o["link"] = c.link;
      cs.push_back(std::move(o));
    }
    j["checks"] = std::move(cs);
  }
  if (!commit.empty()) j["commit"] = commit;
  if (isProtected) j["protected"] = true;
  if (!pushHost.empty()) j["push_host"] = pushHost;
  if (!pushHosts.empty()) j["push_hosts"] = pushHosts;
  if (pushRewritten) j["push_rewritten"] = true;
  if (!unsafe.empty()) j["unsafe"] = unsafe;
  if (!out.empty()) j["out"] = out;
  return attnMarshalNoHTML(j);
}

std::vector<base::Bytes> attnGitChunks(AttnGitRes res, base::ByteView reqID) {
  for (int step = 0;; ++step) {
    const std::string t = res.json();
    auto c = attnChunks(kAttnMarkGit, reqID, base::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    if (c) return std::move(*c);
    if (step == 0) {
      res.out.clear();
    } else if (step == 1) {
      res.more += static_cast<std::int64_t>(res.files.size());
      res.files.clear();
    } else {
      AttnGitRes tb;
      tb.req = res.req;
      tb.op = res.op;
      tb.err = "too_big";
      const std::string b = tb.json();
      auto tc = attnChunks(kAttnMarkGit, reqID, base::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      return tc ? std::move(*tc) : std::vector<base::Bytes>{};
    }
  }
}

// ---- Status --------------------------------------------------------------------------

void attnGitParseStatus(std::string_view out, AttnGitRes& r) {
  std::vector<std::string_view> recs;
  while (!out.empty()) {
    auto z = out.find('\0');
    recs.push_back(out.substr(0, z));
    if (z == std::string_view::npos) break;
    out.remove_prefix(z + 1);
  }
  auto entry = [&r](std::string_view path, std::string_view xy, std::string_view old) {
    if (r.files.size() >= kGitListMax) {
      ++r.more;
      return;
    }
    AttnGitFile f;
    f.path = attnCleanText(path, 4096);
    f.old = attnCleanText(old, 4096);
    f.x = std::string(xy.substr(0, 1));
    f.y = std::string(xy.substr(1, 1));
    r.files.push_back(std::move(f));
  };
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string_view rec = recs[i];
    if (rec.starts_with("# branch.head ")) {
      const std::string_view name = rec.substr(14);
      if (name == "(detached)") {
        r.detached = true;
      } else {
        r.branch = attnCleanText(name, 200);
      }
    } else if (rec.starts_with("# branch.upstream ")) {
      r.upstream = attnCleanText(rec.substr(18), 300);
    } else if (rec.starts_with("# branch.ab ")) {
      auto f = base::split(rec.substr(12), ' ');
      if (f.size() == 2) {
        auto num = [](std::string_view s) {
          if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
          std::int64_t n = 0;
          return base::parseInt(s, n) ? n : 0;
        };
        r.ahead = num(f[0]);
        r.behind = num(f[1]);
      }
    } else if (rec.starts_with("? ")) {
      entry(rec.substr(2), "??", {});
    } else if (rec.starts_with("1 ") || rec.starts_with("u ")) {
      const std::size_t n = rec[0] == '1' ? 9 : 11;
      auto f = base::splitN(rec, ' ', n);
      if (f.size() == n && f[1].size() == 2) entry(f[n - 1], f[1], {});
    } else if (rec.starts_with("2 ")) {
      auto f = base::splitN(rec, ' ', 10);
      const std::string_view old = i + 1 < recs.size() ? recs[i + 1] : std::string_view();
      if (f.size() == 10 && f[1].size() == 2) entry(f[9], f[1], old);
      ++i;  // the original path
    }
  }
}

namespace {

struct Upstream {
  std::string branch, remote, rbranch, ref;
};

// The current branch and its upstream; on failure the result's word is set.
std::optional<Upstream> upstream(const gitRunner& g, AttnGitRes& res) {
  GitRunResult s = git(g, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (failed(s) && !(s.Code == 1 && !s.timedOut())) {
    res.err = failWord(s, "git_failed");
    return std::nullopt;
  }
  Upstream u;
  u.branch = failed(s) ? std::string() : trimNL(s.Out);
  if (u.branch.empty()) {
    res.err = "detached";
    res.detached = true;
    return std::nullopt;
  }
  if (!branchNameOK(u.branch)) {
    res.err = "git_failed";
    return std::nullopt;
  }
  res.branch = u.branch;
  GitRunResult f = git(g, {"for-each-ref", "--format=%(upstream:remotename)%00%(upstream:remoteref)%00%(upstream)",
                           "refs/heads/" + u.branch});
  if (failed(f)) {
    res.err = failWord(f, "git_failed");
    return std::nullopt;
  }
  std::string t = f.Out;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto fields = base::split(t, '\0');
  if (fields.size() != 3 || !remoteNameOK(fields[0]) || !fields[1].starts_with("refs/heads/") ||
      !branchNameOK(fields[1].substr(11)) || !charsIn(fields[2], "._/+-", 200)) {
    res.err = "no_upstream";
    return std::nullopt;
  }
  u.remote = std::string(fields[0]);
  u.rbranch = std::string(fields[1].substr(11));
  u.ref = std::string(fields[2]);
  res.upstream = attnCleanText(u.remote + "/" + u.rbranch, 300);
  return u;
}

struct PushURLs {
  std::vector<std::string> urls;
  std::vector<std::optional<std::string>> hosts;
};

std::optional<PushURLs> pushURLs(const gitRunner& g, const std::string& remote, AttnGitRes& res) {
  GitRunResult p = git(g, {"remote", "get-url", "--push", "--all", remote});
  if (failed(p)) {
    res.err = failWord(p, "git_failed");
    return std::nullopt;
  }
  PushURLs u;
  for (auto l : lines(p.Out)) {
    if (l.empty()) continue;
    u.urls.emplace_back(l);
    u.hosts.push_back(AttnGitRemoteOK(l, g.fileRemote));
  }
  if (u.urls.empty()) {
    res.err = "remote_url";
    return std::nullopt;
  }
  return u;
}

// The one push host of the remote; several give "remote_many" with their hosts.
std::optional<std::string> pushURL(const gitRunner& g, const std::string& remote, AttnGitRes& res) {
  auto u = pushURLs(g, remote, res);
  if (!u) return std::nullopt;
  for (const auto& h : u->hosts)
    if (!h) {
      res.err = "remote_url";
      return std::nullopt;
    }
  if (u->hosts.size() == 1) return *u->hosts[0];
  res.pushHosts.clear();
  for (const auto& h : u->hosts) res.pushHosts.push_back(*h);
  res.err = "remote_many";
  return std::nullopt;
}

// The push keys of the status: the hosts, and whether git's effective push URLs differ
// from those configured for the remote.
void pushTarget(const gitRunner& g, AttnGitRes& res) {
  AttnGitRes scratch;
  auto up = upstream(g, scratch);
  if (!up) return;
  auto u = pushURLs(g, up->remote, scratch);
  if (!u) return;
  bool all = true;
  for (const auto& h : u->hosts) all = all && h.has_value();
  if (all) {
    if (u->hosts.size() == 1) {
      res.pushHost = *u->hosts[0];
    } else {
      for (const auto& h : u->hosts) res.pushHosts.push_back(*h);
    }
  }
  GitRunResult c = git(g, {"config", "--get-all", "--", "remote." + up->remote + ".pushurl"});
  if ((failed(c) && c.Code == 1 && !c.timedOut()) || (!failed(c) && base::trimSpace(c.Out).empty()))
    c = git(g, {"config", "--get-all", "--", "remote." + up->remote + ".url"});
  if (failed(c)) return;
  std::vector<std::string> conf;
  std::string_view rest = c.Out;
  std::string cur;
  for (char ch : rest) {
    if (base::isSpace(ch)) {
      if (!cur.empty()) conf.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) conf.push_back(std::move(cur));
  res.pushRewritten = conf != u->urls;
}

void status(const gitRunner& g, const AttnGitWork& w, bool hooksSwitch, AttnGitRes& res) {
  GitRunResult s =
      git(g, {"status", "--porcelain=v2", "-z", "--branch", "--ignore-submodules=all", "--untracked-files=normal"});
  if (failed(s)) {
    res.err = failWord(s, "git_failed");
    return;
  }
  attnGitParseStatus(s.Out, res);
  if (!res.upstream.empty()) pushTarget(g, res);
  res.hooksAllowed = hooksSwitch;
  res.gh = w.ghPath && !w.ghPath().empty();
  // With the hooks allowed git names the hooks directory the configuration chooses.
  std::vector<std::string> args = {"rev-parse"};
  for (auto n : kHookNames) {
    args.emplace_back("--git-path");
    args.push_back("hooks/" + std::string(n));
  }
  GitRunResult h = g.git(kGitShort, true, std::nullopt, args);
  if (failed(h)) return;
  auto ls = lines(h.Out);
  for (std::size_t i = 0; i < std::size(kHookNames) && i < ls.size(); ++i) {
    if (ls[i].empty()) break;
    std::string p(ls[i]);
    if (p[0] != '/') p = g.dir + "/" + p;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
      res.hooks.emplace_back(kHookNames[i]);
  }
}

void stage(const gitRunner& g, const AttnGitWork& w, const AttnGitReq& r, AttnGitRes& res) {
  std::vector<std::string> args;
  if (r.op == "stage") {
    args = {"add", "--"};
  } else {
    GitRunResult v = git(g, {"rev-parse", "--verify", "-q", "HEAD"});
    if (failed(v) && !(v.Code == 1 && !v.timedOut())) {
      res.err = failWord(v, "git_failed");
      return;
    }
    // A branch with no commit yet has nothing to reset to: the paths leave the index.
    if (!failed(v)) {
      args = {"reset", "-q", "--"};
    } else {
      args = {"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
    }
  }
  args.insert(args.end(), r.paths.begin(), r.paths.end());
  GitRunResult a = git(g, args);
  if (failed(a)) {
    res.err = failWord(a, "git_failed");
    res.out = attnGitShown(a.Err + a.Out);
    return;
  }
  status(g, w, w.hooksNow ? w.hooksNow() : w.hooks, res);
}

void commit(const gitRunner& g, const AttnGitWork& w, const AttnGitReq& r, AttnGitRes& res) {
  GitRunResult d =
      git(g, {"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all"});
  if (!failed(d)) {
    res.err = "nothing_staged";
    return;
  }
  if (d.Code != 1 || d.timedOut()) {
    res.err = failWord(d, "git_failed");
    return;
  }
  const bool hooks = r.hooks && w.hooks;
  std::vector<std::string> args = {"commit", "-q", "--cleanup=whitespace"};
  if (!hooks) args.emplace_back("--no-verify");
  if (r.signoff) args.emplace_back("--signoff");
  args.insert(args.end(), {"-F", "-"});
  GitRunResult c = g.git(hooks ? kGitLong : kGitShort, hooks, r.msg, args);
  res.hooksRun = hooks;
  res.out = attnGitShown(c.Err + c.Out);
  if (failed(c)) {
    res.err = failWord(c, "git_failed");
    return;
  }
  GitRunResult h = git(g, {"rev-parse", "--short", "HEAD"});
  if (!failed(h)) res.commit = attnCleanText(base::trimSpace(h.Out), 64);
  status(g, w, w.hooks, res);
}

void push(const gitRunner& g, const AttnGitWork& w, const AttnGitReq& r, AttnGitRes& res) {
  auto up = upstream(g, res);
  if (!up) return;
  if (AttnGitProtected(up->rbranch)) {
    res.isProtected = true;
    if (r.confirm != up->rbranch) {
      res.err = "protected";
      return;
    }
  }
  if (!pushURL(g, up->remote, res)) return;
  // Never forced: no "+" in the refspec and no force option.
  GitRunResult p = g.git(kGitLong, false, std::nullopt,
                         {"push", "--porcelain", "--no-signed", "--recurse-submodules=no", up->remote,
                          "HEAD:refs/heads/" + up->rbranch});
  res.out = attnGitShown(p.Out + "\n" + p.Err);
  if (failed(p)) {
    res.err = failWord(p, "git_failed");
    bool rejected = p.Out.find("[rejected]") != std::string::npos || p.Err.find("[rejected]") != std::string::npos ||
                    p.Out.find("non-fast-forward") != std::string::npos ||
                    p.Err.find("non-fast-forward") != std::string::npos;
    for (auto l : lines(p.Out)) rejected = rejected || l.starts_with("!");
    if (rejected) res.err = "rejected";
    return;
  }
  status(g, w, w.hooksNow ? w.hooksNow() : w.hooks, res);
}

void ghAuth(const gitRunner& g, const AttnGitWork& w, AttnGitRes& res) {
  const std::string gh = w.ghPath ? w.ghPath() : std::string();
  res.gh = !gh.empty();
  if (gh.empty()) {
    res.err = "gh_missing";
    return;
  }
  std::string host(kGitDefaultHost);
  if (auto up = upstream(g, res))
    if (auto h = pushURL(g, up->remote, res); h && *h != "localhost") host = *h;
  res.err.clear();
  GitRunResult a = g.gh(gh, kGitLong, std::nullopt, {"auth", "status", "--hostname", host});
  res.auth = AttnGitAuth{!failed(a), host, attnGitShown(a.Out + "\n" + a.Err)};
  if (a.timedOut()) res.err = "timeout";
}

bool authHint(const GitRunResult& r) {
  const std::string t = base::lowerASCII(r.Out + r.Err);
  return t.find("auth login") != std::string::npos || t.find("not logged") != std::string::npos;
}

void prCreate(const gitRunner& g, const AttnGitWork& w, const AttnGitReq& r, AttnGitRes& res) {
  const std::string gh = w.ghPath ? w.ghPath() : std::string();
  res.gh = !gh.empty();
  if (gh.empty()) {
    res.err = "gh_missing";
    return;
  }
  auto up = upstream(g, res);
  if (!up) return;
  GitRunResult c = git(g, {"rev-list", "--count", up->ref + "..HEAD"});
  std::int64_t n = 0;
  if (failed(c) || !base::parseInt(base::trimSpace(c.Out), n)) {
    res.err = "not_pushed";
    return;
  }
  if (n != 0) {
    res.err = "not_pushed";
    res.ahead = n;
    return;
  }
  std::vector<std::string> args = {"pr", "create", "--head", up->rbranch, "--title=" + r.title, "--body-file", "-"};
  if (!r.base.empty()) args.push_back("--base=" + r.base);
  if (r.draft) args.emplace_back("--draft");
  GitRunResult p = g.gh(gh, kGitLong, r.body, args);
  res.out = attnGitShown(p.Out + "\n" + p.Err);
  if (failed(p)) {
    res.err = failWord(p, "gh_failed");
    if (!p.timedOut() && authHint(p)) res.err = "gh_auth";
    return;
  }
  for (auto l : lines(p.Out)) {
    const std::string_view t = base::trimSpace(l);
    if (t.starts_with("https://") && t.size() < 2048)
      res.pr = AttnGitPR{0, std::string(t), "OPEN", attnCleanText(r.title, 256), r.draft};
  }
}

void prChecks(const gitRunner& g, const AttnGitWork& w, AttnGitRes& res) {
  const std::string gh = w.ghPath ? w.ghPath() : std::string();
  res.gh = !gh.empty();
  if (gh.empty()) {
    res.err = "gh_missing";
    return;
  }
  GitRunResult p = g.gh(gh, kGitLong, std::nullopt,
                        {"pr", "view", "--json", "number,url,state,title,isDraft,statusCheckRollup"});
  if (failed(p)) {
    const std::string t = base::lowerASCII(p.Out + p.Err);
    if (p.timedOut()) {
      res.err = "timeout";
    } else if (t.find("no pull requests found") != std::string::npos ||
               t.find("no open pull requests") != std::string::npos) {
      res.err = "no_pr";
    } else if (authHint(p)) {
      res.err = "gh_auth";
    } else {
      res.err = "gh_failed";
      res.out = attnGitShown(p.Err);
    }
    return;
  }
  auto j = p.Cut ? std::expected<base::Json, std::string>(std::unexpected(std::string("cut")))
                 : base::parseJSON(p.Out);
  if (!j || !j->is_object()) {
    res.err = "gh_failed";
    return;
  }
  AttnGitPR pr;
  std::string url, state, title;
  std::vector<base::Json> roll;
  base::ObjectReader rd(*j);
  std::optional<base::Json> rollup;
  rd.get("number", pr.number).get("url", url).get("state", state).get("title", title).get("isDraft", pr.draft);
  rd.get("statusCheckRollup", rollup);
  if (!rd.ok() || (rollup && !rollup->is_array())) {
    res.err = "gh_failed";
    return;
  }
  std::vector<AttnGitCheck> checks;
  if (rollup)
    for (const base::Json& e : *rollup) {
      if (checks.size() >= kGitChecksMax) break;
      std::string name, context, st, concl, state2, details, target;
      base::ObjectReader er(e);
      er.get("name", name).get("context", context).get("status", st).get("conclusion", concl);
      er.get("state", state2).get("detailsUrl", details).get("targetUrl", target);
      if (!er.ok()) {
        res.err = "gh_failed";
        return;
      }
      const bool named = !name.empty();
      AttnGitCheck c;
      c.name = attnCleanText(named ? name : context, 200);
      const std::string& s1 = named ? concl : state2;
      c.state = attnCleanText(upperASCII(s1.empty() ? st : s1), 40);
      c.link = attnCleanText(named ? details : target, 2048);
      checks.push_back(std::move(c));
    }
  pr.url = attnCleanText(url, 2048);
  pr.state = attnCleanText(state, 40);
  pr.title = attnCleanText(title, 256);
  res.pr = std::move(pr);
  res.checks = std::move(checks);
}

}  // namespace

AttnGitRes attnGitDo(const std::string& dir, const AttnGitWork& w, const AttnGitReq& r) {
  AttnGitRes res;
  res.req = r.req;
  res.op = r.op;
  gitRunner g(dir, w.run, w.fileRemote);
  GitRunResult t = git(g, {"rev-parse", "--show-toplevel"});
  std::string top = trimNL(t.Out);
  if (failed(t) || top.empty() || top[0] != '/') {
    res.err = failWord(t, "not_git");
    return res;
  }
  top = base::cleanPath(top);
  if (!attnOwnedByMe(top)) {
    res.err = "not_git";
    return res;
  }
  g.dir = top;
  res.top = top;
  AttnGitRepoCheck chk = attnGitRepoCheck(g);
  if (chk.Reason == kGitUnsafeConfigWord) {
    if (r.op != "status") {
      res.err = chk.Reason;
      res.unsafe = std::move(chk.Unsafe);
      return res;
    }
  } else if (!chk.Reason.empty()) {
    res.err = chk.Reason;
    return res;
  }
  if (r.op == "status") {
    status(g, w, w.hooks, res);
  } else if (r.op == "stage" || r.op == "unstage") {
    stage(g, w, r, res);
  } else if (r.op == "commit") {
    commit(g, w, r, res);
  } else if (r.op == "push") {
    push(g, w, r, res);
  } else if (r.op == "gh") {
    ghAuth(g, w, res);
  } else if (r.op == "pr") {
    prCreate(g, w, r, res);
  } else if (r.op == "checks") {
    prChecks(g, w, res);
  } else {
    res.err = "bad_request";
  }
  return res;
}

// ---- Intake and task -------------------------------------------------------------------

void AttnGitActions::install(const std::shared_ptr<AttnGitActions>& self, AttnCallouts& co) {
  std::weak_ptr<AttnGitActions> w = self;
  co.frameOps[kAttnOpGit] = [w](Client& c, const FrameRef& f) -> std::string {
    auto me = w.lock();
    if (!me) return {};
    return me->handleAttnGit(c, f);
  };
  co.caps.git = [w](const Manager&) {
    auto me = w.lock();
    return me && me->attnGitOn() ? std::string(";attngit=1") : std::string();
  };
}

bool AttnGitActions::attnGitOn() const {
  if (!cfg_.Git || !cfg_.Git->On || !cfg_.Git->On()) return false;
  return cfg_.UnixNotRoot ? cfg_.UnixNotRoot() : ::geteuid() != 0;
}

std::string AttnGitActions::ghPath() const {
  return attnGhPath(cfg_.Git ? &*cfg_.Git : nullptr, [](std::string_view name) {
    auto p = lookPathEnv(name, attnDaemonEnv());
    return p ? *p : std::string();
  });
}

bool AttnGitActions::admitLocked(base::SysTime now) {
  if (now - win_ > kGitWindow || now < win_) {
    win_ = now;
    n_ = 0;
  }
  if (n_ >= kGitWindowMax) return false;
  ++n_;
  return true;
}

namespace {
void postGitLocked(Client& c, std::vector<base::Bytes> chunks) {
  for (auto& ch : chunks) c.post(kFrameAttn, 0, 0, 0, std::move(ch));
  c.wakeLocked();
}
}  // namespace

std::string AttnGitActions::handleAttnGit(Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  const base::ByteView p = f.Payload;
  if (p.empty()) return {};
  const AttnGitDecoded dec =
      decodeAttnGitReq(std::string_view(reinterpret_cast<const char*>(p.data() + 1), p.size() - 1));
  const auto raw = dec.r ? attnReqRaw(dec.r->req) : std::nullopt;
  std::unique_lock lk(m.mu());
  if (!f_ || !f_->config().enabled() || f.Session != 0 || !dec.r || !raw) {
    c.postError(f.Seq, kErrPayload, kGitErrFrame);
    return {};
  }
  const AttnGitReq& r = *dec.r;
  const bool hooksOn = cfg_.Git && cfg_.Git->Hooks && cfg_.Git->Hooks();
  std::string word;
  Target t;
  if (!f_->attnOwnerCtlLocked(c)) {
    word = "not_permitted";
  } else if (!cfg_.Git || !(cfg_.UnixNotRoot ? cfg_.UnixNotRoot() : ::geteuid() != 0)) {
    word = "not_supported";
  } else if (!attnGitOn()) {
    word = "off";
  } else if (!dec.word.empty()) {
    word = dec.word;
  } else if (std::string w = attnGitCheckReq(r, hooksOn); !w.empty()) {
    word = w;
  } else if (r.sid >= kAttnExtSidBase) {
    attnSess* a = f_->callouts().extTarget ? f_->callouts().extTarget(m, r.sid).first : nullptr;
    if (!a) {
      word = "gone";
    } else {
      if (cfg_.Pc)
        if (auto ref = cfg_.Pc->extLocked(r.sid); ref && !ref->zero()) {
          t.pid = ref->Pid;
          t.id = {ref->Pid, ref->Start};
        }
      t.reported = a->y.cwd;
    }
  } else {
    auto [s, a] = f_->attnMoreSessionLocked(c, r.sid);
    if (!s || !a || !s->proc) {
      word = "gone";
    } else {
      std::optional<pcRef> ref = cfg_.Pc ? cfg_.Pc->pcIdentOf(s->proc) : std::nullopt;
      if (ref && !ref->zero()) {
        t.pid = ref->Pid;
        t.id = {ref->Pid, ref->Start};
      } else {
        t.pid = s->proc->Pid();
      }
    }
  }
  if (word.empty() && busy_.count(c.id())) word = "busy";
  if (word.empty() && !admitLocked(f_->config().now())) word = "rate";
  const std::string op = attnGitOp(r.op) ? r.op : "bad";
  if (!word.empty()) {
    m.audit(AuditLine("attn_git_refused")
                .word("op", op)
                .num("id", r.sid)
                .word("client", c.label())
                .word("reason", word)
                .str());
    AttnGitRes res;
    res.req = r.req;
    res.op = op;
    res.err = word;
    postGitLocked(c, attnGitChunks(std::move(res), base::ByteView(raw->data(), raw->size())));
    return {};
  }
  busy_.insert(c.id());
  if (cfg_.Pc) cfg_.Pc->workAdd();
  lk.unlock();

  std::shared_ptr<Client> cp = c.shared_from_this();
  std::weak_ptr<AttnGitActions> self = weak_from_this();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto onFail = [self, cp, ended, r, raw = *raw] {
    auto me = self.lock();
    if (!me) return;
    AttnGitRes res;
    res.req = r.req;
    res.op = r.op;
    res.err = "git_failed";
    me->finish(cp, r, raw, std::move(res), *ended);
  };
  const bool started = m.go(
      "attn_git",
      [self, cp, ended, r, raw = *raw, t, hooksOn] {
        if (auto me = self.lock()) me->run(cp, r, raw, t, hooksOn, *ended);
      },
      onFail);
  if (!started) onFail();
  return {};
}

void AttnGitActions::run(const std::shared_ptr<Client>& cp, const AttnGitReq& r, const std::vector<std::uint8_t>& raw,
                         const Target& t, bool hooks, std::atomic<bool>& ended) {
  Manager& m = cp->manager();
  AttnGitRes res;
  m.guard(
      "attn_git",
      [&] {
        res.req = r.req;
        res.op = r.op;
        const std::string dir = attnSessionCwd(cfg_.Cwd, t.pid, t.id, t.reported);
        if (dir.empty()) {
          res.err = "no_dir";
          return;
        }
        AttnGitWork w;
        if (cfg_.Git) {
          w.run = cfg_.Git->Run;
          w.fileRemote = cfg_.Git->fileRemote;
        }
        w.hooks = hooks;
        w.hooksNow = [this] { return cfg_.Git && cfg_.Git->Hooks && cfg_.Git->Hooks(); };
        w.ghPath = [this] { return ghPath(); };
        res = attnGitDo(dir, w, r);
      },
      [&] {
        res = AttnGitRes{};
        res.req = r.req;
        res.op = r.op;
        res.err = "git_failed";
      });
  finish(cp, r, raw, std::move(res), ended);
}

void AttnGitActions::finish(const std::shared_ptr<Client>& cp, const AttnGitReq& r,
                            const std::vector<std::uint8_t>& raw, AttnGitRes res, std::atomic<bool>& ended) {
  if (ended.exchange(true)) return;
  Manager& m = cp->manager();
  const std::string err = res.err;
  // Encoding and shrinking is the task's work, not the lock holder's.
  auto chunks = attnGitChunks(std::move(res), base::ByteView(raw.data(), raw.size()));
  {
    std::lock_guard lk(m.mu());
    busy_.erase(cp->id());
    m.audit(AuditLine(err.empty() ? "attn_git" : "attn_git_refused")
                .word("op", r.op)
                .num("id", r.sid)
                .word("client", cp->label())
                .num("files", r.paths.size())
                .word("reason", err)
                .str());
    if (!cp->closingLocked() && !cp->doneLocked()) postGitLocked(*cp, std::move(chunks));
  }
  if (cfg_.Pc) cfg_.Pc->workDone();
}

}  // namespace mossgate::termhost
