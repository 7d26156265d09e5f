#include "pkg/termhost/supervise/help.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/runtime.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/supervise/tko.h"

namespace mossgate::termhost {

namespace {

using base::Json;

HumanHelpResult unavailable(std::string_view err) { return {"unavailable", std::string(err)}; }

// Writes all of line, ignoring a failure (the reader went away).
void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Json HumanHelpResult::toJson() const {
  Json j = Json::object();
  j["result"] = Result;
  if (!Err.empty()) j["err"] = Err;
  return j;
}

std::string HumanHelpResult::json() const { return base::marshalJSON(toJson()); }

int humanHelpExit(const HumanHelpResult& r) {
  if (r.Result == "done") return 0;
  if (r.Result == "cancel") return 2;
  if (r.Result == "timeout") return 3;
  return 4;
}

std::string humanHelpAskLine(const HumanHelpOptions& o, std::string_view token) {
  Json j = Json::object();
  j["v"] = 1;
  j["t"] = "takeover";
  j["token"] = std::string(token);
  j["reason"] = o.Reason;
  if (!o.Window.empty()) j["window"] = o.Window;
  if (o.Pid != 0) j["pid"] = o.Pid;
  if (!o.URL.empty()) j["url"] = o.URL;
  if (!o.Note.empty()) j["note"] = o.Note;
  if (o.Timeout > std::chrono::nanoseconds::zero()) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(o.Timeout).count();
    if (s > 0) j["timeout_s"] = s;
  }
  return base::marshalJSON(j);
}

HumanHelpResult RunHumanHelp(const base::ContextPtr& ctx, const HumanHelpOptions& opts) {
  if (!tkoReason(opts.Reason)) return unavailable("bad_request");
  const std::string token = ReadAttnHookToken(opts.Dir);
  if (token.empty()) return unavailable("off");
  const std::string path = base::joinPath(opts.Dir, kAttnSockFile);
  auto conn = opts.Dial ? opts.Dial(path) : dialUnix(path, kHelpDialWait);
  if (!conn || !conn->valid()) return unavailable("no_daemon");
  const int fd = conn->get();
  // The context ending breaks the connection, which withdraws the ask at the daemon.
  auto reg = ctx->onDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  const std::string line = humanHelpAskLine(opts, token) + "\n";
  if (!writeAllUntil(fd, line, std::chrono::steady_clock::now() + kAttnWriteWait)) {
    return unavailable(ctx->done() ? "gone" : "no_daemon");
  }
  AttnLineReader rd(fd, kHelpReplyMax);
  auto reply = readLine(rd, kHelpReplyMax);
  reg.reset();
  if (ctx->done()) return unavailable("gone");
  if (!reply) return unavailable("no_daemon");
  auto j = base::parseJSON(*reply);
  if (!j || !j->is_object()) return unavailable("no_daemon");
  const std::string* res = base::stringMember(*j, "result");
  const std::string word = res ? *res : std::string();
  if (word == "done" || word == "cancel" || word == "timeout") return {word, {}};
  if (!word.empty()) return unavailable(word);
  const std::string* err = base::stringMember(*j, "err");
  if (err && !err->empty()) return unavailable(*err);
  return unavailable("refused");
}

// ---- The MCP server ---------------------------------------------------------------------

Json mcpToolList() {
  auto prop = [](std::string_view type, std::string_view desc) {
    Json p = Json::object();
    p["type"] = std::string(type);
    if (!desc.empty()) p["description"] = std::string(desc);
    return p;
  };
  Json props = Json::object();
  Json reason = prop("string", "");
  reason["enum"] = Json::array({"captcha", "2fa", "sso", "login", "other"});
  props["reason"] = reason;
  Json window = prop("string", "a part of the window title (e.g. the page title)");
  window["maxLength"] = 200;
  props["window"] = window;
  Json pid = prop("integer", "the browser's process id, when known");
  pid["minimum"] = 0;
  props["pid"] = pid;
  Json url = prop("string", "the page (query and fragment are dropped)");
  url["maxLength"] = 2048;
  props["url"] = url;
  Json note = prop("string", "one line for the owner");
  note["maxLength"] = 300;
  props["note"] = note;
  Json timeout = prop("integer", "");
  timeout["minimum"] = 30;
  timeout["maximum"] = 1800;
  props["timeout_s"] = timeout;

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = props;
  schema["required"] = Json::array({"reason"});
  schema["additionalProperties"] = false;

  Json tool = Json::object();
  tool["name"] = "request_human";
  tool["title"] = "Ask the owner to take over a window";
  tool["description"] =
      "Ask the owner of this computer to take over one window from their phone (Mossgate) to "
      "solve a CAPTCHA, a two-factor / SSO prompt or a sign-in page you cannot or must not "
      "complete yourself, then hand it back. Blocks until the owner presses Done or Cancel, or "
      "the timeout. Result \"done\" = continue in that window; \"cancel\" / \"timeout\" / "
      "\"unavailable\" = the owner did not do it: tell the user and stop that step.";
  tool["inputSchema"] = schema;
  Json ann = Json::object();
  ann["readOnlyHint"] = false;
  ann["destructiveHint"] = false;
  ann["openWorldHint"] = false;
  tool["annotations"] = ann;
  Json out = Json::object();
  out["tools"] = Json::array({tool});
  return out;
}

namespace {

struct mcpServer {
  base::ContextPtr ctx;
  int out;
  HumanHelpAsk ask;
  std::string version;

