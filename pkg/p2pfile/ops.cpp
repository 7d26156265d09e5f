#include "pkg/p2pfile/ops.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "pkg/base/utf8.h"
#include "pkg/p2pfile/chan.h"
#include "pkg/p2pfile/names.h"
#include "pkg/p2pfile/transfer.h"

namespace mossgate::p2pfile {

namespace {

// Temporaries of puts older than this are removed by listings.
constexpr std::time_t kTempMaxAge = 3600;

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::decodeRune(s.substr(i));
    base::appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

struct Listed {
  std::string json;  // the entry's JSON
  std::string key;   // its name, lower-cased
  bool dir = false;
};

}  // namespace

std::optional<p2pReq> decodeReq(std::string_view text) {
  if (text.size() > kMaxRequest) return std::nullopt;
  auto j = base::parseJSON(text);
  if (!j) return std::nullopt;
  p2pReq r;
  if (j->is_null()) return r;
  base::ObjectReader rd(*j);
  rd.get("op", r.op)
      .get("id", r.id)
      .get("dir", r.dir)
      .get("name", r.name)
      .get("path", r.path)
      .get("size", r.size)
      .get("sha256", r.sha256)
      .get("replace", r.replace)
      .get("cursor", r.cursor);
  if (!rd.ok()) return std::nullopt;
  return r;
}

void reply(p2pChan& ch, const base::Json& obj) {
  std::string text = base::marshalJSON(obj, base::MarshalOptions{.escapeHTML = true, .sortKeys = true});
  if (text.size() > kMaxReply) {
    base::Json small = base::Json::object();
    small["err"] = kWordTooLarge;
    small["id"] = obj.value("id", std::int64_t{0});
    text = base::marshalJSON(small, base::MarshalOptions{.escapeHTML = true, .sortKeys = true});
  }
  const auto sent = ch.send(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
  if (sent != p2pChan::Sent::kFailed) return;
  const auto& h = ch.hooks();
  if (h.audit) h.audit("event=p2pfile_send_failed client=" + h.label);
  ch.closeSoon(std::string(kEndSendFailed), true);
}

void replyErr(p2pChan& ch, std::int64_t id, std::string_view word) {
  base::Json o = base::Json::object();
  o["err"] = word;
  o["id"] = id;
  reply(ch, o);
}

std::expected<base::Json, std::string_view> p2pList(std::string_view dir, std::int64_t cursor,
                                                     const std::string& defDir) {
  auto folder = p2pDir(dir, defDir);
  if (!folder) return std::unexpected(folder.error());
  DIR* d = ::opendir(folder->c_str());
  if (!d) return std::unexpected(errno == EACCES || errno == EPERM ? kWordDenied : kWordNoDir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  const std::time_t now = std::time(nullptr);
  std::vector<Listed> listed;
  bool more = false;
  for (const std::string& n : names) {
    const std::string path = *folder + "/" + n;
    if (n.starts_with(kTempPrefix)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kTempMaxAge) {
        ::unlink(path.c_str());
      }
      continue;
    }
    if (listed.size() >= kMaxList) {
      more = true;
      break;
    }
    bool bad = false;
    const std::string valid = p2pValidName(n, bad);
    struct stat st {};
    bool isDir = false;
    std::int64_t size = 0, mtime = 0;
    if (::stat(path.c_str(), &st) == 0) {
      isDir = S_ISDIR(st.st_mode);
      size = isDir ? 0 : static_cast<std::int64_t>(st.st_size);
      mtime = static_cast<std::int64_t>(st.st_mtime);
    }
    base::Json e = base::Json::object();
    e["n"] = valid;
    e["d"] = isDir;
    e["s"] = size;
    e["m"] = mtime;
    if (bad) e["bad"] = true;
    listed.push_back(Listed{base::marshalJSON(e), lowerName(valid), isDir});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });

  base::Json out = base::Json::object();
  out["dir"] = *folder;
  base::Json entries = base::Json::array();
  if (cursor >= 0 && static_cast<std::uint64_t>(cursor) < listed.size()) {
    std::size_t total = 0;
    std::size_t i = static_cast<std::size_t>(cursor);
    for (; i < listed.size(); ++i) {
      const std::size_t add = listed[i].json.size() + 1;
      if (total + add > kMaxPage && !entries.empty()) break;
      total += add;
      entries.push_back(base::rawJSON(listed[i].json));
    }
    if (i < listed.size()) out["next"] = static_cast<std::int64_t>(i);
  }
  out["entries"] = std::move(entries);
  out["more"] = more;
  return out;
}

void cancel(p2pChan& ch, std::int64_t id) {
  if (auto p = ch.currentPut(); p && p->id == id) {
    ch.clearPut(p.get());
    p->drop();
  }
  if (auto g = ch.currentGet(); g && g->id == id) g->cancel.store(true);
  replyErr(ch, id, kWordCancelled);
}

void onMessage(p2pChan& ch, base::Bytes data, bool binary) {
  if (binary) return onData(ch, data);
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto r = decodeReq(text);
  if (!r) return ch.closeSoon(std::string(kEndBadMessage), true);
  if (r->op == "list") {
    auto page = p2pList(r->dir, r->cursor, defaultDir(ch.env()->Home));
    if (!page) return replyErr(ch, r->id, page.error());
    (*page)["id"] = r->id;
    return reply(ch, *page);
  }
  if (r->op == "get") return startGet(ch, *r);
  if (r->op == "put") return startPut(ch, *r);
  if (r->op == "put_end") return endPut(ch, r->id);
  if (r->op == "cancel") return cancel(ch, r->id);
  replyErr(ch, r->id, kWordBadRequest);
}

}  // namespace mossgate::p2pfile
