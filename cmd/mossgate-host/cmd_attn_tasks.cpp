// The attn sub-commands of owner approvals and scheduled tasks: the phone-actions switch,
// the enrolled phone approvers, and the tasks switch, its command-line keys and the task
// list. They read and rewrite files of the state directory; the daemon picks them up.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/termhost/owner/approvers.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/tasks/task.h"
#include "pkg/termhost/tasks/store.h"

namespace mossgate::cmd {

namespace {

namespace th = termhost;

constexpr std::string_view kAttnItselfOff = "attention itself is turned off on this PC: mossgate-host attn auto";
constexpr std::string_view kApprUsage =
    "usage: mossgate-host attn phone-actions on|off|status\n"
    "       mossgate-host attn approvers list | revoke <kid> | revoke-all   (also: attn phones ...)";
constexpr std::string_view kTasksUsage =
    "usage: mossgate-host attn tasks on|off|status|list | tasks allow-key <key id> | tasks disallow-key <key id>";
constexpr std::size_t kTasksCliKeysMax = 16;

void line(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
}
int usage(std::FILE* err, std::string_view text) {
  line(err, text);
  return 2;
}
std::string onOff(bool b) { return b ? "on" : "off"; }

// Unix seconds as the local "YYYY-MM-DD HH:MM".
std::string localMinute(std::int64_t s) {
  const time_t t = static_cast<time_t>(s);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return "-";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

bool keyIdOK(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string trimLower(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int cmdAttnPhoneActions(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  if (words.size() != 1) return usage(io.err, kApprUsage);
  auto s = th::ReadAttnSettings(dir);
  if (!s) return fail(io.err, "attn.json is not readable: " + s.error());
  const std::string& w = words[0];
  if (w == "on" || w == "off") {
    const bool on = w == "on";
    if (auto r = attnChange(dir, *s, [on](th::AttnSettings& now) { now.PhoneActions = on; }); !r)
      return fail(io.err, r.error());
  } else if (w != "status") {
    return usage(io.err, kApprUsage);
  }
  line(io.out, "phone actions: " + onOff(s->PhoneActions) +
                   " (Approve / Deny on enrolled phones' notifications for small, fully shown requests)");
  if (s->PhoneActions) {
    if (s->TurnedOff()) line(io.out, kAttnItselfOff);
    th::AttnApprovers store(dir);
    if (store.List("").empty())
      line(io.out, "no phone enrolled yet: open this PC's terminal in the Mossgate phone app and allow the phone there");
  }
  return 0;
}

int cmdAttnApprovers(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  th::AttnApprovers store(dir);
  if (words.empty() || (words.size() == 1 && words[0] == "list")) {
    const std::vector<th::ApprInfo> list = store.List("");
    if (list.empty()) {
      line(io.out, "no phones enrolled");
      return 0;
    }
    if (std::string owner = store.Owner(); !owner.empty()) line(io.out, "enrolled by " + owner + ":");
    for (const th::ApprInfo& a : list) {
      std::string l = a.Kid + "  " + a.Platform + "  " + a.Name + "  added " + localMinute(a.Added);
      if (a.LastUsed != 0) l += "  last used " + localMinute(a.LastUsed);
      line(io.out, l);
    }
    return 0;
  }
  if (words.size() == 2 && words[0] == "revoke") {
    const std::string kid = trimLower(words[1]);
    auto r = store.Revoke(kid);
    if (!r) return fail(io.err, r.error());
    if (!*r) {
      line(io.err, "no enrolled phone " + kid + " (mossgate-host attn approvers list)");
      return 1;
    }
    line(io.out, "phone " + kid + " removed: it can no longer answer from its notifications");
    return 0;
  }
  if (words.size() == 1 && words[0] == "revoke-all") {
    auto n = store.Clear();
    if (!n) return fail(io.err, n.error());
    line(io.out, std::to_string(*n) + " phone(s) removed");
    return 0;
  }
  return usage(io.err, kApprUsage);
}

int cmdAttnTasksList(const std::string& dir, const Stdio& io) {
  const std::optional<std::string> text = th::taskReadFile(dir + "/" + std::string(th::kAttnTasksFile));
  if (!text) {
    line(io.out, "no tasks");
    return 0;
  }
  auto j = base::parseJSON(*text);
  std::vector<th::Task> tasks;
  bool ok = j.has_value() && j->is_object();
  if (ok) {
    const base::Json* list = base::member(*j, "tasks");
    if (list && !list->is_null()) {
      if (!list->is_array()) {
        ok = false;
      } else {
        for (const base::Json& e : *list) {
          auto t = th::taskFromJson(e);
          if (!t) {
            ok = false;
            break;
          }
          tasks.push_back(std::move(*t));
        }
      }
    }
  }
  if (!ok) return fail(io.err, "attn_tasks.json is not readable");
  if (tasks.empty()) {
    line(io.out, "no tasks");
    return 0;
  }
  for (const th::Task& t : tasks) {
    const std::string state = !t.Approved ? "waiting for your approval" : t.Enabled ? "on" : "off";
    line(io.out, t.Id + "  " + base::quote(t.Name) + "  " + t.Trigger.Type + " -> " + t.Action.Type + "  (" + state +
                     ", by " + t.By + ")");
  }
  return 0;
}

int cmdAttnTasks(const std::string& dir, const std::vector<std::string>& words, const Stdio& io) {
  if (words.empty() || words.size() > 2) return usage(io.err, kTasksUsage);
  auto s = th::ReadAttnSettings(dir);
  if (!s) return fail(io.err, "attn.json is not readable: " + s.error());
  const std::string& w = words[0];
  // The change that the words ask for, applied to the record as it is when written.
  std::function<std::expected<void, std::string>(th::AttnSettings&)> edit;
  if ((w == "on" || w == "off") && words.size() == 1) {
    edit = [on = w == "on"](th::AttnSettings& now) -> std::expected<void, std::string> {
      now.Tasks = on;
      return {};
    };
  } else if (w == "status") {
  } else if (w == "list") {
    return cmdAttnTasksList(dir, io);
  } else if (w == "allow-key" || w == "disallow-key") {
    if (words.size() != 2 || !keyIdOK(words[1])) {
      line(io.err, "a key id is 16 lower-case hex characters (mossgate-host attn security status lists the keys)");
      return 2;
    }
    const std::string key = words[1];
    const bool allow = w == "allow-key";
    edit = [key, allow](th::AttnSettings& now) -> std::expected<void, std::string> {
      std::vector<std::string> keys;
      for (const std::string& k : now.TasksCliKeys)
        if (k != key) keys.push_back(k);
      if (allow) {
        if (keys.size() >= kTasksCliKeysMax) return std::unexpected(std::string("at most 16 keys"));
        keys.push_back(key);
      }
      now.TasksCliKeys = std::move(keys);
      return {};
    };
  } else {
    return usage(io.err, kTasksUsage);
  }
  if (edit)
    if (auto r = attnChange(dir, *s, edit); !r) return fail(io.err, r.error());
  line(io.out, "tasks: " + onOff(s->Tasks) +
                   " (scheduled / conditional tasks the owner sets from the phone or web; run on this PC)");
  if (!s->TasksCliKeys.empty()) {
    std::string l = "command-line keys that may propose tasks (each runs only after you approve it): ";
    for (std::size_t i = 0; i < s->TasksCliKeys.size(); ++i) l += (i ? ", " : "") + s->TasksCliKeys[i];
    line(io.out, l);
  }
  if (s->Workspaces.empty())
    line(io.out,
         "no workspaces: tasks that watch a file or run a command in a folder need one (mossgate-host attn workspace "
         "add <dir>)");
  if (s->Tasks && s->TurnedOff()) line(io.out, kAttnItselfOff);
  return 0;
}

}  // namespace mossgate::cmd
