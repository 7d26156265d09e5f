// Feeds arbitrary bytes through the update client's readers of outside input: the root
// updater's reply line, "update.json", and the console tools' output. Nothing crashes; a
// reply that decodes prints as JSON that decodes to the same reply; an idle time found
// is never negative; settings either read or give "update.json malformed".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "pkg/base/json.h"
#include "pkg/hostupdate/auto.h"
#include "pkg/hostupdate/macenv.h"
#include "pkg/hostupdate/server.h"

namespace hu = mossgate::hostupdate;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& settingsDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "update-fuzz.XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = hu::parseReply(in)) {
    const std::string printed = mossgate::base::marshalJSON(r->toJSON());
    auto again = hu::parseReply(printed);
    check(again.has_value());
    check(mossgate::base::marshalJSON(again->toJSON()) == printed);
  }

  if (auto idle = hu::ParseHIDIdle(in)) check(*idle >= 0);
  const auto nl = in.find('\n');
  const bool active = hu::ConsoleSessionActive(in.substr(0, nl == std::string_view::npos ? in.size() : nl),
                                               nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (!active) check(!hu::ConsoleInUse(false, hu::ParseHIDIdle(in)));

  {
    std::ofstream f(settingsDir() + "/update.json", std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto s = hu::ReadAutoSettings(settingsDir());
  if (!s) check(s.error() == "update.json malformed");
  return 0;
}
