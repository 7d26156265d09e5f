// The automatic update checker: about once an hour it fetches the signed release
// manifest and its signature, verifies both (manifest.h), downloads a newer package into
// the owner's update directory, waits while the computer is in use, and hands package,
// manifest, signature and an optional rollback package over to the root updater
// (Apply, normally Ask on the updater socket).
//
// Threads: Run is one task, and Check, the download and the hand-over run only in it,
// so the back-off and the highest seen "seq" need no lock; the latest outcome is kept
// under the checker's mutex for Last(), which any thread may call. While Run runs, a
// second task (busyMarker) keeps the ".busy" marker of the update directory; it only
// calls Busy and touches the marker. Busy and DeviceID must be safe to call from those
// tasks. The clock, the sleeps and the random numbers are injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/timefmt.h"
#include "pkg/hostupdate/manifest.h"
#include "pkg/net/https.h"

namespace mossgate::hostupdate {

// The largest "update.json".
inline constexpr std::size_t kMaxAutoSettings = 4096;
// The most bytes HashFile reads (512 MiB + 1: a longer file cannot match a manifest).
inline constexpr std::int64_t kMaxHashBytes = kMaxPackageSize + 1;
// The update directory below the home directory, and the busy marker inside it.
inline constexpr std::string_view kUpdateDirInHome = ".config/mossgate-host/updates";
inline constexpr std::string_view kBusyMarker = ".busy";
// How often the busy marker is refreshed.
inline constexpr std::chrono::seconds kBusyTick{10};
// The time limit of one check.
inline constexpr std::chrono::hours kCheckLimit{1};

// Check's outcome words.
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kWaitingRemote = "waiting_remote";
inline constexpr std::string_view kWaitingSession = "waiting_session";
inline constexpr std::string_view kHanded = "handed";

// "update.json" of the state directory: read only, never written here.
struct AutoSettings {
  std::string manifestURL;     // "manifest_url", may be empty
  std::optional<bool> enabled;  // "enabled", absent when not given
};

// A missing file gives empty settings; a file over kMaxAutoSettings bytes or one that is
// not a JSON object of that shape is "update.json malformed"; other read errors are the
// system's text.
std::expected<AutoSettings, std::string> ReadAutoSettings(const std::string& stateDir);

// Sleeps for d or until ctx is done; false when ctx is done.
using SleepFn = std::function<bool(const base::ContextPtr& ctx, std::chrono::nanoseconds d)>;
// Hands an update over: package path, manifest bytes, signature text, rollback package
// path (empty when none).
using ApplyFn = std::function<std::expected<void, std::string>(const base::ContextPtr&, const std::string& pkg,
                                                               std::string_view manifest, std::string_view sig,
                                                               const std::string& rollbackPkg)>;

// The checker's configuration; zero fields take the defaults named.
struct AutoConfig {
  std::string ManifestURL;         // must pass checkURL
  std::string Dir;                 // the update directory, absolute
  std::string Current;             // the running version
  std::vector<base::Bytes> Keys;   // the pinned release keys, not empty
  hostupdate::Profile Profile;     // DefaultProfile() when its Product is empty
  // The HTTP client. A zero timeout becomes 30 minutes per request; zero redirects
  // become the update rule: up to 4 https redirects (5 requests), else "redirect refused".
  net::HttpOptions HTTP;
  std::function<std::expected<bool, std::string>(const base::ContextPtr&)> SessionActive;  // required
  std::function<bool()> Busy;            // optional: a remote session is in progress
  std::function<std::string()> DeviceID;  // optional: for test-device manifests
  ApplyFn Apply;                          // required
  bool AllowLoopbackHTTP = false;         // plain http to a loopback host
  std::chrono::nanoseconds Interval{0};      // 1 hour
  std::chrono::nanoseconds SessionRetry{0};  // 10 minutes
  std::chrono::nanoseconds BackoffMin{0};    // 5 minutes
  std::chrono::nanoseconds BackoffMax{0};    // 24 hours
  std::function<base::SysTime()> Now;        // the system clock
  SleepFn Sleep;                             // waits on the context
  std::function<double()> Random;            // uniform in [0, 1)
  std::function<void(std::string_view line)> Logf;  // one log line per call; none
};

// The URL rule: parses, has a host, no user information, query or fragment ("hostupdate:
// bad manifest URL"); https, or http to localhost or a loopback address when
// allowLoopbackHTTP, else "hostupdate: manifest URL must be https".
std::expected<void, std::string> checkURL(std::string_view url, bool allowLoopbackHTTP);

// Lower-case hex SHA-256 of the file's first kMaxHashBytes bytes.
std::expected<std::string, std::string> HashFile(const std::string& path);

class Auto {
 public:
  Auto(const Auto&) = delete;
  Auto& operator=(const Auto&) = delete;

  // Checks the configuration and fills its defaults. Errors: "hostupdate: no release key
  // pinned in this build", "hostupdate: updater not fully configured", or checkURL's.
  static std::expected<std::unique_ptr<Auto>, std::string> NewAuto(AutoConfig cfg);

  // Checks after firstDelay, then as next() says, until ctx is done. Keeps the busy
  // marker meanwhile when Busy is set, and removes it at the end.
  void Run(const base::ContextPtr& ctx, std::chrono::nanoseconds firstDelay);

  // One check: a state word (kUpToDate, kWaitingRemote, kWaitingSession, kHanded) or
  // the error that ended it.
  std::expected<std::string, std::string> Check(const base::ContextPtr& ctx);

  // The latest outcome: its state word, or "error: " + the error; empty before the first.
  std::string Last() const;

  // The delay after an outcome, updating the back-off: after an error BackoffMin, then
  // doubling up to BackoffMax (and a log line); after waiting SessionRetry; otherwise
  // Interval spread by ±10 %.
  std::chrono::nanoseconds next(const std::expected<std::string, std::string>& outcome);

  // Refreshes the busy marker once (created or touched to Now while Busy gives true,
  // removed otherwise), and the task that does so every kBusyTick until ctx is done,
  // then removes the marker.
  void markBusy();
  void busyMarker(const base::ContextPtr& ctx);

  // Removes every regular package file (the profile's Ext) of the update directory but
  // the kept names; hidden files are never touched. Errors are ignored.
  void prune(const std::vector<std::string>& keep);

  // Puts the package of a version in the update directory (reusing a matching file that
  // is already there) and gives its path.
  std::expected<std::string, std::string> download(const base::ContextPtr& ctx, const std::string& version,
                                                    const std::string& pkg, const std::string& sha256,
                                                    std::int64_t size);

  const AutoConfig& config() const { return cfg_; }

 private:
  explicit Auto(AutoConfig cfg) : cfg_(std::move(cfg)) {}

  // GET url with the profile's User-Agent, handing at most limit bytes of a 200 body to
  // sink; "GET <redacted url>: <status>", "GET <redacted url>: too large".
  std::expected<void, std::string> get(const base::ContextPtr& ctx, const std::string& url, std::int64_t limit,
                                       const std::function<bool(std::string_view)>& sink);
  void log(std::string_view line) const;

  AutoConfig cfg_;
  std::chrono::nanoseconds backoff_{0};
  std::int64_t seenSeq_ = 0;
  mutable std::mutex mu_;
  std::string last_;  // guarded by mu_
};

// The URL without query and user information, or "?" when it does not parse.
std::string redactURL(std::string_view url);

}  // namespace mossgate::hostupdate
