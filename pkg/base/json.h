// JSON reading and writing with the conventions of the system's files and peers.
//
// Reading is lenient: invalid UTF-8 becomes U+FFFD, members are looked up by exact key
// first and then without regard to case, unknown members are ignored. Writing keeps
// the members in insertion (declaration) order, escapes "<", ">", "&", U+2028 and
// U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029, replaces invalid UTF-8 with U+FFFD
// and never throws; options turn the HTML escaping off and sort the keys of tables, and a
// raw value (rawJSON) is spliced into the output as it stands. Nothing here throws on any input; all functions are thread-safe on
// values that no other thread modifies.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mossgate::base {

// A JSON value whose objects keep insertion order.
using Json = nlohmann::ordered_json;

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Invalid UTF-8 inside strings becomes U+FFFD, one per invalid byte, and so does an
// escaped surrogate (\ud800) that is not part of a pair. Integers that fit are kept
// exactly (non-negative ones as unsigned, negative ones as signed); other numbers, and
// "-0", are doubles. A repeated member name keeps its first place and its last value.
// Errors are texts: "json: unexpected end of input", "json: syntax error at offset N"
// (N counts the bytes read up to and including the offending one), "json: exceeded max
// depth" (more than 10000 nested arrays and objects) and "json: number 1e999 out of
// range".
std::expected<Json, std::string> parseJSON(std::string_view text);

// The name of a value's kind in decoding errors, as Go's decoder words it: "null",
// "bool", "number", "string", "array", "object".
const char* jsonTypeName(const Json& v);

// The member of an object named key: the exact key if present, else the first member
// whose key equals key without regard to case. nullptr when absent or obj is not an
// object.
const Json* member(const Json& obj, std::string_view key);
// The text of member(obj, key) when that is a string; nullptr otherwise.
const std::string* stringMember(const Json& obj, std::string_view key);

// The members of one JSON object as raw JSON texts, for readers that must see a value's
// exact form (an integer written "1.0" is not an integer). Numbers keep their kind:
// integers print without "." or exponent, every other number with one of them.
using RawMembers = std::map<std::string, std::string>;
// The raw members of a JSON object (last one wins on a repeated key); nullopt when the
// text is not one JSON object.
std::optional<RawMembers> rawMembers(std::string_view text);
// The raw text of the member named key (exact name); empty when absent.
std::string_view rawMember(const RawMembers& members, std::string_view key);
// (integer) of a raw JSON value: only a plain decimal signed 64-bit integer literal,
// after trimming white space; no ".", "e", "E" or quote.
std::optional<std::int64_t> jsonInt(std::string_view raw);
// (text) of a raw JSON value that begins with a double quote and decodes as a string.
std::optional<std::string> jsonString(std::string_view raw);
// The byte that a JSON string escape of one letter stands for, given the letter after the
// backslash ('n' -> '\n', '"' -> '"'); nullopt for 'u' and for any byte that is no escape.
std::optional<char> jsonShortEscape(char e);

// Compact text: {"a":1,"b":[true,null]}. Strings are escaped as Go's encoder does
// (\" \\ \b \f \n \r \t short, other control bytes as \u00XX, each invalid UTF-8
// byte as \ufffd); doubles take the shortest form that reads back exactly, in exponent
// form ("1e-7", "1e+21") only below 1e-6 or from 1e21 on; NaN and infinities, which JSON
// cannot hold, become null; binary values become standard base64 strings.
std::string marshalJSON(const Json& value);
// How marshalJSON writes: escapeHTML false leaves "<", ">" and "&" as they are (Go's
// Encoder.SetEscapeHTML(false); U+2028 and U+2029 stay escaped); sortKeys writes the
// members of every object in ascending byte order of their keys, as Go writes a map.
// A record nested in a sorted value keeps its own order when it is written first and
// spliced in as a raw value.
struct MarshalOptions {
  bool escapeHTML = true;
  bool sortKeys = false;
};
std::string marshalJSON(const Json& value, const MarshalOptions& opts);
// marshalJSON without HTML escaping: "<", ">" and "&" stay as they are. No trailing
// newline.
std::string jsonNoEscape(const Json& value);
// Appends s as one JSON string, escaped as marshalJSON escapes strings (escapeHTML as
// in MarshalOptions), without building a value first.
void appendJSONText(std::string& out, std::string_view s, bool escapeHTML = true);

