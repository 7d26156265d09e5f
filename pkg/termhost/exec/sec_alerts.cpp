#include "pkg/termhost/exec/sec_alerts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/files.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;

bool hex32(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string strOf(const base::Json& o, std::string_view key) {
  const std::string* s = base::stringMember(o, key);
  return s ? *s : std::string();
}

}  // namespace

std::string secClean(std::string_view s, std::size_t n) {
  std::string out;
  while (!s.empty() && out.size() < n) {
    const base::DecodedRune r = base::decodeRune(s);
    out.push_back(r.rune >= 0x20 && r.rune <= 0x7e ? static_cast<char>(r.rune) : '_');
    s.remove_prefix(std::max<std::size_t>(r.width, 1));
  }
  return out;
}

base::Json AttnSecEvent::toJson() const {
  base::Json o = base::Json::object();
  o["what"] = What;
  if (!Name.empty()) o["name"] = Name;
  if (!Ref.empty()) o["ref"] = Ref;
  o["at"] = At;
  return o;
}

void SecAlertLog::load() {
  if (loaded_) return;
  loaded_ = true;
  wallets_.clear();
  if (dir_.empty()) return;
  auto text = base::readFileBounded(base::joinPath(dir_, kSecAlertFile), 1 << 20);
  if (!text || text->size() > (1 << 20)) return;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return;
  const base::Json* v = base::member(*j, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return;
  std::deque<AttnSecEvent> evs;
  if (const base::Json* e = base::member(*j, "events"); e && e->is_array()) {
    for (const auto& x : *e) {
      if (!x.is_object()) continue;
      AttnSecEvent ev;
      ev.What = secClean(strOf(x, "what"), kSecWhatMax);
      ev.Name = secClean(strOf(x, "name"), kSecNameMax);
      ev.Ref = secClean(strOf(x, "ref"), kSecRefMax);
      if (const base::Json* at = base::member(x, "at"); at && at->is_number_integer()) ev.At = at->get<std::int64_t>();
      evs.push_back(std::move(ev));
    }
  }
  while (evs.size() > kSecEventsMax) evs.pop_front();
  events_ = std::move(evs);
  const std::string id = strOf(*j, "attn");
  if (!events_.empty() && hex32(id)) {
    attn_ = id;
    if (const base::Json* s = base::member(*j, "since"); s && s->is_number_integer()) since_ = s->get<std::int64_t>();
  }
  if (const base::Json* w = base::member(*j, "wallets"); w && w->is_array()) {
    for (const auto& x : *w) {
      if (wallets_.size() >= kSecWalletsMax) break;
      if (x.is_string()) wallets_.insert(lower(secClean(x.get<std::string>(), kSecWalletMax)));
    }
  }
}

bool SecAlertLog::newIDAllowed(std::int64_t nowMs) {
  std::erase_if(pushes_, [&](std::int64_t t) { return t <= nowMs - kHourMs; });
  if (!attn_.empty() && pushes_.size() >= kSecIdsPerHour) return false;
  pushes_.push_back(nowMs);
  return true;
}

void SecAlertLog::raise(std::string_view what, std::string_view name, std::string_view ref, std::int64_t nowMs,
                        const std::function<std::string()>& newID) {
  load();
  events_.push_back(AttnSecEvent{secClean(what, kSecWhatMax), secClean(name, kSecNameMax),
                                 secClean(ref, kSecRefMax), nowMs});
  while (events_.size() > kSecEventsMax) events_.pop_front();
  if (newIDAllowed(nowMs)) {
    attn_ = newID();
    since_ = nowMs;
  }
}

bool SecAlertLog::noteWallet(std::string_view wallet) {
  load();
  const std::string w = lower(std::string(wallet));
  if (wallets_.count(w)) return false;
  if (wallets_.size() >= kSecWalletsMax) wallets_.erase(wallets_.begin());
  wallets_.insert(w);
  return true;
}

bool SecAlertLog::ack(std::string_view id) {
  load();
  if (attn_.empty() || (!id.empty() && id != attn_)) return false;
  attn_.clear();
  since_ = 0;
  events_.clear();
  return true;
}

std::string SecAlertLog::fileText() const {
  if (dir_.empty()) return {};
  base::Json o = base::Json::object();
  o["v"] = 1;
  if (!attn_.empty()) o["attn"] = attn_;
  if (since_ != 0) o["since"] = since_;
  base::Json ev = base::Json::array();
  for (const auto& e : events_) ev.push_back(e.toJson());
  o["events"] = ev;
  base::Json ws = base::Json::array();
  for (const auto& w : wallets_) ws.push_back(w);
  o["wallets"] = ws;
  return base::marshalJSON(o) + "\n";
}

std::expected<void, std::string> writeSecAlertFile(const std::string& dir, std::string_view text) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  return base::writeFileAtomic(base::joinPath(dir, kSecAlertFile), text, 0600);
}

std::expected<void, std::string> AckSecurityFile(const std::string& dir) {
  const std::string path = base::joinPath(dir, kSecAlertFile);
  auto text = base::readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return {};
    return std::unexpected(path + ": " + std::strerror(text.error()));
  }
  base::Json wallets = base::Json::array();
  if (auto j = base::parseJSON(*text); j && j->is_object()) {
    if (const base::Json* w = base::member(*j, "wallets"); w && w->is_array()) wallets = *w;
  }
  base::Json o = base::Json::object();
  o["v"] = 1;
  o["events"] = base::Json::array();
  o["wallets"] = wallets;
  return base::writeFileAtomic(path, base::marshalJSON(o) + "\n", 0600);
}

}  // namespace mossgate::termhost
