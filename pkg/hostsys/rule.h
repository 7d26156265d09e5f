// The administrator right's definition as data: the property-list dictionary it is read
// into (ParsePlistDict, strict and bounded), the confirmation text, the definition the
// root service installs, and RuleMatches, which accepts a definition read back only when
// it still is exactly that definition (plus the bookkeeping keys the system adds).
//
// Pure functions over their arguments; thread-safe. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mossgate::hostsys {

struct PlistValue;
using PlistDict = std::map<std::string, PlistValue, std::less<>>;
using PlistArray = std::vector<PlistValue>;

// One property-list value: a dictionary, a list, a text, a 64-bit signed integer, a
// 64-bit float or a boolean. "data" and "date" elements are read as their texts.
struct PlistValue {
  std::variant<PlistDict, PlistArray, std::string, std::int64_t, double, bool> v;

  PlistValue() = default;
  PlistValue(PlistDict d) : v(std::move(d)) {}
  PlistValue(PlistArray a) : v(std::move(a)) {}
  PlistValue(std::string s) : v(std::move(s)) {}
  PlistValue(const char* s) : v(std::string(s)) {}
  PlistValue(std::int64_t i) : v(i) {}
  PlistValue(int i) : v(std::int64_t{i}) {}
  PlistValue(double f) : v(f) {}
  PlistValue(bool b) : v(b) {}

  // Same type and same value (an integer never equals a float).
  bool operator==(const PlistValue& o) const;
};

// The value's plain form: digits, true or false, the text itself, a float's shortest
// form (exponent below 1e-4 and from 1e21), "[a b]" for a list and "map[k:v k2:v2]" (keys
// sorted) for a dictionary.
std::string plainValue(const PlistValue& value);

// The largest property list ParsePlistDict reads, and the deepest value.
inline constexpr std::size_t kMaxPlistBytes = 65536;
inline constexpr int kMaxPlistDepth = 8;

// Reads an XML property list whose root is a dictionary. Errors: "plist: size" (empty,
// or more than 65536 bytes), "plist: <XML error>", "plist: no <plist>", "plist: root is
// not a dict", "plist: too deep" (a value below depth 8; the root is depth 0),
// "plist: stray text", "plist: value expected", "plist: key expected",
// "plist: duplicate key \"k\"", "plist: bad integer", "plist: bad real",
// "plist: unsupported <x>". Named HTML entities are accepted; nothing after the root
// dictionary is read.
std::expected<PlistDict, std::string> ParsePlistDict(std::string_view data);

// The right's description and confirmation text (rightPrompt).
extern const std::string_view rightPrompt;

// The definition the root service installs, key by key.
const std::vector<std::pair<std::string, PlistValue>>& expectedRule();

// The keys a definition may carry besides the expected ones.
const std::set<std::string, std::less<>>& ruleExtraKeys();

// Whether d (null: none) is the expected definition: "no rule", "rule: \"k\" missing",
// "rule: \"k\" = found, want wanted", "rule: unexpected default-prompt",
// "rule: tries not a number", "rule: unexpected key \"k\"".
std::expected<void, std::string> RuleMatches(const PlistDict* d);

}  // namespace mossgate::hostsys
