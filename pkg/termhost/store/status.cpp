#include "pkg/termhost/store/status.h"

#include <chrono>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/store/store.h"

namespace mossgate::termhost {
namespace {

std::string statusPath(const std::string& dir) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(kStatusFile);
  return p;
}

// The record as written at now: "updated" is now in whole seconds.
std::string stampedRecord(Status s, base::SysTime now) {
  s.Updated = base::formatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  return encodeStatus(s);
}

base::SysTime systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string encodeStatus(const Status& s) {
  base::Json j = base::Json::object();
  j["pid"] = s.PID;
  j["state"] = s.State;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  j["relaySessions"] = s.Sessions;
  j["shells"] = s.Shells;
  j["updated"] = s.Updated;
  std::string out = base::marshalJSON(j);
  out.push_back('\n');
  return out;
}

std::pair<Status, std::string> decodeStatus(std::string_view text) {
  Status s;
  auto parsed = base::parseJSON(text);
  if (!parsed) return {s, parsed.error()};
  if (parsed->is_null()) return {s, ""};
  base::ObjectReader r(*parsed);
  r.get("pid", s.PID)
      .get("state", s.State)
      .get("reason", s.Reason)
      .get("relaySessions", s.Sessions)
      .get("shells", s.Shells)
      .get("updated", s.Updated);
  return {s, r.error()};
}

std::expected<void, std::string> WriteStatusAt(const std::string& dir, Status s, base::SysTime now) {
  return writeFileAtomic(statusPath(dir), stampedRecord(std::move(s), now), 0600);
}

std::expected<void, std::string> WriteStatus(const std::string& dir, Status s) {
  return WriteStatusAt(dir, std::move(s), systemNow());
}

std::expected<void, std::string> WriteStatusLiveAt(const std::string& dir, Status s, base::SysTime now) {
  return base::writeFileAtomicNoSync(statusPath(dir), stampedRecord(std::move(s), now), 0600);
}

std::expected<void, std::string> WriteStatusLive(const std::string& dir, Status s) {
  return WriteStatusLiveAt(dir, std::move(s), systemNow());
}

std::pair<Status, std::string> ReadStatus(const std::string& dir) {
  const std::string path = statusPath(dir);
  auto text = readFileErrno(path);
  if (!text) return {Status{}, fileErrorText("open", path, text.error())};
  return decodeStatus(*text);
}

bool statusActive(const Status& s, base::SysTime now) {
  if (s.State == "stopped") return false;
  auto updated = base::parseRFC3339(s.Updated);
  if (!updated) return false;
  auto diff = now - *updated;
  return diff > -std::chrono::seconds(10) && diff < std::chrono::seconds(10);
}

bool DaemonActive(const std::string& dir, base::SysTime now) {
  auto [s, err] = ReadStatus(dir);
  return err.empty() && statusActive(s, now);
}

}  // namespace mossgate::termhost
