// Feeds arbitrary command lines to the flag parser. The input is split at newlines: the
// first line is the usage text of one flag (the listing reads value names out of it),
// the other lines are the words after the command. Two sets parse the words: one with a
// flag of every kind, one with no flags at all (where "-h" prints the default listing).
// Checks: nothing crashes or exits; a parse either succeeds or returns an error with a
// message (the help error exactly when "-h"/"-help" was asked for); after success the
// remaining words are a tail of the input, every set flag is a defined one, and values
// hold what their parsers accept; the number parsers answer only their two error words
// and keep results within the asked bit size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/base/flag.h"
#include "pkg/base/timefmt.h"

namespace {

namespace base = mossgate::base;
using base::FlagSet;

using mossgate::fuzzsupport::check;

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Words after the command: tail checks compare against these.
bool isTail(const std::vector<std::string>& rest, const std::vector<std::string>& words) {
  if (rest.size() > words.size()) return false;
  const std::size_t off = words.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (rest[i] != words[off + i]) return false;
  return true;
}

void checkError(const FlagSet::Error& e, const std::string& out) {
  check(!e.message.empty());
  check(e.help == (e.message == "flag: help requested"));
  check(!out.empty());  // the listing (and the message) went to the output
}

void checkNumbers(const std::string& word) {
  for (int bits : {8, 16, 32, 64}) {
    std::int64_t i = 0;
    std::string err = base::parseInt(word, bits, &i);
    check(err.empty() || err == "parse error" || err == "value out of range");
    if (err.empty() && bits < 64) {
      const std::int64_t lim = std::int64_t{1} << (bits - 1);
      check(i >= -lim && i < lim);
    }
    std::uint64_t u = 0;
    err = base::parseUint(word, bits, &u);
    check(err.empty() || err == "parse error" || err == "value out of range");
    if (err.empty() && bits < 64) check(u < (std::uint64_t{1} << bits));
  }
  if (auto b = base::parseBool(word)) check(word.size() <= 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // long command lines teach nothing new and slow the run
  std::vector<std::string> lines =
      splitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string usageText = lines.front();
  const std::vector<std::string> words(lines.begin() + 1, lines.end());

  // A set with a flag of every kind.
  {
    std::string out;
    FlagSet fs("fuzz", FlagSet::ErrorHandling::ContinueOnError);
    fs.setOutput([&out](std::string_view s) { out.append(s); });
    bool b = false, v = true;
    std::string s;
    int n = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f = 0;
    std::chrono::nanoseconds d{0};
    std::string funcSeen, boolFuncSeen;
    fs.boolVar(&b, "b", false, "a boolean");
    fs.boolVar(&v, "verbose", true, "talk more");
    fs.stringVar(&s, "s", "def", "a `text`");
    fs.intVar(&n, "n", 7, "a count");
    fs.int64Var(&i64, "i64", -1, "a wide number");
    fs.uint64Var(&u64, "u", 1, "an unsigned number");
    fs.floatVar(&f, "f", 0.5, "a fraction");
    fs.durationVar(&d, "d", std::chrono::seconds(90), "a wait");
    fs.func("fn", usageText, [&funcSeen](std::string_view val) -> std::string {
      if (!val.empty() && val.front() == 'x') return "refused";
      funcSeen.assign(val);
      return {};
    });
    fs.boolFunc("bf", "a switch", [&boolFuncSeen](std::string_view val) -> std::string {
      if (!base::parseBool(val)) return "not a boolean";
      boolFuncSeen.assign(val);
      return {};
    });

    auto r = fs.parse(words);
    check(fs.parsed());
    if (r) {
      check(isTail(fs.args(), words));
      check(fs.nArg() == fs.args().size());
      check(fs.arg(fs.nArg()).empty());
      check(fs.nFlag() <= 10);
      for (const char* name : {"b", "verbose", "s", "n", "i64", "u", "f", "d", "fn", "bf"})
        check(fs.isDefined(name));
      check(!fs.isSet("h") && !fs.isSet("help"));
      if (!fs.isSet("s")) check(s == "def");
      if (!fs.isSet("n")) check(n == 7);
      if (!fs.isSet("d")) check(d == std::chrono::seconds(90));
      // A parsed duration prints as text that parses back to the same duration.
      auto back = base::parseDuration(base::formatDuration(d));
      check(back && *back == d);
      if (fs.isSet("fn")) check(funcSeen.empty() || funcSeen.front() != 'x');
    } else {
      checkError(r.error(), out);
    }
    // Setting by name: an error text, or the flag is set afterwards.
    if (words.size() >= 2) {
      std::string err = fs.set(words[0], words[1]);
      if (err.empty()) check(fs.isDefined(words[0]) && fs.isSet(words[0]));
      else if (!fs.isDefined(words[0])) check(err == "no such flag -" + words[0]);
    }
    std::string listing = fs.defaults();
    check(listing.find("  -fn") != std::string::npos);
    check(listing.find("  -verbose\n") != std::string::npos);
  }

  // A set without flags: every flag word is an error, "-h" asks for the default listing.
  {
    std::string out;
    FlagSet fs("", FlagSet::ErrorHandling::ContinueOnError);
    fs.setOutput([&out](std::string_view s) { out.append(s); });
    auto r = fs.parse(words);
    if (r) {
      check(fs.nFlag() == 0);
      check(isTail(fs.args(), words));
    } else {
      checkError(r.error(), out);
    }
  }

  for (std::size_t k = 0; k < words.size() && k < 8; ++k) checkNumbers(words[k]);
  return 0;
}
