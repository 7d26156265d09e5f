#include "pkg/p2pfile/names.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/utf8.h"

namespace mossgate::p2pfile {

namespace {

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 (already upper-cased).
bool reservedDevice(std::string_view u) {
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9';
}

}  // namespace

std::expected<std::string, std::string_view> p2pDir(std::string_view dir, const std::string& defDir) {
  std::string d(dir.empty() ? std::string_view(defDir) : dir);
  if (d.empty() || d.front() != '/') return std::unexpected(kWordNoDir);
  const std::string clean = base::cleanPath(d);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(clean.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(errno == EACCES || errno == EPERM ? kWordDenied : kWordNoDir);
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return std::unexpected(errno == EACCES || errno == EPERM ? kWordDenied : kWordNoDir);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(kWordNoDir);
  return std::string(real.get());
}

bool p2pBadRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case '/': case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
    case 0x061C: case 0x200E: case 0x200F: case 0xFEFF:
      return true;
    default:
      break;
  }
  if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) return true;
  return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
}

bool p2pSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = base::decodeRune(name.substr(i));
    // A literal U+FFFD is three bytes; an invalid byte decodes to it with width 1.
    if (d.rune == base::kRuneError && d.width == 1) return false;
    if (p2pBadRune(d.rune)) return false;
    i += d.width;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  if (reservedDevice(upperASCII(name.substr(0, name.find('.'))))) return false;
  return !name.starts_with(kTempPrefix);
}

bool p2pWinBad(std::string_view path) {
  if (path.starts_with("//") || path.starts_with("\\\\")) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    const std::string u = upperASCII(comp.substr(0, comp.find('.')));
    if (reservedDevice(u) || u == "CONIN$" || u == "CONOUT$") return true;
    start = end + 1;
  }
  return false;
}

std::string p2pValidName(std::string_view name, bool& bad) {
  bad = false;
  std::string out;
  out.reserve(name.size());
  bool inBad = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = base::decodeRune(name.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      bad = true;
      if (!inBad) base::appendRune(out, base::kRuneError);
      inBad = true;
    } else {
      out.append(name.substr(i, d.width));
      inBad = false;
    }
    i += d.width;
  }
  return out;
}

}  // namespace mossgate::p2pfile
