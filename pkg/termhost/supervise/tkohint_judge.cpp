#include "pkg/termhost/supervise/tkohint_judge.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "pkg/base/strings.h"
#include "pkg/termhost/supervise/tko.h"
#include "pkg/termhost/supervise/tkohint_data.h"

namespace mossgate::termhost {

namespace {

// path is p itself or continues it after a "/".
bool pathUnder(std::string_view path, std::string_view p) {
  return path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
}

const tkoHintHost* rowOf(std::string_view key) {
  for (const tkoHintHost& r : kTkoHostReasons)
    if (r.Key == key) return &r;
  return nullptr;
}

const RE2& urlPattern() {
  static const RE2 re("(" + std::string(kTkoHintURLPattern) + ")");
  return re;
}

const std::array<std::unique_ptr<RE2>, kTkoHintPhrases.size()>& phrasePatterns() {
  static const auto pats = [] {
    std::array<std::unique_ptr<RE2>, kTkoHintPhrases.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = std::make_unique<RE2>(std::string(kTkoHintPhrases[i].Pattern));
    return out;
  }();
  return pats;
}

constexpr std::string_view kURLTrail = ".,;:)]}'\"";

}  // namespace

std::pair<std::string, std::string> tkoHintHostReason(std::string_view hostIn, std::string_view path) {
  const std::string host = base::lowerASCII(hostIn);
  if (host.empty() || host.back() == '.' || host.find("xn--") != std::string::npos) return {};
  const tkoHintHost* row = rowOf(host);
  if (!row) row = rowOf("." + host);
  for (std::size_t i = host.find('.'); !row && i != std::string::npos; i = host.find('.', i + 1))
    row = rowOf(std::string_view(host).substr(i));
  if (!row) return {};
  std::string_view matched;
  if (!row->Paths[0].empty()) {
    for (std::string_view p : row->Paths) {
      if (!p.empty() && pathUnder(path, p)) {
        matched = p;
        break;
      }
    }
    if (matched.empty()) return {};
  }
  for (const tkoHintPathReason& o : kTkoHintPathReasons) {
    if (o.Key == row->Key && pathUnder(path, o.Path)) return {std::string(o.Reason), std::string(o.Path)};
  }
  return {std::string(row->Reason), std::string(matched)};
}

TkoHintURLJudge tkoHintURLReason(std::string_view url) {
  const TkoURL u = tkoURL(url);
  if (!u.ok || u.url.empty()) return {};
  // tkoURL gives scheme "://" host[:port] and the escaped path; the host part holds no "/".
  const std::size_t hostAt = u.url.find("://") + 3;
  const std::size_t pathAt = std::min(u.url.find('/', hostAt), u.url.size());
  const std::string_view path = std::string_view(u.url).substr(pathAt);
  auto [reason, matched] = tkoHintHostReason(u.host, path);
  TkoHintURLJudge out;
  out.reason = std::move(reason);
  out.url = u.url.substr(0, pathAt) + (matched.empty() ? std::string("/") : matched);
  out.host = u.host;
  return out;
}

std::string tkoHintTitleReason(std::string_view title) {
  std::string t = base::lowerASCII(base::trimSpace(title));
  static constexpr std::string_view kEllipsis = "\u2026";
  for (;;) {
    if (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == ' ' || t.back() == '\t')) {
      t.pop_back();
    } else if (t.ends_with(kEllipsis)) {
      t.resize(t.size() - kEllipsis.size());
    } else {
      break;
    }
  }
  for (const tkoHintPhrase& r : kTkoHintTitles)
    if (r.Text == t) return std::string(r.Reason);
  return {};
}

bool tkoHintNeedNear(std::string_view line, std::size_t start, std::size_t end) {
  const std::size_t from = start > kTkoHintNearBytes ? start - kTkoHintNearBytes : 0;
  const std::size_t to = std::min(line.size(), end + kTkoHintNearBytes);
  if (from >= to) return false;
  const std::string low = base::lowerASCII(line.substr(from, to - from));
  return std::any_of(kTkoHintNearWords.begin(), kTkoHintNearWords.end(),
                     [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

bool tkoHintBrowserScreen(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    const std::string low = base::lowerASCII(l);
    for (std::string_view w : kTkoHintScreenWords)
      if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

TkoHintFind TkoHintOfBrowser(const std::optional<HookBrowser>& facts) {
  if (!facts) return {};
  auto [title, ok] = tkoClean(facts->Title, kTkoTitleMax);
  if (!ok) title.clear();
  TkoHintURLJudge u = tkoHintURLReason(facts->URL);
  std::string reason = u.reason;
  if (reason.empty()) reason = tkoHintTitleReason(title);
  if (reason.empty() && facts->Short) {
    const std::size_t n = std::min<std::size_t>(facts->Marks.size(), 8);
    for (std::size_t i = 0; i < n && reason.empty(); ++i) {
      for (const tkoHintPhrase& m : kTkoHintMarks) {
        if (m.Text == facts->Marks[i]) {
          reason = m.Reason;
          break;
        }
      }
    }
  }
  if (reason.empty()) return {};
  return {std::move(reason), std::move(u.url), std::move(u.host), std::move(title), true};
}

TkoHintFind TkoHintOfText(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    re2::StringPiece in(line);
    std::string m;
    for (int i = 0; i < kTkoHintURLsPerLine && RE2::FindAndConsume(&in, urlPattern(), &m); ++i) {
      std::string_view u = m;
      while (!u.empty() && kURLTrail.find(u.back()) != std::string_view::npos) u.remove_suffix(1);
      TkoHintURLJudge j = tkoHintURLReason(u);
      if (!j.reason.empty()) return {std::move(j.reason), std::move(j.url), std::move(j.host), {}, true};
    }
  }
  const auto& pats = phrasePatterns();
  for (const std::string& line : lines) {
    const re2::StringPiece text(line);
    for (std::size_t r = 0; r < pats.size(); ++r) {
      if (!pats[r]->ok()) continue;
      std::size_t pos = 0;
      for (int i = 0; i < kTkoHintMatchesPerLine && pos <= line.size(); ++i) {
        re2::StringPiece got;
        if (!pats[r]->Match(text, pos, line.size(), RE2::UNANCHORED, &got, 1)) break;
        const std::size_t start = static_cast<std::size_t>(got.data() - line.data());
        const std::size_t end = start + got.size();
        if (kTkoHintPhrases[r].Anywhere || tkoHintNeedNear(line, start, end))
          return {std::string(kTkoHintPhrases[r].Reason), {}, {}, {}, true};
        pos = end > start ? end : end + 1;
      }
    }
  }
  return {};
}

}  // namespace mossgate::termhost
