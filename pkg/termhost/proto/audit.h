// Audit lines: the words they use for terminal frames, and the one builder that writes
// them. A line is "event=<event>" followed by key=value fields separated by one blank;
// values are words and numbers as they are, or free text quoted with Go's escapes so
// that a value can never end the line or forge a field.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/termhost/proto/proto.h"

namespace mossgate::termhost {

// The operation word of a frame type: "open", "attach", "data", "resize", "close",
// "list", "file", "exec", "attn" for types 1 to 6 and 10 to 12, otherwise "type_"
// followed by the type in decimal.
std::string frameOpName(std::uint8_t type);
inline std::string frameOpName(const Frame& f) { return frameOpName(f.Type); }

// The quoted form of a free-text value for audit lines: the value cut to its first
// limit bytes (a character cut in two stays cut), then quoted with Go's escapes as
// pure ASCII on one line.
std::string auditQuote(std::string_view value, std::size_t limit = std::string_view::npos);

// Builds one audit line:
//   AuditLine("session_close").word("reason", r).num("bytes_in", n).str()
// gives "event=session_close reason=<r> bytes_in=<n>". Not thread-safe; cheap to copy.
class AuditLine {
 public:
  explicit AuditLine(std::string_view event);

  // key=value with value as it is: for words the code chooses and identifiers already
  // checked (ids, reason words, versions).
  AuditLine& word(std::string_view key, std::string_view value);
  // key=value in decimal.
  template <std::integral N>
  AuditLine& num(std::string_view key, N value) {
    return word(key, std::to_string(value));
  }
  // key="value": free text cut to its first limit bytes, then quoted with Go's escapes as
  // pure ASCII (base::quoteASCII).
  AuditLine& text(std::string_view key, std::string_view value, std::size_t limit = std::string_view::npos);
  // key="value": as text, but printable non-ASCII characters stay as they are
  // (base::quote, Go's %q).
  AuditLine& quoted(std::string_view key, std::string_view value,
                    std::size_t limit = std::string_view::npos);
  // Fields already in the line's form ("actor=wallet dev=..."), appended after a blank;
  // nothing when empty.
  AuditLine& fields(std::string_view already);

  const std::string& str() const { return line_; }
  operator const std::string&() const { return line_; }

 private:
  std::string line_;
};

}  // namespace mossgate::termhost
