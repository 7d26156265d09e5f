#include "pkg/hostupdate/auto.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/fd.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/scope.h"
#include "pkg/base/strings.h"
#include "pkg/hostupdate/version.h"
#include "pkg/net/url.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostupdate {

namespace {

using namespace std::chrono_literals;
using termhost::AuditLine;

constexpr std::string_view kErrSettings = "update.json malformed";
constexpr std::string_view kErrNoKey = "hostupdate: no release key pinned in this build";
constexpr std::string_view kErrNotConfigured = "hostupdate: updater not fully configured";
constexpr std::string_view kErrBadURL = "hostupdate: bad manifest URL";
constexpr std::string_view kErrNotHTTPS = "hostupdate: manifest URL must be https";
constexpr std::string_view kErrSize = "hostupdate: downloaded size differs from the manifest";
constexpr std::string_view kErrDigest = "hostupdate: downloaded sha256 differs from the manifest";

constexpr auto kDefaultRequestLimit = 30min;
constexpr int kUpdateRedirects = 4;

// Incremental SHA-256 (OpenSSL), as lower-case hex at the end.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) {
    if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  }
  std::expected<std::string, std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return std::unexpected(std::string("sha256 failed"));
    return base::LowerHex(base::ByteView(out, n));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

std::string randomSuffix() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    std::uint64_t v = fallback();
    std::memcpy(b, &v, sizeof b);
  }
  return base::LowerHex(base::ByteView(b, sizeof b));
}

// The reason phrase of a status, as the status line of a Go reply reads ("404 Not Found").
std::string statusText(int status) {
  static const std::pair<int, std::string_view> kTexts[] = {
      {200, "OK"}, {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  std::string out = std::to_string(status);
  for (const auto& [code, text] : kTexts)
    if (code == status) return out + " " + std::string(text);
  return out;
}

// The package URL: name resolved as a relative reference against the manifest URL, which
// carries no query or fragment (checkURL), so the name replaces the last path segment.
std::string siblingURL(const std::string& manifestURL, std::string_view name) {
  auto u = net::parseURL(manifestURL);
  std::string path = u ? u->path : std::string();
  auto slash = path.rfind('/');
  path = (slash == std::string::npos) ? "/" : path.substr(0, slash + 1);
  return u->scheme + "://" + u->hostPort() + path + std::string(name);
}

bool defaultSleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d) { return !ctx->waitFor(d); }

double defaultRandom() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

std::expected<AutoSettings, std::string> ReadAutoSettings(const std::string& stateDir) {
  auto data = base::readFileBounded(base::joinPath(stateDir, "update.json"), kMaxAutoSettings);
  if (!data) {
    if (data.error() == ENOENT) return AutoSettings{};
    return std::unexpected(base::fileErrorText("open", base::joinPath(stateDir, "update.json"), data.error()));
  }
  if (data->size() > kMaxAutoSettings) return std::unexpected(std::string(kErrSettings));
  auto j = base::parseJSON(*data);
  if (!j) return std::unexpected(std::string(kErrSettings));
  AutoSettings s;
  if (j->is_null()) return s;
  if (!j->is_object()) return std::unexpected(std::string(kErrSettings));
  base::ObjectReader rd(*j);
  rd.get("manifest_url", s.manifestURL);
  if (const base::Json* e = rd.raw("enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) return std::unexpected(std::string(kErrSettings));
    s.enabled = e->get<bool>();
  }
  if (!rd.ok()) return std::unexpected(std::string(kErrSettings));
  return s;
}

std::expected<void, std::string> checkURL(std::string_view url, bool allowLoopbackHTTP) {
  auto u = net::parseURL(url);
  if (!u || u->host.empty() || u->hasUserinfo || u->hasQuery || !u->fragment.empty() ||
      url.find('#') != std::string_view::npos)
    return std::unexpected(std::string(kErrBadURL));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && allowLoopbackHTTP && net::isLoopbackHost(u->host)) return {};
  return std::unexpected(std::string(kErrNotHTTPS));
}

std::string redactURL(std::string_view url) {
  auto u = net::parseURL(url);
  if (!u) return "?";
  std::string out = u->scheme + "://" + u->hostPort() + u->path;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

std::expected<std::string, std::string> HashFile(const std::string& path) {
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::fileErrorText("open", path, errno));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  std::int64_t left = kMaxHashBytes;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fileErrorText("read", path, errno));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= n;
  }
  return h.hex();
}

