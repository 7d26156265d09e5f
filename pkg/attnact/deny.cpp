#include "pkg/attnact/deny.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "pkg/base/utf8.h"

namespace mossgate::attnact {
namespace {

constexpr std::array<std::string_view, 36> kDenyPatterns = {
    R"re((?i)\bsudo\b|\bdoas\b|\bsu\s+-)re",
    R"re((?i)\brm\s+(-[a-z]*r[a-z]*f|-[a-z]*f[a-z]*r|--recursive|-r\b))re",
    R"re((?i)\b(curl|wget|fetch)\b[^\n]*\|\s*(ba|z|da|k)?sh\b)re",
    R"re((?i)\bgit\s+push\b[^\n]*(--force|-f\b|--mirror|--delete))re",
    R"re((?i)\b(mkfs|dd\s+if=|diskutil\s+erase|fdesetup|csrutil|spctl|launchctl|security\s+(delete|add|import|dump)))re",
    R"re((?i)\b(ssh|scp|rsync|nc|ncat|socat)\b)re",
    R"re((?i)\b(chmod|chown)\b[^\n]*(\s-R\b|777|\+s\b))re",
    R"re((?i)\bosascript\b|\bcrontab\b|\bsystemctl\b|\bdefaults\s+write\b)re",
    R"re((?i)(^|[/\s"'=])(\.git|\.claude|\.codex|\.gemini|\.ssh|\.gnupg|\.aws|\.config/mossgate-host)(/|\b))re",
    R"re((?i)(settings(\.local)?\.json|hooks\.json|config\.toml|authorized_keys|\.zshrc|\.bashrc|\.bash_profile|\.profile|\.zprofile)\b)re",
    R"re((?i)(LaunchAgents|LaunchDaemons|/etc/|/Library/|/System/|/usr/(local/)?bin))re",
    R"re((?i)mossgate-host|MOSSGATE_ATTN)re",
    R"re(\brm\b[^\n]*\s(-[A-Za-z]*[rRf][A-Za-z]*|--recursive|--force)\b)re",
    R"re(\brm\b[^\n]*\s["']?(~|/|\$HOME|\$\{HOME\})["']?(/\*?)?(\s|$|;|&|\|))re",
    R"re((?i)\bfind\b[^\n]*\s(-delete\b|-exec(dir)?\s+rm\b))re",
    R"re((?i)\b(ba|z|da|k)?sh\s+<\(|\bsource\s+<\(|(^|[\s;&|])\.\s+<\()re",
    R"re((?i)\b(curl|wget)\b[^\n]*(&&|;|\|\|)\s*(ba|z|da|k)?sh\b)re",
    R"re(\beval\b)re",
    R"re((?i)\b(python[0-9.]*|perl|node|ruby|php|deno|bun)\b[^\n]*\s(-[A-Za-z]*[ce]\b|--eval\b))re",
    R"re((?i)\bgit\b[^\n]*\bclean\b[^\n]*\s-[A-Za-z]*[xdf])re",
    R"re((?i)\bgit\b[^\n]*\bpush\b[^\n]*(--force|\s-[A-Za-z]*f\b|--mirror|--delete|\s\+\S))re",
    R"re((?i)\bchmod\b[^\n]*(\b0?777\b|a\+w|o\+w|\s-R\b))re",
    R"re((?i)\bdd\b[^\n]*\bof=)re",
    R"re((?i)\bmkfs)re",
    R"re((?i)dangerouslyDisableSandbox)re",
    R"re((?i)\|\s*(ba|z|da|k|fi)?sh\b)re",
    R"re((?i)\b(ba|z|da|k)?sh\s+-[A-Za-z]*c\b[^\n]*(\$\(|`))re",
    R"re((?i)\b(node|deno|bun)\b[^\n]*\s(-p\b|--print\b))re",
    R"re((?i)\bphp\b[^\n]*\s-[A-Za-z]*r\b)re",
    R"re((?i)\bfind\b[^\n]*\s-(exec|execdir|ok|okdir)\s+(\S*/)?rm\b)re",
    R"re(\brm\b[^\n]*\s--(r|f|no-p)[a-z-]*)re",
    R"re((?i)\bgit\b[^\n]*\bpush\b[^\n]*\s:\S)re",
    R"re((?i)\bgit\b[^\n]*\breset\b[^\n]*--hard\b)re",
    R"re((?i)\bgit\b[^\n]*\b(checkout|restore)\b[^\n]*\s(--\s+)?\.(/|\s|$))re",
    R"re(\bgit\b[^\n]*\bbranch\b[^\n]*\s(-[A-Za-z]*D|--delete\b[^\n]*--force))re",
    R"re((?i)\bgit\b[^\n]*\bclean\b)re",};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> res;
  bool ok = true;
};

// Compiled once, on first use: the program is started for every agent hook, most of
// which never match a command, so start-up does not pay for the patterns.
const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    RE2::Options opt;
    opt.set_log_errors(false);
    for (std::string_view p : kDenyPatterns) {
      auto re = std::make_unique<RE2>(p, opt);
      out.ok = out.ok && re->ok();
      out.res.push_back(std::move(re));
    }
    return out;
  }();
  return c;
}

bool anyMatch(std::string_view text) {
  for (const auto& re : compiled().res) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

bool denyMatch(std::string_view text) {
  const std::string valid = base::replaceInvalidUTF8(text);
  if (anyMatch(valid)) return true;
  std::string bare;
  bare.reserve(valid.size());
  for (char c : valid) {
    if (c != '"' && c != '\'' && c != '\\') bare.push_back(c);
  }
  return bare.size() != valid.size() && anyMatch(bare);
}

std::span<const std::string_view> denyPatterns() { return kDenyPatterns; }

bool denyPatternsCompiled() { return compiled().ok; }

}  // namespace mossgate::attnact
