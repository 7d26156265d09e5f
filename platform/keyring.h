// The user's key ring for small secrets (the AI providers' API keys): three operations,
// get, put and remove, on items named by an account under one service, in two tiers.
//
// Tier SecretService is the desktop's Secret Service (GNOME Keyring, KWallet) on the
// session bus, reached through libsecret, which is loaded at run time so that programs
// that never touch a key do not load it or GLib. Items are matched by the attributes
// "service" and "account" alone, so `secret-tool` reads and writes the same items; new
// items go into the default collection. Nothing here ever unlocks a collection or shows
// a prompt: a locked item or collection, or one that would need a prompt, is kLocked.
// No session bus, no Secret Service or no libsecret is kNoService.
//
// Tier File is the fallback of hosts without a desktop session: one file per account,
// mode 0600, in a 0700 folder below the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share, then "mossgate-host/keys"), written atomically and opened without
// following links. Values are never logged.
//
// Status codes: kOK, kNotFound (get only), kNoData, kBadLength (empty or over 1024
// bytes), kNoService, kLocked, kUnavailable (any other failure of either tier) and
// kBadParam (an account that is no plain name). All functions are thread-safe; Secret
// Service calls are serialised and bounded by D-Bus's call time-out.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::platform::keyring {

inline constexpr int kOK = 0;
inline constexpr int kNotFound = 1;
inline constexpr int kNoData = -1;
inline constexpr int kBadLength = -2;
inline constexpr int kNoService = -34018;
inline constexpr int kLocked = -25308;
inline constexpr int kUnavailable = -25291;
inline constexpr int kBadParam = -50;

// The largest value either tier returns.
inline constexpr std::size_t kMaxValue = 1024;
// The Secret Service attribute "service" of every item.
inline constexpr std::string_view kService = "cloud.mossgate.host.ai";

enum class Tier { SecretService, File };

struct Item {
  int status = kNotFound;
  std::string value;  // only with kOK
};

Item get(Tier tier, std::string_view account);
// Stores data (1 to 1024 bytes), replacing an item of the same account.
int put(Tier tier, std::string_view account, std::string_view data);
// Removes every item of the account; none is kOK.
int remove(Tier tier, std::string_view account);

// The folder of tier File; empty when neither XDG_DATA_HOME nor a home folder is known.
std::string fileDir();

}  // namespace mossgate::platform::keyring
