// The provider table (providers_data.h) and the pure rules built on it: acceptable model
// names and base addresses, which addresses a model client may dial, whether a model can
// do computer use, whether a key is needed and well formed; ResolveEndpoint turns the AI
// settings into one endpoint and NewModel turns that endpoint and a key into the Model
// of the provider's request shape.
//
// Every function is a pure function of its arguments and the constant table, safe from
// any thread. Refusals are one-word error texts: "bad_provider", "bad_base_url",
// "no_model", "private_base_url", "no_vision", "no_tools", "no_key".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/aicu/conv.h"
#include "pkg/aicu/modelhttp.h"
#include "pkg/aicu/providers_data.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

inline constexpr std::string_view kBadProvider = "bad_provider";
inline constexpr std::string_view kBadBaseURL = "bad_base_url";
inline constexpr std::string_view kNoModel = "no_model";
inline constexpr std::string_view kNoVision = "no_vision";
inline constexpr std::string_view kNoTools = "no_tools";
inline constexpr std::string_view kNoKey = "no_key";
// What HTTPWarning says of a plain-http base address.
inline constexpr std::string_view kPlainHTTPWarning =
    "plain http to a model server on this PC: anything else running on this PC can read or answer it";

// The table, in listing order.
inline std::span<const Provider> Providers() { return kProviders; }
inline std::span<const std::string_view> Efforts() { return kEfforts; }

// The row as the phone receives it: "id", "name", "shape", "base_url" (left out when
// empty), "model" (always), "local" (left out when false).
base::Json ProviderJSON(const Provider& p);

// The row whose ID equals id exactly; an empty id means "anthropic".
std::optional<Provider> ProviderByID(std::string_view id);

struct ModelCaps {
  bool vision = false;
  bool tools = false;
};
ModelCaps Caps(std::string_view model, const Provider& row);
// "no_vision", else "no_tools", else nothing.
std::expected<void, std::string> CheckComputerUse(std::string_view model, const Provider& row);

// 1 to 128 bytes of ASCII letters, digits and "-._:/@", no "..", not beginning with "/".
bool ValidModel(std::string_view model);
// For "anthropic" and "gemini" shapes 1 to 64 bytes of lower-case letters, digits and
// "-._"; ValidModel for every other shape.
bool ValidModelFor(std::string_view model, const Provider& row);

// "localhost" or a loopback IP literal (127/8, ::1, IPv4-mapped 127/8), after dropping one
// trailing "." and ignoring case. Names are never resolved.
bool LoopbackHost(std::string_view host);

// The base address text for the row: trimmed; empty gives the row's default (or
// "bad_base_url" when it has none); only https (http for a local row's loopback host),
// no user information, query, fragment, blank or control character, at most 512 bytes; a
// local row takes only loopback hosts. Trailing "/" are removed; nothing else is rewritten.
std::expected<std::string, std::string> NormBaseURLFor(std::string_view text, const Provider& row);

// The dial policy of a normalised base address: DialLoopback for a local row (whose host
// must be a loopback host, else "private_base_url"); for other rows CheckBaseHost's
// verdict, then DialAny when private addresses are allowed, DialPublic otherwise.
std::expected<DialPolicy, std::string> CheckHostFor(std::string_view base, bool allowPrivate, const Provider& row);

// kPlainHTTPWarning for an address beginning with "http://"; empty otherwise.
std::string HTTPWarning(std::string_view base);

bool KeyNeeded(const Provider& row);
// 20 to 400 bytes, each from 0x21 to 0x7E.
bool KeyFormatOK(std::string_view key);
bool validEffort(std::string_view word);

// One concrete place to send model requests.
struct Endpoint {
  aicu::Provider Provider;
  std::string BaseURL;  // normalised
  std::string Model;    // valid for the row
  std::string Effort;   // one of the effort words
  DialPolicy Dial = DialPublic;
};

// The endpoint of the settings (completed with Effective): "bad_provider",
// "bad_base_url", "no_model" or the host check's error. An invalid effort becomes
// "medium".
std::expected<Endpoint, std::string> ResolveEndpoint(const Settings& s);

// The model of the settings' provider for key: ResolveEndpoint, CheckComputerUse, the key
// ("no_key" when needed and empty, or when given and malformed), then the adapter of the
// row's shape. start is the optional HTTP client every model client is copied from
// (tests); callers pass nullptr.
std::expected<std::shared_ptr<Model>, std::string> NewModel(std::string_view key, const Settings& s,
                                                           const std::shared_ptr<HTTPClient>& start = nullptr);

}  // namespace mossgate::aicu
