#include "pkg/termhost/agents/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

// Every symbolic link of p resolved (realpath), or the errno of the failure.
std::expected<std::string, int> resolveLinks(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::unexpected(errno);
  return std::string(r.get());
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last element of a path, as Go's filepath.Base: trailing "/" dropped, "." for the
// empty text, "/" for a path of slashes only.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (const auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

bool nameChar(char c) { return base::isLetter(c) || base::isDigit(c) || c == '-' || c == '_'; }

}  // namespace

AttnNewConfig NewAttnNewConfig(AtSpawner spawn, const std::string& dir) {
  AttnNewConfig c;
  c.Spawn = std::move(spawn);
  c.Dir = dir;
  c.Settings = [dir] {
    auto s = ReadAttnSettings(dir);
    return s ? *s : AttnSettings{};
  };
  return c;
}

bool attnUnder(std::string_view p, std::string_view r) {
  if (p == r) return true;
  if (!r.empty() && r.back() == '/') return p.starts_with(r);
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::vector<std::string> attnResolvedRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (!attnWorkspaceOK(root)) continue;
    auto r = resolveLinks(root);
    if (!r) continue;
    const std::string clean = base::cleanPath(*r);
    if (clean == "/" || !isDir(clean)) continue;
    out.push_back(clean);
  }
  return out;
}

AttnDirResult attnResolveDir(std::string_view d, const std::vector<std::string>& roots) {
  if (!attnDirTextOK(d) || d.front() != '/') return {{}, "bad_request"};
  auto r = resolveLinks(base::cleanPath(d));
  if (!r) return {{}, "not_dir"};
  std::string res = base::cleanPath(*r);
  if (!isDir(res)) return {{}, "not_dir"};
  for (const std::string& root : roots)
    if (attnUnder(res, root)) return {std::move(res), {}};
  return {{}, "outside_roots"};
}

std::expected<std::string, std::string> AttnWorkspaceResolve(std::string_view p) {
  std::string abs(p);
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return std::unexpected(base::fileErrorText("getwd", "", errno));
    abs = base::joinPath(buf, abs);
  }
  abs = base::cleanPath(abs);
  auto r = resolveLinks(abs);
  if (!r) return std::unexpected(base::fileErrorText("lstat", abs, r.error()));
  struct stat st {};
  if (::stat(r->c_str(), &st) != 0) return std::unexpected(base::fileErrorText("stat", *r, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory"));
  if (!attnWorkspaceOK(*r))
    return std::unexpected(
        std::string("not usable as a workspace (the filesystem root, or a name with control characters)"));
  return *r;
}

std::string attnSessionName(std::string_view agent, std::string_view dir,
                            const std::function<bool(const std::string&)>& exists) {
  const std::string_view last = baseName(dir);
  std::string part;
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    if (c < 0x80) {
      part.push_back(nameChar(static_cast<char>(c)) ? static_cast<char>(c) : '_');
      ++i;
    } else {
      part.push_back('_');  // one "_" per code point (or per byte that does not decode)
      i += base::decodeRune(last.substr(i)).width;
    }
  }
  const auto first = part.find_first_not_of('_');
  part = first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of('_') - first + 1);
  std::string name(agent);
  if (!part.empty()) name += "-" + part;
  if (name.size() > kAttnSessionNameCut) name.resize(kAttnSessionNameCut);
  std::string cand = name;
  for (int n = 2; exists && exists(cand) && n < kAttnSessionNameSuffixEnd; ++n) cand = name + "-" + std::to_string(n);
  return cand;
}

std::string attnRecentPath(const std::string& dir) {
  return dir.empty() ? std::string() : base::joinPath(dir, kAttnRecentFile);
}

std::vector<std::string> readAttnRecent(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::readFileErrno(path);
  if (!text) return {};
  auto doc = base::parseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  const base::Json* dirs = base::member(*doc, "dirs");
  if (!dirs || dirs->is_null()) return {};
  if (!dirs->is_array()) return {};
  std::vector<std::string> out;
  for (const base::Json& e : *dirs) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return {};  // a list of another kind is bad JSON for this record
    }
  }
  return out;
}

std::vector<std::string> attnRecent(const std::string& path, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& d : readAttnRecent(path)) {
    if (out.size() >= kAttnRecentMax) break;
    if (!attnDirTextOK(d) || d.front() != '/') continue;
    if (attnResolveDir(d, roots).Dir != d) continue;
    out.push_back(d);
  }
  return out;
}

void attnNoteRecent(const std::string& path, const std::string& dir,
                    const std::function<void(std::string_view line)>& audit) {
  if (path.empty()) return;
  std::vector<std::string> list{dir};
  for (std::string& d : readAttnRecent(path)) {
    if (list.size() >= kAttnRecentMax) break;
    if (d != dir && attnDirTextOK(d)) list.push_back(std::move(d));
  }
  base::Json doc = base::Json::object();
  doc["v"] = 1;
  doc["dirs"] = list;
  auto ok = base::writeFileAtomic(path, base::marshalJSON(doc) + "\n", 0600);
  if (!ok && audit) audit(AuditLine("attn_recent_save_failed").text("err", ok.error(), 200).str());
}

}  // namespace mossgate::termhost
