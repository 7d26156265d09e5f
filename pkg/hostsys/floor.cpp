#include "pkg/hostsys/floor.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/hostsys/layout.h"
#include "pkg/hostupdate/version.h"
#include "platform/paths.h"

namespace mossgate::hostsys {

namespace {

constexpr std::string_view kUnreadable = kErrAppStateUnreadable;

// The record and whether the file exists (a missing file reads as the zero record).
struct StateFile {
  AppState state;
  bool exists = false;
};

bool versionOrEmpty(const std::string& v) { return v.empty() || hostupdate::ValidVersion(v); }

std::expected<StateFile, std::string> readStateFile(const std::string& path) {
  auto text = base::readRegularBounded(path, kMaxAppStateBytes);
  if (!text) {
    if (text.error() == ENOENT) return StateFile{};
    return std::unexpected(std::string(kUnreadable));
  }
  auto doc = base::parseJSON(*text);
  if (!doc || !base::onlyKnownMembers(*doc, {"highest_version", "installed_version", "bundle",
                                             "installed_host_version", "highest_host_version"})) {
    return std::unexpected(std::string(kUnreadable));
  }
  StateFile f{{}, true};
  AppState& s = f.state;
  base::ObjectReader rd(*doc);
  rd.get("highest_version", s.highest_version)
      .get("installed_version", s.installed_version)
      .get("bundle", s.bundle)
      .get("installed_host_version", s.installed_host_version)
      .get("highest_host_version", s.highest_host_version);
  if (!rd.ok() || !versionOrEmpty(s.highest_version) || !versionOrEmpty(s.installed_version) ||
      !versionOrEmpty(s.installed_host_version) || !versionOrEmpty(s.highest_host_version)) {
    return std::unexpected(std::string(kUnreadable));
  }
  // The bundle is recorded as the real path on disk; the rule judges where it would lie.
  if (!s.bundle.empty() && !BundleInApplications(platform::unrootPath(s.bundle))) {
    return std::unexpected(std::string(kUnreadable));
  }
  return f;
}

}  // namespace

std::expected<AppState, std::string> ReadState(const std::string& path) {
  auto f = readStateFile(path);
  if (!f) return std::unexpected(f.error());
  return f->state;
}

std::expected<void, std::string> WriteState(const std::string& path, const AppState& state) {
  base::Json j = base::Json::object();
  base::putNonEmpty(j, "highest_version", state.highest_version);
  base::putNonEmpty(j, "installed_version", state.installed_version);
  base::putNonEmpty(j, "bundle", state.bundle);
  base::putNonEmpty(j, "installed_host_version", state.installed_host_version);
  base::putNonEmpty(j, "highest_host_version", state.highest_host_version);
  return writeSynced(path, base::marshalJSON(j) + "\n", 0644);
}

std::expected<std::string, std::string> ReadFloor(const std::string& path) {
  auto f = readStateFile(path);
  if (!f) return std::unexpected(f.error());
  if (f->exists && f->state.highest_version.empty() && f->state.highest_host_version.empty()) {
    return std::unexpected(std::string(kUnreadable));
  }
  return f->state.highest_version;
}

std::expected<void, std::string> CheckFloor(const std::string& path, std::string_view version) {
  if (!hostupdate::ValidVersion(version)) return std::unexpected("hostsys: app version unreadable");
  auto floor = ReadFloor(path);
  if (!floor) return std::unexpected(floor.error());
  if (!floor->empty()) {
    const auto order = hostupdate::CompareVersions(version, *floor);
    if (!order.ok || order.cmp < 0) return std::unexpected("hostsys: app version below the floor");
  }
  return {};
}

std::expected<void, std::string> RaiseFloor(const std::string& path, std::string_view version) {
  if (auto ok = CheckFloor(path, version); !ok) return ok;
  auto state = ReadState(path);
  if (!state) return std::unexpected(state.error());
  if (!state->highest_version.empty() && hostupdate::CompareVersions(version, state->highest_version).cmp <= 0) {
    return {};
  }
  state->highest_version = std::string(version);
  return WriteState(path, *state);
}

std::expected<std::string, std::string> ResetFloor(const std::string& path, std::string_view stamp) {
  const std::string moved = path + ".reset-" + std::string(stamp);
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    return std::unexpected(base::fileErrorText("rename", path + " " + moved, errno));
  }
  return moved;
}

std::string ResetStamp(base::SysTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::expected<void, std::string> writeSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(path + ": not a regular file, refusing");
  }
  return base::replaceFileChecked(path, bytes, mode, ".app_state-", nullptr, nullptr);
}

}  // namespace mossgate::hostsys
