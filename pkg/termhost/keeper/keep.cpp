#include "pkg/termhost/keeper/keep.h"

#include <optional>

#include "pkg/base/base64.h"
#include "pkg/base/byteorder.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"

namespace mossgate::termhost {

namespace {

std::string join(const std::string& dir, std::string_view file) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += file;
  return p;
}

std::unexpected<std::string> badFrame() { return std::unexpected(std::string(kKeepBadFrame)); }

bool nameChar(unsigned char c) {
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

}  // namespace

std::string KeepSocketPath(const std::string& dir) { return join(dir, kKeepSocketFile); }
std::string KeepLockPath(const std::string& dir) { return join(dir, kKeepLockFile); }
std::string KeepLogPath(const std::string& dir) { return join(dir, kKeepLogFile); }

std::expected<base::Bytes, std::string> keepEncode(const keepMsg& m) {
  base::Json j = base::Json::object();
  j["t"] = m.T;
  if (m.Proto != 0) j["proto"] = m.Proto;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (m.Entries != 0) j["entries"] = m.Entries;
  if (m.Kid != 0) j["kid"] = m.Kid;
  if (m.Pid != 0) j["pid"] = m.Pid;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.Cols != 0) j["cols"] = m.Cols;
  if (m.Rows != 0) j["rows"] = m.Rows;
  if (!m.Dir.empty()) j["dir"] = m.Dir;
  if (!m.Argv.empty()) j["argv"] = m.Argv;
  if (!m.Env.empty()) j["env"] = m.Env;
  if (m.Exited) j["exited"] = true;
  if (m.Code != 0) j["code"] = m.Code;
  // The state (up to megabytes of base64, which needs no escaping) goes into the text
  // in place of a marker rather than through the JSON writer.
  if (!m.State.empty()) j["state"] = "\x01";
  if (m.NFD != 0) j["nfd"] = m.NFD;
  if (!m.Err.empty()) j["err"] = m.Err;
  if (m.Peek) j["peek"] = true;
  const std::string text = base::marshalJSON(j);
  // Quotes inside string values are escaped, so the marker occurs only as the member.
  static constexpr std::string_view kMarker = "\\u0001\"";
  static constexpr std::string_view kKey = "\"state\":\"";
  std::size_t at = std::string::npos;
  std::size_t stateLen = 0;
  if (!m.State.empty()) {
    at = text.find(std::string(kKey) + std::string(kMarker));
    if (at == std::string::npos) return badFrame();
    at += kKey.size();
    stateLen = base::base64Len(m.State.size(), base::Base64::Std);
  }
  const std::size_t size = at == std::string::npos ? text.size()
                                                   : text.size() - kMarker.size() + stateLen + 1;
  if (size > kKeepMaxFrame) return badFrame();
  // One buffer of the frame's final size; the state's base64 is written straight into it.
  base::Bytes frame;
  frame.reserve(4 + size);
  base::appendBE32(frame, static_cast<std::uint32_t>(size));
  if (at == std::string::npos) {
    frame.insert(frame.end(), text.begin(), text.end());
  } else {
    frame.insert(frame.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at));
    base::appendBase64(frame, m.State, base::Base64::Std);
    frame.push_back('"');
    frame.insert(frame.end(), text.begin() + static_cast<std::ptrdiff_t>(at + kMarker.size()),
                 text.end());
  }
  return frame;
}

std::expected<keepParsed, std::string> keepParse(base::ByteView buf) {
  keepParsed out;
  if (buf.size() < 4) return out;
  const std::uint32_t n = base::getBE32(buf.data());
  if (n == 0 || n > kKeepMaxFrame) return badFrame();
  if (buf.size() - 4 < n) return out;
  auto parsed = base::parseJSON(base::asText(buf.subspan(4, n)));
  if (!parsed || !parsed->is_object()) return badFrame();
  keepMsg& m = out.msg;
  std::uint32_t cols = 0, rows = 0;
  base::ObjectReader r(*parsed);
  r.get("t", m.T)
      .get("proto", m.Proto)
      .get("version", m.Version)
      .get("entries", m.Entries)
      .get("kid", m.Kid)
      .get("pid", m.Pid)
      .get("name", m.Name)
      .get("cols", cols)
      .get("rows", rows)
      .get("dir", m.Dir)
      .get("argv", m.Argv)
      .get("env", m.Env)
      .get("exited", m.Exited)
      .get("code", m.Code)
      .get("nfd", m.NFD)
      .get("err", m.Err)
      .get("peek", m.Peek);
  if (!r.ok() || cols > 0xffff || rows > 0xffff) return badFrame();
  m.Cols = static_cast<std::uint16_t>(cols);
  m.Rows = static_cast<std::uint16_t>(rows);
  if (const base::Json* state = r.raw("state"); state && !state->is_null()) {
    // Decoded in place: a state record may be megabytes.
    if (!state->is_string()) return badFrame();
    const std::string& text = state->get_ref<const std::string&>();
    if (!text.empty()) {
      auto b = base::decodeBase64(text, base::Base64::Std);
      if (!b) return badFrame();
      m.State = std::move(*b);
    }
  }
  if (m.T.empty() || (m.NFD != 0 && m.NFD != 1)) return badFrame();
  out.complete = true;
  out.used = 4 + static_cast<std::size_t>(n);
  return out;
}

std::string keepSpawnOK(const keepMsg& m) {
  if (m.Name.empty() || m.Name.size() > 32) return "name";
  for (unsigned char c : m.Name)
    if (!nameChar(c)) return "name";
  if (m.Cols < 1 || m.Cols > 1000 || m.Rows < 1 || m.Rows > 500) return "size";
  if (m.Argv.empty() || m.Argv.size() > 16 || m.Argv[0].empty() || m.Argv[0][0] != '/')
    return "argv";
  if (!m.Dir.empty() && m.Dir[0] != '/') return "dir";
  if (m.Env.size() > 1024) return "env";
  std::size_t total = 0;
  for (const auto& a : m.Argv) total += a.size();
  for (const auto& e : m.Env) total += e.size();
  if (total > 262144) return "env";
  return "";
}

}  // namespace mossgate::termhost
