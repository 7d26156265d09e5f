// The order-preserving JSON document model of the agent setup.
//
// The coding agents own their JSON configuration files; the setup adds and removes only
// its own entries and must leave the rest as the agent and the user wrote it. So those
// files are never decoded into generic maps: ojParse reads them into values that keep the
// order of keys and the exact text of numbers, the setup edits that model, and ojEncode
// writes it back in one fixed layout (two-space indentation, one member or element per
// line, ": " after keys, line feeds, a final newline). ojLossless refuses beforehand a
// text whose meaning a parse and re-encode would change (invalid UTF-8, lone surrogate
// escapes). attnJSONEdit ties the three together as a file edit of the safe edit
// (setup.h).
//
// Values are plain data: copyable, no shared state, not synchronised. Nothing throws on
// outside input; every refusal is an error value with a readable text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mossgate::termhost {

class ojVal;

// A number as the exact text that stood in the file ("1.50", "1e3", "-0").
struct ojNum {
  std::string text;
  bool operator==(const ojNum&) const = default;
};

// An object that remembers its key order: its keys in document order and, at the same
// positions, their values. Invariant: keys and vals have the same length and no key
// appears twice. Lookups scan the keys, which suits the small objects that are edited;
// the parser checks wide objects for repeated keys by sorting.
struct ojObj {
  std::vector<std::string> keys;
  std::vector<ojVal> vals;

  std::size_t size() const { return keys.size(); }
  // The value of key, or nullptr when it is absent.
  const ojVal* get(std::string_view key) const;
  ojVal* get(std::string_view key);
  // A new key goes to the end; an existing one keeps its place and gets the new value.
  void set(std::string_view key, ojVal v);
  // Removes key (nothing when absent); the other keys keep their order, so a key that is
  // deleted and set again moves to the end.
  void del(std::string_view key);

  // The same keys in the same order with equal values.
  bool operator==(const ojObj& o) const;
};

// One value of a document: null, true/false, a number, a string, a list or an object.
// Copies are deep.
class ojVal {
 public:
  enum class Kind { Null, Bool, Number, String, List, Object };
  using List = std::vector<ojVal>;

  ojVal() = default;  // null
  ojVal(std::nullptr_t) {}
  ojVal(bool b) : v_(b) {}
  ojVal(ojNum n) : v_(std::move(n)) {}
  ojVal(std::string s) : v_(std::move(s)) {}
  ojVal(const char* s) : v_(std::string(s)) {}
  ojVal(List l) : v_(std::move(l)) {}
  ojVal(ojObj o) : v_(std::move(o)) {}
  // The decimal text of an integer, the one number form the system itself creates.
  static ojVal integer(std::int64_t n) { return ojVal(ojNum{std::to_string(n)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isList() const { return kind() == Kind::List; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors of the held kind; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool boolean() const { return std::get<bool>(v_); }
  const std::string& numberText() const { return std::get<ojNum>(v_).text; }
  const std::string& str() const { return std::get<std::string>(v_); }
  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const ojObj& obj() const { return std::get<ojObj>(v_); }
  ojObj& obj() { return std::get<ojObj>(v_); }

  // Same kind and same content; objects compare their keys in order.
  bool operator==(const ojVal& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, ojNum, std::string, List, ojObj> v_;
};

// An empty object.
inline ojObj newOj() { return {}; }

// Reads one whole JSON text. The grammar is strict (RFC 8259); a key that appears twice in
// one object, a closing delimiter where a value must begin and anything but white space
// after the top value are refused ("the key \"a\" appears twice in one object",
// "unexpected delimiter", "trailing data"); syntax errors read like "invalid character
// 'x' looking for beginning of value". Invalid UTF-8 inside strings and lone surrogate
// escapes decode to U+FFFD, as the daemon's other JSON readers do: ojLossless is the
// check that refuses such texts before an edit. Nesting deeper than kOjMaxDepth is
// refused.
inline constexpr int kOjMaxDepth = 1000;
std::expected<ojVal, std::string> ojParse(std::string_view text);

// No error when a parse and re-encode of text keeps its meaning; otherwise the reason:
// "it is not valid UTF-8" or "it has a lone UTF-16 surrogate escape (\uD800)" (the four
// characters as written). Layout and escape spelling are not judged.
std::expected<void, std::string> ojLossless(std::string_view text);

// The text of v in the fixed layout, with a final newline.
std::string ojEncode(const ojVal& v);
// Appends v at the given indentation (the text before a nested line), without a newline.
void ojWrite(std::string& out, const ojVal& v, const std::string& indent);

// An edit of the root object: changes it in place and returns whether it changed, or an
// error text.
using ojObjEdit = std::function<std::expected<bool, std::string>(ojObj& root)>;

// The result of a file edit: the new bytes and whether the file changes.
struct FileEditResult {
  std::string bytes;
  bool changed = false;
};
// A file edit as the safe edit runs it: (path, current bytes, whether the file exists).
// The bytes are empty when the file does not exist.
using FileEdit = std::function<std::expected<FileEditResult, std::string>(
    const std::string& path, const std::string& bytes, bool exists)>;

// The file edit of an object edit. A missing file, an empty one or one of white space
// starts as an empty object. A text that ojLossless or ojParse refuses, or whose top value
// is not an object, is an error that names the file and says it is left as it is; so is
// an error of the object edit. Without a change the result holds no bytes, so the file is
// never rewritten only to change its layout.
FileEdit attnJSONEdit(ojObjEdit edit);

}  // namespace mossgate::termhost
