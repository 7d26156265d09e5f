#include "pkg/hostsys/authz.h"

#include <algorithm>
#include <array>
#include <map>

#include "pkg/base/strings.h"
#include "pkg/hostsys/xmltok.h"

namespace mossgate::hostsys {

namespace {

using Err = std::unexpected<std::string>;

std::string statusText(std::string_view what, int status) {
  return std::string(what) + ": OSStatus " + std::to_string(status);
}

constexpr std::array<std::string_view, 3> kDefaults{"allow_any", "allow_inactive", "allow_active"};

// Which elements of a polkit action file this service writes, by parent.
bool knownChild(std::string_view parent, std::string_view name) {
  if (parent.empty()) return name == "policyconfig";
  if (parent == "policyconfig") return name == "vendor" || name == "action";
  if (parent == "action") return name == "description" || name == "message" || name == "defaults";
  if (parent == "defaults") return std::find(kDefaults.begin(), kDefaults.end(), name) != kDefaults.end();
  return false;
}

}  // namespace

std::expected<PlistDict, std::string> PolicyRule(std::string_view actionXML, std::string_view right) {
  // polkit reads action files with a plain XML parser: no HTML entities.
  XMLTokenizer tok(actionXML, false);
  PlistDict d;
  auto foreign = [&](std::string key) { d.insert_or_assign(std::move(key), PlistValue(true)); };
  std::map<std::string, std::string, std::less<>> texts;  // element name -> its text
  std::vector<std::string> path;                           // the open elements this service writes
  int skip = 0;                                            // depth inside an element it does not
  std::string* text = nullptr;
  while (true) {
    auto t = tok.next();
    if (!t) return Err("polkit action: " + t.error());
    if (!*t) break;
    const XMLToken& tk = **t;
    switch (tk.kind) {
      case XMLTokenKind::StartElement: {
        text = nullptr;
        if (skip > 0) {
          ++skip;
          break;
        }
        const std::string parent = path.empty() ? "" : path.back();
        bool known = knownChild(parent, tk.name) && !texts.contains(tk.name);
        if (known && tk.name == "action")
          known = tk.attrs.size() == 1 && tk.attrs[0].name == "id" && tk.attrs[0].value == right;
        if (!known) {
          foreign("<" + tk.name + ">");
          skip = 1;
          break;
        }
        if (tk.name != "action")
          for (const auto& a : tk.attrs) foreign("<" + tk.name + " " + a.name + ">");
        path.push_back(tk.name);
        text = &texts[tk.name];  // presence marks the element as seen
        break;
      }
      case XMLTokenKind::EndElement:
        text = nullptr;
        if (skip > 0) {
          --skip;
          break;
        }
        path.pop_back();
        break;
      case XMLTokenKind::CharData:
        if (skip > 0) break;
        if (text && !path.empty() && path.back() != "policyconfig" && path.back() != "action" &&
            path.back() != "defaults")
          *text += tk.text;
        else if (!base::trimSpace(tk.text).empty())
          foreign("#text");
        break;
      default:
        break;
    }
  }
  if (!texts.contains("action")) return d;

  // The defaults decide the kind of check; the first that differs from "auth_admin".
  for (const auto& [key, value] : expectedRule())
    if (key != "comment") d.insert_or_assign(key, value);
  for (std::string_view name : kDefaults) {
    auto it = texts.find(name);
    if (it == texts.end()) {
      d.erase("class");
      break;
    }
    const std::string_view v = base::trimSpace(it->second);
    if (v == "auth_admin") continue;
    if (v == "yes") {
      d.insert_or_assign("class", PlistValue("allow"));
    } else if (v == "no") {
      d.insert_or_assign("class", PlistValue("deny"));
    } else if (v == "auth_admin_keep") {
      d.insert_or_assign("timeout", PlistValue(kPolkitKeepSeconds));
    } else if (v == "auth_self") {
      d.insert_or_assign("session-owner", PlistValue(true));
    } else if (v == "auth_self_keep") {
      d.insert_or_assign("session-owner", PlistValue(true));
      d.insert_or_assign("timeout", PlistValue(kPolkitKeepSeconds));
    } else {
      d.insert_or_assign("class", PlistValue(std::string(v)));
    }
    break;
  }
  if (auto it = texts.find("description"); it != texts.end()) d.insert_or_assign("comment", PlistValue(it->second));
  if (auto it = texts.find("message"); it != texts.end())
    d.insert_or_assign("default-prompt", PlistValue(PlistDict{{"message", PlistValue(it->second)}}));
  return d;
}

std::expected<PlistDict, std::string> RightRule(platform::AdminRight& sys) {
  std::string bytes;
  if (int st = sys.definition(kRightName, bytes); st != 0) return Err(statusText("AuthorizationRightGet", st));
  return PolicyRule(bytes, kRightName);
}

bool RightOK(platform::AdminRight& sys) {
  auto rule = RightRule(sys);
  return rule && RuleMatches(&*rule);
}

std::expected<void, std::string> EnsureRight(platform::AdminRight& sys) {
  (void)sys.remove(kRightName);  // a missing right is no error
  if (int st = sys.set(kRightName, rightPrompt); st != 0) return Err(statusText("AuthorizationRightSet", st));
  auto rule = RightRule(sys);
  if (!rule) return Err(rule.error());
  return RuleMatches(&*rule);
}

std::expected<void, std::string> RemoveRight(platform::AdminRight& sys) {
  if (int st = sys.remove(kRightName); st != 0) return Err(statusText("AuthorizationRightRemove", st));
  return {};
}

std::expected<void, std::string> authorize(platform::AdminRight& sys, std::span<const std::uint8_t> form,
                                           std::string_view right, std::string_view prompt, bool interactive,
                                           const platform::PeerCred& peer, const base::ContextPtr& ctx) {
  if (form.size() != platform::kAuthFormBytes) return Err(std::string("bad authorization reference"));
  // The system gets a copy of its own.
  std::array<std::uint8_t, platform::kAuthFormBytes> copy{};
  std::copy(form.begin(), form.end(), copy.begin());
  const int st = sys.authorize(copy, right, prompt, interactive, peer, ctx);
  copy.fill(0);
  if (st != 0) return Err(statusText("authorization refused", st));
  return {};
}

std::expected<void, std::string> Authorize(std::span<const std::uint8_t> form, std::string_view prompt,
                                           const platform::PeerCred& peer, const base::ContextPtr& ctx,
                                           platform::AdminRight& sys) {
  return authorize(sys, form, kRightName, prompt, true, peer, ctx);
}

}  // namespace mossgate::hostsys
