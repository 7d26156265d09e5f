// Reads arbitrary bytes as a provider's error answer, as a base address and as the address
// a connection is about to be opened to. Checks: nothing fails loudly; the error word is
// at most 40 of the letters "a" to "z" and "_"; every status maps to one of the three
// result words; an allowed dial under DialPublic never names a non-public address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/aicu/modelhttp.h"

using mossgate::fuzzsupport::check;
namespace aicu = mossgate::aicu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string word = aicu::errWord(text);
  check(word.size() <= 40);
  for (char c : word) check((c >= 'a' && c <= 'z') || c == '_');
  const int status = size > 0 ? 100 + data[0] * 2 : 400;
  const aicu::ModelError e = aicu::statusError(status, text);
  check(e.Result == "model_error" || e.Result == "bad_key");
  check(!e.Detail.empty());

  (void)aicu::CheckBaseHost(text, false);
  check(aicu::CheckBaseHost(text, true).has_value());

  if (aicu::dialAllowed(aicu::DialPublic, text)) {
    // The host part of an allowed address is a public IP literal.
    std::string host(text.substr(0, text.rfind(':')));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint8_t b[16];
    if (::inet_pton(AF_INET, host.c_str(), b) == 1) check(!aicu::PrivateIP({b, 4}));
    else check(::inet_pton(AF_INET6, host.c_str(), b) == 1 && !aicu::PrivateIP({b, 16}));
  }
  if (size == 4 || size == 16) (void)aicu::PrivateIP({data, size});
  return 0;
}