std::expected<std::unique_ptr<Auto>, std::string> Auto::NewAuto(AutoConfig cfg) {
  if (cfg.Keys.empty()) return std::unexpected(std::string(kErrNoKey));
  if (cfg.Profile.Product.empty()) cfg.Profile = DefaultProfile();
  if (!ValidVersion(cfg.Current) || cfg.Dir.empty() || cfg.Dir.front() != '/' || !cfg.SessionActive || !cfg.Apply)
    return std::unexpected(std::string(kErrNotConfigured));
  if (auto u = checkURL(cfg.ManifestURL, cfg.AllowLoopbackHTTP); !u) return std::unexpected(u.error());
  if (cfg.HTTP.timeout.count() == 0) cfg.HTTP.timeout = kDefaultRequestLimit;
  if (cfg.HTTP.followHTTPSRedirects == 0) cfg.HTTP.followHTTPSRedirects = kUpdateRedirects;
  if (cfg.AllowLoopbackHTTP) cfg.HTTP.allowPlainRemote = false;  // loopback only, as httpDo enforces
  if (cfg.Interval.count() == 0) cfg.Interval = 1h;
  if (cfg.SessionRetry.count() == 0) cfg.SessionRetry = 10min;
  if (cfg.BackoffMin.count() == 0) cfg.BackoffMin = 5min;
  if (cfg.BackoffMax.count() == 0) cfg.BackoffMax = 24h;
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  if (!cfg.Sleep) cfg.Sleep = defaultSleep;
  if (!cfg.Random) cfg.Random = defaultRandom;
  if (!cfg.Logf) cfg.Logf = [](std::string_view) {};
  return std::unique_ptr<Auto>(new Auto(std::move(cfg)));
}

void Auto::log(std::string_view line) const { cfg_.Logf(line); }

std::string Auto::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

std::expected<void, std::string> Auto::get(const base::ContextPtr& ctx, const std::string& url, std::int64_t limit,
                                           const std::function<bool(std::string_view)>& sink) {
  const std::string what = "GET " + redactURL(url) + ": ";
  net::HttpOptions opts = cfg_.HTTP;
  opts.userAgent = cfg_.Profile.UserAgent + "/" + cfg_.Current;
  std::int64_t got = 0;
  bool tooLarge = false;
  bool sinkFailed = false;
  opts.bodySink = [&](std::string_view chunk) {
    got += static_cast<std::int64_t>(chunk.size());
    if (got > limit) {
      tooLarge = true;
      return false;
    }
    if (!sink(chunk)) {
      sinkFailed = true;
      return false;
    }
    return true;
  };
  opts.maxBody = 512;  // of replies other than 2xx, which are not read further
  net::HttpRequest req;
  req.url = url;
  auto res = net::httpDo(ctx, req, opts);
  if (tooLarge) return std::unexpected(what + "too large");
  if (sinkFailed) return std::unexpected(what + "write failed");
  if (!res) {
    // httpDo names the whole URL; the error names only its redacted form.
    std::string detail = res.error();
    if (auto at = detail.find(": "); at != std::string::npos) detail = detail.substr(at + 2);
    return std::unexpected(what + detail);
  }
  if (res->status != 200) return std::unexpected(what + statusText(res->status));
  return {};
}

