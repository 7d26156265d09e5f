// JSON reading and writing with the conventions of the system's files and peers.
//
// Reading is lenient: invalid UTF-8 becomes U+FFFD, members are looked up by exact key
// first and then without regard to case, unknown members are ignored. Writing keeps
// the members in insertion (declaration) order, escapes "<", ">", "&", U+2028 and
// U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029, replaces invalid UTF-8 with U+FFFD
// and never throws. Nothing here throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mossgate::base {

// A JSON value whose objects keep insertion order.
using Json = nlohmann::ordered_json;

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Invalid UTF-8 inside strings is replaced by U+FFFD before parsing. Errors are
// texts such as "json: unexpected end of input" or "json: syntax error at offset 12".
std::expected<Json, std::string> parseJSON(std::string_view text);

// The member of an object named key: the exact key if present, else the first member
// whose key equals key without regard to case. nullptr when absent or obj is not an
// object.
const Json* member(const Json& obj, std::string_view key);

// Compact text: {"a":1,"b":[true,null]}.
std::string marshalJSON(const Json& value);
// Indented text like Go's json.MarshalIndent(v, "", indent): one member or element per
// line, "key": value with one blank after the colon, empty objects and arrays as {} and [].
std::string marshalIndentJSON(const Json& value, std::string_view indent = "  ");

// Reads typed members of one object, recording the first error. A missing member or a
// JSON null leaves the target unchanged (as Go's decoder does); a member of the wrong
// type is an error "json: cannot unmarshal <json type> into field <key> of type <type>"
// and leaves its target unchanged, while later reads still go on.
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

}  // namespace mossgate::base
