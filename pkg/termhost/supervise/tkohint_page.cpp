#include "pkg/termhost/supervise/tkohint_page.h"

#include <re2/re2.h>

#include <algorithm>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/hookcmd.h"
#include "pkg/termhost/attn/text.h"
#include "pkg/termhost/supervise/tkohint_data.h"
#include "pkg/termhost/supervise/tko.h"

namespace mossgate::termhost {

namespace {

void walk(const base::Json& v, int depth, std::string& out, std::size_t limit) {
  if (depth > kTkoHintDepthMax || out.size() >= limit) return;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    out += cutAtChar(s, limit - out.size());
    out.push_back('\n');
  } else if (v.is_array()) {
    for (const base::Json& e : v) walk(e, depth + 1, out, limit);
  } else if (v.is_object()) {
    std::vector<std::pair<const std::string*, const base::Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [k, e] : members) walk(*e, depth + 1, out, limit);
  }
}

const RE2& urlLine() {
  static const RE2 re(R"((?m)Page URL:[ \t]*(\S+))");
  return re;
}
const RE2& titleLine() {
  static const RE2 re(R"((?m)Page Title:[ \t]*([^\r\n]{0,200}))");
  return re;
}
// The accessibility tree's root: RootWebArea "title", perhaps url="address" shortly
// after it on the same line.
const RE2& rootArea() {
  static const RE2 re(R"re(\bRootWebArea "([^"\r\n]{0,200})"(?:[^\r\n]{0,64}?url="([^"\s]+)")?)re");
  return re;
}

}  // namespace

bool TkoHintTool(std::string_view name) {
  if (name.size() > kTkoHintToolMax) return false;
  const std::string low = base::lowerASCII(name);
  return std::any_of(kTkoHintToolPrefixes.begin(), kTkoHintToolPrefixes.end(),
                     [&](std::string_view p) { return low.starts_with(p); });
}

void hookStrings(std::string_view json, std::string& out, std::size_t limit) {
  json = base::trimSpace(json);
  if (json.empty()) return;
  auto v = base::parseJSON(json);
  if (!v) return;
  walk(*v, 0, out, limit);
}

std::vector<std::string> TkoHintPageMarks(std::string_view text) {
  const std::string low = base::lowerASCII(text);
  std::vector<std::string> out;
  for (const tkoHintPhrase& m : kTkoHintMarks) {
    if (out.size() >= kTkoHintMarksMax) break;
    if (low.find(m.Text) != std::string::npos) out.emplace_back(m.Text);
  }
  return out;
}

std::optional<HookBrowser> HookBrowserOf(std::string_view tool, std::string_view input,
                                         std::string_view response) {
  if (!TkoHintTool(tool)) return std::nullopt;
  std::string text;
  hookStrings(response, text, kTkoHintResultMax);
  const re2::StringPiece in(text.data(), text.size());

  HookBrowser b;
  std::string url, title;
  if (RE2::PartialMatch(in, urlLine(), &url)) b.URL = url;
  if (RE2::PartialMatch(in, titleLine(), &title)) b.Title = std::string(base::trimSpace(title));
  std::string rootTitle, rootURL;
  if (RE2::PartialMatch(in, rootArea(), &rootTitle, &rootURL)) {
    if (b.Title.empty()) b.Title = rootTitle;
    if (b.URL.empty()) b.URL = rootURL;
  }
  if (b.URL.empty() && !input.empty() && input.size() <= kTkoHintInputMax) {
    if (auto j = base::parseJSON(input); j && j->is_object()) {
      if (const std::string* u = base::stringMember(*j, "url")) b.URL = *u;
    }
  }
  if (b.URL.size() > kTkoURLMax) b.URL.clear();
  if (b.Title.size() > kTkoTitleMax) b.Title = std::string(cutAtChar(b.Title, kTkoTitleMax));
  b.Marks = TkoHintPageMarks(text);
  b.Short = text.size() <= kTkoHintShortMax;
  if (b.URL.empty() && b.Title.empty() && b.Marks.empty()) return std::nullopt;
  return b;
}

}  // namespace mossgate::termhost