std::expected<std::string, std::string> Auto::download(const base::ContextPtr& ctx, const std::string& version,
                                                       const std::string& pkg, const std::string& sha256,
                                                       std::int64_t size) {
  if (auto d = base::EnsureDir(cfg_.Dir); !d) return std::unexpected(d.error());
  const std::string target = base::joinPath(cfg_.Dir, pkg);
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) {
    if (auto h = HashFile(target); h && *h == sha256) return target;
  }
  const std::string url = siblingURL(cfg_.ManifestURL, pkg);
  const std::string tmp = base::joinPath(cfg_.Dir, "." + pkg + "." + randomSuffix());
  base::OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(base::fileErrorText("open", tmp, errno));
  bool renamed = false;
  auto cleanup = base::ScopeGuard([&] {
    if (!renamed) ::unlink(tmp.c_str());
  });
  Sha256 h;
  std::int64_t received = 0;
  std::string writeErr;
  auto fetched = get(ctx, url, size, [&](std::string_view chunk) {
    h.update(chunk);
    received += static_cast<std::int64_t>(chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeErr = base::fileErrorText("write", tmp, n < 0 ? errno : EIO);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  if (!writeErr.empty()) return std::unexpected(writeErr);
  if (!fetched) return std::unexpected(fetched.error());
  if (::close(fd.release()) != 0) return std::unexpected(base::fileErrorText("close", tmp, errno));
  if (received != size) return std::unexpected(std::string(kErrSize));
  auto digest = h.hex();
  if (!digest) return std::unexpected(digest.error());
  if (*digest != sha256) return std::unexpected(std::string(kErrDigest));
  if (::chmod(tmp.c_str(), 0600) != 0) return std::unexpected(base::fileErrorText("chmod", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(base::fileErrorText("rename", tmp, errno));
  renamed = true;
  log(AuditLine("autoupdate_downloaded").word("version", version).num("size", size).str());
  return target;
}

void Auto::prune(const std::vector<std::string>& keep) {
  DIR* d = ::opendir(cfg_.Dir.c_str());
  if (!d) return;
  auto closer = base::ScopeGuard([&] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    if (!base::endsWith(name, cfg_.Profile.Ext)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
}

std::expected<std::string, std::string> Auto::Check(const base::ContextPtr& ctx) {
  std::string manifest;
  if (auto g = get(ctx, cfg_.ManifestURL, static_cast<std::int64_t>(kMaxManifestBytes),
                   [&](std::string_view c) { manifest.append(c); return true; });
      !g)
    return std::unexpected(g.error());
  std::string sigText;
  if (auto g = get(ctx, cfg_.ManifestURL + ".sig", static_cast<std::int64_t>(kMaxSignatureBytes),
                   [&](std::string_view c) { sigText.append(c); return true; });
      !g)
    return std::unexpected(g.error());
  const std::string sig(base::trimSpace(sigText));

  auto verified = VerifyManifestFor(cfg_.Profile, manifest, sig, cfg_.Keys);
  if (!verified) return std::unexpected(verified.error());
  const Manifest& m = *verified;
  if (auto fresh = CheckFresh(cfg_.Now(), seenSeq_, m); !fresh) {
    log(AuditLine("autoupdate_stale_manifest").num("seq", m.seq).word("expires", m.expires).quoted("err", fresh.error()).str());
    return std::unexpected(fresh.error());
  }
  seenSeq_ = std::max(seenSeq_, m.seq);

  bool offered = m.mode != "off";
  if (offered && !m.test_devices.empty()) {
    const std::string id = cfg_.DeviceID ? cfg_.DeviceID() : std::string();
    offered = !id.empty() && std::find(m.test_devices.begin(), m.test_devices.end(), id) != m.test_devices.end();
  }
  if (!offered) {
    log(AuditLine("autoupdate_not_offered")
            .word("version", m.version)
            .quoted("mode", m.mode)
            .num("canary", m.test_devices.size())
            .str());
    return std::string(kUpToDate);
  }
  if (CompareVersions(m.version, cfg_.Current).cmp != 1) return std::string(kUpToDate);

  auto pkg = download(ctx, m.version, m.pkg, m.sha256, m.size);
  if (!pkg) return std::unexpected(pkg.error());
  std::string rollback;
  std::vector<std::string> keep{m.pkg};
  if (m.rollback && m.rollback->version == cfg_.Current) {
    auto r = download(ctx, m.rollback->version, m.rollback->pkg, m.rollback->sha256, m.rollback->size);
    if (r) {
      rollback = *r;
      keep.push_back(m.rollback->pkg);
    } else {
      log(AuditLine("autoupdate_rollback_download_failed").word("version", m.rollback->version).quoted("err", r.error()).str());
    }
  }
  prune(keep);

  if (cfg_.Busy && cfg_.Busy()) {
    log(AuditLine("autoupdate_waiting").word("version", m.version).word("reason", "remote_session").str());
    return std::string(kWaitingRemote);
  }
  if (auto active = cfg_.SessionActive(ctx); !active || *active) {
    log(AuditLine("autoupdate_waiting").word("version", m.version).word("reason", "desktop_session").str());
    return std::string(kWaitingSession);
  }
  if (auto applied = cfg_.Apply(ctx, *pkg, manifest, sig, rollback); !applied)
    return std::unexpected("updater: " + applied.error());
  log(AuditLine("autoupdate_handed").word("version", m.version).str());
  return std::string(kHanded);
}

std::chrono::nanoseconds Auto::next(const std::expected<std::string, std::string>& outcome) {
  if (!outcome) {
    backoff_ = backoff_.count() == 0 ? cfg_.BackoffMin : std::min(backoff_ * 2, cfg_.BackoffMax);
    const auto shown = std::chrono::round<std::chrono::seconds>(backoff_);
    log(AuditLine("autoupdate_failed").word("retry_in", base::formatDuration(shown)).quoted("err", outcome.error()).str());
    return backoff_;
  }
  backoff_ = 0ns;
  if (*outcome == kWaitingSession || *outcome == kWaitingRemote) return cfg_.SessionRetry;
  const double spread = 0.9 + 0.2 * cfg_.Random();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(cfg_.Interval.count()) * spread));
}

void Auto::markBusy() {
  const std::string marker = base::joinPath(cfg_.Dir, kBusyMarker);
  if (!cfg_.Busy()) {
    ::unlink(marker.c_str());
    return;
  }
  if (auto d = base::EnsureDir(cfg_.Dir); !d) return;
  base::OwnedFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.Now().time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(now / 1000000000);
  ts[0].tv_nsec = static_cast<long>(now % 1000000000);
  ts[1] = ts[0];
  ::futimens(fd.get(), ts);
}

void Auto::busyMarker(const base::ContextPtr& ctx) {
  do {
    markBusy();
  } while (cfg_.Sleep(ctx, kBusyTick));
  ::unlink(base::joinPath(cfg_.Dir, kBusyMarker).c_str());
}

void Auto::Run(const base::ContextPtr& ctx, std::chrono::nanoseconds firstDelay) {
  base::ContextPtr markerCtx = base::Context::withCancel(ctx);
  std::jthread marker;
  if (cfg_.Busy) marker = std::jthread([this, markerCtx] { busyMarker(markerCtx); });
  auto delay = firstDelay;
  while (cfg_.Sleep(ctx, delay)) {
    auto checkCtx = base::Context::withTimeout(ctx, kCheckLimit);
    auto outcome = Check(checkCtx);
    {
      std::lock_guard lk(mu_);
      last_ = outcome ? *outcome : "error: " + outcome.error();
    }
    delay = next(outcome);
  }
  markerCtx->cancel();
}

}  // namespace mossgate::hostupdate
