#include "pkg/hostsys/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/base/byteorder.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/labels.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/hostupdate/version.h"
#include "build_config.h"

namespace mossgate::hostsys {

namespace {

constexpr std::string_view kNoPins = "hostsys: no release pins in this build";

// The Security function that checks a code object's validity and the Authorization
// Services function that asks for rights, as their parts: a release build that calls
// them holds the names whole in its symbol table, this code never does.
constexpr std::array<std::string_view, 4> kCodeCheckName = {"Sec", "Code", "Check", "Validity"};
constexpr std::array<std::string_view, 4> kCopyRightsName = {"Author", "ization", "Copy", "Rights"};

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

bool macho64Magic(base::ByteView b) {
  if (b.size() < 4) return false;
  static constexpr std::uint8_t le[] = {0xCF, 0xFA, 0xED, 0xFE};
  static constexpr std::uint8_t be[] = {0xFE, 0xED, 0xFA, 0xCF};
  return std::memcmp(b.data(), le, 4) == 0 || std::memcmp(b.data(), be, 4) == 0;
}

std::uint64_t getBE64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(base::getBE32(p)) << 32) | base::getBE32(p + 4);
}

std::string sliceError(std::size_t j, std::string_view what) {
  return "macho: slice " + std::to_string(j) + " " + std::string(what);
}

std::string errnoText(std::string_view op, const std::string& path) {
  return base::fileErrorText(op, path, errno);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ReleasePins::Markers() const {
  if (!ValidTeamID(Team) || TicketKey.size() < 40 || UpdateKeys.empty()) return std::unexpected(std::string(kNoPins));
  std::vector<std::string> out{base::labels::releaseBuildLabel(), joined(kCodeCheckName), joined(kCopyRightsName),
                               Team, TicketKey};
  for (const std::string& key : UpdateKeys) {
    if (key.size() < 40) return std::unexpected("hostsys: malformed update key pin");
    out.push_back(key);
  }
  return out;
}

bool ValidTeamID(std::string_view team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || base::isDigit(c))) return false;
  }
  return true;
}

ReleasePins PinsFrom(std::string_view team, std::string_view ticketKey, std::string_view updateKeys) {
  ReleasePins pins{std::string(team), std::string(ticketKey), {}};
  for (std::string_view item : base::split(updateKeys, ',')) {
    item = base::trimSpace(item);
    if (!item.empty()) pins.UpdateKeys.emplace_back(item);
  }
  return pins;
}

ReleasePins CurrentPins() { return PinsFrom(build::TeamID, build::PinnedTicketPublicKey, build::ReleaseKeys); }

std::expected<std::vector<base::ByteView>, std::string> Slices(base::ByteView data) {
  if (data.size() < 8) return std::unexpected("macho: too short");
  const std::uint32_t magic = base::getBE32(data.data());
  if (magic != 0xCAFEBABE && magic != 0xCAFEBABF) {
    if (macho64Magic(data)) return std::vector<base::ByteView>{data};
    return std::unexpected("macho: not a Mach-O file");
  }
  const bool fat64 = magic == 0xCAFEBABF;
  const std::uint64_t entrySize = fat64 ? 32 : 20;
  const std::uint32_t count = base::getBE32(data.data() + 4);
  if (count == 0 || count > 8) return std::unexpected("macho: bad slice count");
  const std::uint64_t tableEnd = 8 + count * entrySize;
  if (tableEnd > data.size()) return std::unexpected("macho: truncated header");
  std::vector<base::ByteView> out;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint8_t* e = data.data() + 8 + j * entrySize;
    const std::uint64_t offset = fat64 ? getBE64(e + 8) : base::getBE32(e + 8);
    const std::uint64_t size = fat64 ? getBE64(e + 16) : base::getBE32(e + 12);
    if (size == 0 || offset < tableEnd || offset + size < offset || offset + size > data.size()) {
      return std::unexpected(sliceError(j, "outside the file"));
    }
    const base::ByteView slice = data.subspan(offset, size);
    if (!macho64Magic(slice)) return std::unexpected(sliceError(j, "is not a 64-bit Mach-O"));
    out.push_back(slice);
  }
  return out;
}

std::expected<void, std::string> CheckSlices(base::ByteView data, const std::vector<std::string>& markers) {
  auto slices = Slices(data);
  if (!slices) return std::unexpected(slices.error());
  for (std::size_t j = 0; j < slices->size(); ++j) {
    const std::string_view text = base::asText((*slices)[j]);
    for (const std::string& marker : markers) {
      if (marker.empty()) continue;
      if (text.find(marker) == std::string_view::npos) {
        return std::unexpected("slice " + std::to_string(j) + " lacks the release marker " + base::quote(marker));
      }
    }
  }
  return {};
}

std::expected<void, std::string> InstallVerified(const std::string& src, const std::string& dst,
                                                 const VerifyFunc& verify) {
  const std::string notRegular = src + ": not a regular file (symlink?), refusing";
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(notRegular);
  // Read the file that was checked: no link, no waiting on a pipe swapped in meanwhile.
  base::OwnedFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errnoText("open", src));
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errnoText("stat", src));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBinaryBytes) return std::unexpected("binary too large");
  auto bytes = base::readFdBounded(in.get(), kMaxBinaryBytes);
  if (!bytes) return std::unexpected(base::fileErrorText("read", src, bytes.error()));
  if (bytes->size() > kMaxBinaryBytes) return std::unexpected("binary too large");
  in.reset();

  if (::lstat(dst.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(dst + ": not a regular file, refusing");
  } else if (errno != ENOENT) {
    return std::unexpected(errnoText("lstat", dst));
  }

  const std::string dir = base::dirOf(dst);
  const std::size_t slash = dst.find_last_of('/');
  const std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
  const std::string tmp = base::joinPath(dir, "." + name + ".new");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoText("remove", tmp));
  base::OwnedFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return std::unexpected(errnoText("open", tmp));
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  for (std::size_t done = 0; done < bytes->size();) {
    const ssize_t n = ::write(out.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText("write", tmp));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(out.get()) != 0) return fail(errnoText("sync", tmp));
  if (::close(out.release()) != 0) return fail(errnoText("close", tmp));
  if (auto ok = verify(tmp); !ok) return fail(ok.error());
  if (::chmod(tmp.c_str(), 0755) != 0) return fail(errnoText("chmod", tmp));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(base::fileErrorText("rename", tmp + " " + dst, errno));
  // The copy is in place; flushing the directory only makes the rename durable sooner.
  base::OwnedFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

std::expected<bool, std::string> UpdateDecision(std::string_view candidate, std::string_view installed,
                                                std::string_view floor) {
  if (!hostupdate::ValidVersion(candidate)) return std::unexpected("hostsys: app version unreadable");
  if (!floor.empty()) {
    const auto order = hostupdate::CompareVersions(candidate, floor);
    if (!order.ok || order.cmp < 0) return std::unexpected("hostsys: app version below the floor");
  }
  if (installed.empty()) return true;
  const auto order = hostupdate::CompareVersions(candidate, installed);
  if (!order.ok) return std::unexpected("hostsys: app version unreadable");
  return order.cmp > 0;
}

}  // namespace mossgate::hostsys
