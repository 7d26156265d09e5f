#include "pkg/termhost/proto/audit.h"

#include "pkg/base/quote.h"

namespace mossgate::termhost {

std::string frameOpName(std::uint8_t type) {
  switch (type) {
    case kFrameOpen: return "open";
    case kFrameAttach: return "attach";
    case kFrameData: return "data";
    case kFrameResize: return "resize";
    case kFrameClose: return "close";
    case kFrameList: return "list";
    case kFrameFile: return "file";
    case kFrameExec: return "exec";
    case kFrameAttn: return "attn";
    default: return "type_" + std::to_string(type);
  }
}

std::string auditQuote(std::string_view value, std::size_t limit) {
  return base::quoteASCII(value.substr(0, limit));
}

AuditLine::AuditLine(std::string_view event) : line_("event=") { line_.append(event); }

AuditLine& AuditLine::word(std::string_view key, std::string_view value) {
  line_.push_back(' ');
  line_.append(key);
  line_.push_back('=');
  line_.append(value);
  return *this;
}

AuditLine& AuditLine::text(std::string_view key, std::string_view value, std::size_t limit) {
  return word(key, auditQuote(value, limit));
}

AuditLine& AuditLine::quoted(std::string_view key, std::string_view value, std::size_t limit) {
  return word(key, base::quote(value.substr(0, limit)));
}

AuditLine& AuditLine::fields(std::string_view already) {
  if (!already.empty()) {
    line_.push_back(' ');
    line_.append(already);
  }
  return *this;
}

}  // namespace mossgate::termhost
