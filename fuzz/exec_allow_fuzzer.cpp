// Allow patterns and command words from arbitrary bytes: the first line is a pattern, the
// rest a command line (or, when the input starts with "\x01", argument-vector words, one
// per line). Nothing may crash; words that are taken re-join into a valid pattern that
// matches them; an allowed command has words that some pattern covers and is no risky
// git use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/exec/allow.h"
#include "pkg/termhost/exec/git.h"

using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool argv = in.starts_with('\x01');
  if (argv) in.remove_prefix(1);
  const std::size_t nl = in.find('\n');
  const std::string pattern(in.substr(0, nl));
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  ExecStart s;
  if (argv) {
    s.Flags = kExecFlagArgv;
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t e = rest.find('\n', at);
      if (e == std::string_view::npos) e = rest.size();
      s.Args.emplace_back(rest.substr(at, e - at));
      at = e + 1;
    }
  } else {
    s.Args = {std::string(rest)};
  }

  const bool valid = ValidExecPattern(pattern);
  check(!valid || (!pattern.empty() && pattern.size() <= kExecPatternMax));
  (void)ExecPatternWarning(pattern);

  auto toks = execTokens(s);
  if (toks) {
    check(!toks->empty());
    std::string joined;
    for (const auto& t : *toks) {
      check(!t.empty() && t.find(' ') == std::string::npos);
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    auto again = execTokens(ExecStart{.Args = {joined}});
    check(again && *again == *toks);
    if (joined.size() <= kExecPatternMax) {
      check(ValidExecPattern(joined) && execPatternMatch(joined, *toks));
      if (toks->size() > 0 && joined.size() + 2 <= kExecPatternMax) {
        const std::string star = joined + " *";
        check(ValidExecPattern(star) && execPatternMatch(star, *toks));
      }
    }
    (void)execGitRisky(*toks);
    (void)execGitReadOnlyUse(*toks);
    (void)execGitPatternOK(pattern, *toks);
    if (toks->size() >= 2) (void)execGitHardenedRecord(s, *toks);
  }
  if (!valid && toks) check(!execPatternMatch(pattern, *toks));

  const std::vector<std::string> patterns = {pattern};
  if (ExecAllowed(patterns, s)) {
    check(toks && valid && execPatternMatch(pattern, *toks) && !execGitRisky(*toks));
    check(s.Env.empty() && !s.StdinOpen());
  }
  return 0;
}