  std::mutex writeMu;
  std::mutex stateMu;
  std::map<std::string, base::ContextPtr> calls;  // by the id's JSON text
  int running = 0;
  struct task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<task> tasks;

  void send(std::string_view id, std::string_view body) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
    line += id;
    line += ',';
    line += body;
    line += "}\n";
    std::lock_guard lk(writeMu);
    writeAll(out, line);
  }
  void result(std::string_view id, const Json& r) { send(id, "\"result\":" + base::marshalJSON(r)); }
  void error(std::string_view id, int code, std::string_view msg) {
    Json e = Json::object();
    e["code"] = code;
    e["message"] = std::string(msg);
    send(id, "\"error\":" + base::marshalJSON(e));
  }

  void reap() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished->load()) {
        it->th.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }

  void call(const std::string& id, const Json* params) {
    HumanHelpOptions o;
    bool good = params && params->is_object();
    std::string name;
    if (good) {
      base::ObjectReader r(*params);
      r.get("name", name);
      std::optional<Json> args;
      r.get("arguments", args);
      good = r.ok();
      if (good && args) {
        base::ObjectReader a(*args);
        std::int64_t timeoutS = 0;
        a.get("reason", o.Reason).get("window", o.Window).get("url", o.URL).get("note", o.Note);
        a.get("pid", o.Pid).get("timeout_s", timeoutS);
        good = a.ok();
        o.Timeout = std::chrono::seconds(timeoutS);
      }
    }
    if (!good || name != "request_human") {
      error(id, -32602, "unknown tool");
      return;
    }
    base::ContextPtr cctx;
    {
      std::lock_guard lk(stateMu);
      if (running >= kMCPMaxCalls) {
        cctx = nullptr;
      } else {
        ++running;
        cctx = base::Context::withCancel(ctx);
        calls[id] = cctx;
      }
    }
    if (!cctx) {
      error(id, -32000, "busy");
      return;
    }
    reap();
    auto fin = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([this, id, o, cctx, fin] {
                       HumanHelpResult res = ask(cctx, o);
                       {
                         std::lock_guard lk(stateMu);
                         auto it = calls.find(id);
                         if (it != calls.end() && it->second == cctx) calls.erase(it);
                         --running;
                       }
                       cctx->cancel();
                       Json content = Json::object();
                       content["type"] = "text";
                       content["text"] = res.json();
                       Json r = Json::object();
                       r["content"] = Json::array({content});
                       r["structuredContent"] = res.toJson();
                       r["isError"] = res.Result != "done";
                       result(id, r);
                       fin->store(true);
                     }),
                     fin});
  }

  void handle(std::string_view line) {
    auto j = base::parseJSON(line);
    auto raw = base::rawMembers(line);
    const std::string* ver = (j && j->is_object()) ? base::stringMember(*j, "jsonrpc") : nullptr;
    if (!j || !j->is_object() || !raw || !ver || *ver != "2.0") {
      error("null", -32700, "parse error");
      return;
    }
    const std::string* mp = base::stringMember(*j, "method");
    const std::string method = mp ? *mp : std::string();
    const Json* params = base::member(*j, "params");
    const Json* idv = base::member(*j, "id");
    if (!idv) {
      if (method == "notifications/cancelled" && params && params->is_object()) {
        // The exact text of the request id as received.
        std::string rid;
        if (auto pr = base::rawMember(*raw, "params"); !pr.empty()) {
          if (auto exact = base::rawMembers(pr)) rid = std::string(base::rawMember(*exact, "requestId"));
        }
        if (!rid.empty()) {
          std::lock_guard lk(stateMu);
          auto it = calls.find(rid);
          if (it != calls.end()) it->second->cancel();
        }
      }
      return;
    }
    std::string id(base::rawMember(*raw, "id"));
    if (id.empty()) id = base::marshalJSON(*idv);
    if (method == "ping") {
      result(id, Json::object());
    } else if (method == "initialize") {
      std::string want;
      if (params && params->is_object()) {
        if (const std::string* v = base::stringMember(*params, "protocolVersion")) want = *v;
      }
      std::string chosen(kMCPNewest);
      for (std::string_view v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"})
        if (want == v) chosen = want;
      Json r = Json::object();
      r["protocolVersion"] = chosen;
      Json caps = Json::object();
      caps["tools"] = Json::object();
      r["capabilities"] = caps;
      Json info = Json::object();
      info["name"] = "mossgate-host";
      info["version"] = version;
      r["serverInfo"] = info;
      result(id, r);
    } else if (method == "tools/list") {
      result(id, mcpToolList());
    } else if (method == "tools/call") {
      call(id, params);
    } else {
      error(id, -32601, "method not found");
    }
  }
};

}  // namespace

std::expected<void, std::string> ServeHumanHelpMCP(const base::ContextPtr& ctx, int in, int out,
                                                   const HumanHelpAsk& ask,
                                                   std::string_view version) {
  mcpServer s;
  s.ctx = ctx;
  s.out = out;
  s.ask = ask;
  s.version = std::string(version);
  AttnLineReader rd(in, kMCPReaderSize);
  std::string failure;
  for (;;) {
    auto line = readLine(rd, kMCPLineMax);
    if (!line) {
      failure = line.error();
      break;
    }
    if (base::trimSpace(*line).empty()) continue;
    s.handle(*line);
  }
  {
    std::lock_guard lk(s.stateMu);
    for (auto& [id, c] : s.calls) c->cancel();
  }
  for (auto& t : s.tasks) t.th.join();
  if (failure == kAttnEOF) return {};
  return std::unexpected(failure);
}

}  // namespace mossgate::termhost