// A raw JSON value (Go's json.RawMessage): the writers splice text into their output
// byte for byte, whatever the options, so stored messages and peers' blocks travel
// unchanged; an empty text is written as null. The text must be one valid JSON value
// (the caller has parsed it or written it); it is not checked here. It is held as a
// binary value of a subtype of its own, which the reader never produces.
inline constexpr std::uint64_t kRawJSONSubtype = 0x4a52;  // "JR"
Json rawJSON(std::string_view text);
bool isRawJSON(const Json& v);
// The text of a raw value; empty when v is none.
std::string_view rawJSONText(const Json& v);

// Indented text like Go's json.MarshalIndent(v, "", indent): one member or element per
// line, "key": value with one blank after the colon, empty objects and arrays as {} and [].
std::string marshalIndentJSON(const Json& value, std::string_view indent = "  ");

// Members that a record leaves out when they are empty: each sets o[key] only for a
// non-empty text or list, true, a number other than zero, or a value other than null.
inline void putNonEmpty(Json& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[std::string(key)] = v;
}
inline void putNonEmpty(Json& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o[std::string(key)] = v;
}
inline void putTrue(Json& o, std::string_view key, bool v) {
  if (v) o[std::string(key)] = true;
}
inline void putNonZero(Json& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[std::string(key)] = v;
}
inline void putNonNull(Json& o, std::string_view key, const Json& v) {
  if (!v.is_null()) o[std::string(key)] = v;
}

// Reads typed members of one object, recording the first error. A missing member or a
// JSON null leaves the target unchanged (as Go's decoder does); a member of the wrong
// type is an error "json: cannot unmarshal <json type> into field <key> of type <type>"
// (for a number that does not fit an integer field, <json type> is "number <value>",
// e.g. "number 1.5") and leaves its target unchanged, while later reads still go on.
// The reader refers to obj, which must outlive it.
class ObjectReader {
 public:
  // obj must be an object; otherwise error() is set at once
  // ("json: cannot unmarshal <json type> into object").
  explicit ObjectReader(const Json& obj);

  ObjectReader& get(std::string_view key, std::string& out);
  ObjectReader& get(std::string_view key, bool& out);
  // Integers accept JSON numbers without fraction or exponent that fit the type.
  ObjectReader& get(std::string_view key, std::int64_t& out);
  ObjectReader& get(std::string_view key, std::uint64_t& out);
  ObjectReader& get(std::string_view key, int& out);
  ObjectReader& get(std::string_view key, std::uint32_t& out);
  ObjectReader& get(std::string_view key, double& out);
  // Null elements of a string list read as empty strings.
  ObjectReader& get(std::string_view key, std::vector<std::string>& out);
  // Sets out to the member's value when present and not null.
  ObjectReader& get(std::string_view key, std::optional<Json>& out);

  // The member by lenient lookup (nullptr when absent).
  const Json* raw(std::string_view key) const;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* obj_;
  std::string error_;
};

// Whether every member of obj names one of keys, matched as ObjectReader looks members
// up (exactly, else without regard to case): the check of readers that refuse unknown
// members, as Go's decoder with DisallowUnknownFields does. False when obj is not an
// object.
bool onlyKnownMembers(const Json& obj, std::initializer_list<std::string_view> keys);

// The kind of value a key of a strict record takes.
enum class JsonKind { Bool, Number, String };
// One allowed key of a strict record and the kind of its value.
struct JsonKey {
  std::string_view name;
  JsonKind kind;
};
// The key-set test of strict record files: text is one JSON object (white space around
// it allowed, nothing else after it) whose member names are all in keys, matched
// exactly, each at most once, and whose values are each a single boolean, number or
// string of its key's kind (so null, objects and arrays fail). With allRequired every
// key of the table must occur. Invalid UTF-8 and numbers out of range fail too. Numbers
// keep their kind: 1 and 1.0 are both numbers here; the reader of the value decides.
bool exactKeys(std::string_view text, std::span<const JsonKey> keys, bool allRequired);

}  // namespace mossgate::base
