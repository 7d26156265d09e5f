// The daemon's side of the baseline keeper: the store interface that the grant latch of
// exec approvals loads and stores its baseline through, the keeper's client that
// implements it, and the start-up hook that picks the store for this process.
//
// Client keeps no state between calls: every call opens its own connection, bounded by
// its time-out from the dial to the reply. It is safe to use from several threads. Never
// call it under the session manager's lock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/attnbase/baseline.h"

namespace mossgate::attnbase {

// The error of a load when the keeper holds nothing for this user or is unreachable.
inline constexpr std::string_view kErrNoRootBase = "termhost: no root-held base for this user";

// The outcome of a store, carried over from the keeper's reply.
struct BaseAnswer {
  bool OK = false;
  std::string Err;
  std::string Nonce;
  std::string User;
  std::optional<AttnSecSettings> Stored;
};

// Where the grant latch keeps its baseline.
class BaseStore {
 public:
  virtual ~BaseStore() = default;
  // The stored baseline (none when nothing is stored), or an error text.
  virtual std::expected<std::optional<AttnSecSettings>, std::string> Load() = 0;
  // Offers base with the owner's signature (may be empty) and the signer's Unix time.
  virtual BaseAnswer Store(const AttnSecSettings& base, std::string_view sig, std::int64_t ts) = 0;
};

// Whether a failing store must be treated as a failure (rather than as no store).
class baseRequired {
 public:
  virtual ~baseRequired() = default;
  virtual bool Required() const = 0;
};

class Client : public BaseStore, public baseRequired {
 public:
  std::string Path;                       // the keeper socket
  std::chrono::milliseconds Timeout{0};   // 5 seconds when zero or negative
  bool Must = false;                      // whether the keeper is required

  std::expected<std::optional<AttnSecSettings>, std::string> Load() override;
  BaseAnswer Store(const AttnSecSettings& base, std::string_view sig, std::int64_t ts) override;
  bool Required() const override { return Must; }
};

// Picks the daemon's store once at start: a required Client when the owner file names
// this process's user id or cannot be read for any reason but a missing owner; an
// optional Client when the keeper socket exists, is a socket and is owned by root;
// otherwise none (nullptr). Replaceable at start-up, before the daemon's runtime reads it.
using BaseStoreFactoryFunc = std::function<std::shared_ptr<BaseStore>()>;
extern BaseStoreFactoryFunc BaseStoreFactory;
std::shared_ptr<BaseStore> defaultBaseStoreFactory();

}  // namespace mossgate::attnbase
