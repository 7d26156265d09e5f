// Feeds arbitrary bytes to the readers of phone uploads: the begin and type requests
// never crash and keep their rules, and the cleaned names and typed paths never carry a
// byte that could leave their folder or reach a shell unquoted.
//
// Input: the whole input is a request payload, a phone file name, a session name and a
// path in turn.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/attn/upload_req.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

namespace {

bool nameChar(char c, bool dot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || (dot && c == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const attnUpBeginReq b = attnUpReadBegin(in);
  if (b.ok) {
    check(size <= kAttnUpReqMax);
    check(b.req.size() == 16);
  }
  const attnUpTypeReq t = attnUpReadType(in);
  if (t.ok) check(size <= kAttnUpReqMax && t.req.size() == 16);

  const std::string name = AttnUploadName(text);
  check(!name.empty() && name.size() <= kAttnUpNameMax && name[0] != '.');
  for (char c : name) check(nameChar(c, true));

  const std::string folder = attnUpSessName(std::string(text), 7);
  check(!folder.empty() && folder.size() <= kAttnUpFolderMax && folder != "." && folder != "..");
  for (char c : folder) check(nameChar(c, false));

  const std::string typed = attnTypeText(text);
  if (!typed.empty()) {
    check(typed == text || typed == "'" + std::string(text) + "'");
    check(text.find('\'') == std::string_view::npos);
    for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  return 0;
}
