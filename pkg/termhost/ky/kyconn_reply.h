// Readers of the Ky link's JSON messages, shared by the files of the link (kyconn*.cpp).
// Pure functions; a member of the wrong JSON type counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/json.h"

namespace mossgate::termhost::kyreply {

// obj[key] when it is a JSON boolean.
inline std::optional<bool> boolMember(const base::Json& obj, std::string_view key) {
  const base::Json* m = base::member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// obj[key] when it is a JSON text, else "".
inline std::string textMember(const base::Json& obj, std::string_view key) {
  const base::Json* m = base::member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Whether a reply reports success: its "code" is 0, missing or not a number.
inline bool replyOK(const base::Json& reply) {
  const base::Json* code = base::member(reply, "code");
  if (!code || !code->is_number()) return true;
  if (code->is_number_float()) return code->get<double>() == 0;
  return code->is_number_unsigned() ? code->get<std::uint64_t>() == 0 : code->get<std::int64_t>() == 0;
}

}  // namespace mossgate::termhost::kyreply
