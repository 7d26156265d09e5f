// The security alert log: a short list of notable events (a wallet that is not the
// owner's, a new approver phone, a command-line key used for the first time, a
// connection with the computer's ID and code) that the owner's phone shows as one
// attention item until the owner acknowledges it, kept in "attn_security.json".
//
// SecAlertLog is the state only; it does no locking and no file I/O of its own beyond
// load: the owner (the security feature) guards it with the manager's lock and writes
// fileText() to disk after releasing it. AckSecurityFile is the command line's
// acknowledgement, on the file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace mossgate::termhost {

inline constexpr std::string_view kSecAlertFile = "attn_security.json";
inline constexpr std::size_t kSecEventsMax = 16;
inline constexpr std::size_t kSecWalletsMax = 64;
inline constexpr std::size_t kSecIdsPerHour = 3;
inline constexpr std::size_t kSecWhatMax = 16, kSecNameMax = 40, kSecRefMax = 24, kSecWalletMax = 42;

// Printable ASCII of at most n bytes: every code point from U+0020 to U+007E kept, every
// other one (controls, non-ASCII, undecodable bytes) written as one "_".
std::string secClean(std::string_view s, std::size_t n);

// One event: "what", "name" and "ref" (left out when empty), "at" (Unix milliseconds).
struct AttnSecEvent {
  std::string What, Name, Ref;
  std::int64_t At = 0;
  base::Json toJson() const;
  bool operator==(const AttnSecEvent&) const = default;
};

class SecAlertLog {
 public:
  // dir empty: nothing is read or written.
  explicit SecAlertLog(std::string dir = {}) : dir_(std::move(dir)) {}

  // Reads the file once (later calls return at once); an unreadable, malformed or
  // foreign-version file leaves the state empty.
  void load();
  bool loaded() const { return loaded_; }

  // Appends an event (texts cleaned, the last 16 kept) at nowMs; makes a new alert id
  // with newID when one may be made (at most 3 within an hour while an alert lives).
  void raise(std::string_view what, std::string_view name, std::string_view ref, std::int64_t nowMs,
             const std::function<std::string()>& newID);
  // A wallet seen on the host: true when it was not seen before (then it is added, one
  // other forgotten when 64 are held).
  bool noteWallet(std::string_view wallet);
  // Acknowledges the current alert when id is empty or equal to it: true; else false.
  bool ack(std::string_view id);

  const std::string& alertID() const { return attn_; }
  std::int64_t since() const { return since_; }
  const std::deque<AttnSecEvent>& events() const { return events_; }
  std::size_t walletCount() const { return wallets_.size(); }

  // The file's text (compact JSON and a line feed); "" without a directory.
  std::string fileText() const;
  const std::string& dir() const { return dir_; }

 private:
  bool newIDAllowed(std::int64_t nowMs);

  std::string dir_;
  bool loaded_ = false;
  std::string attn_;
  std::int64_t since_ = 0;
  std::deque<AttnSecEvent> events_;
  std::set<std::string> wallets_;
  std::vector<std::int64_t> pushes_;
};

// Writes text as "attn_security.json" of dir (mode 0600, atomically, the directory made
// with mode 0700 when missing).
std::expected<void, std::string> writeSecAlertFile(const std::string& dir, std::string_view text);

// The command line's acknowledgement: clears "attn", "since" and "events" of the file
// and keeps "wallets"; a missing file is success, an unparsable one is replaced.
std::expected<void, std::string> AckSecurityFile(const std::string& dir);

}  // namespace mossgate::termhost
