// The pure rules of the computer-use engine: secret detectors for text the model wants
// to type, redaction of secrets in texts that leave the engine, key-combination syntax,
// classification of accessibility elements by role, name and application, and the check
// of an Anthropic base address.
//
// Every function is stateless and thread-safe, takes any bytes (invalid UTF-8 included)
// and never throws. Regular expressions are RE2, compiled once (see patterns.h, whose
// start-up check the daemon runs first). Letter case is Unicode simple case mapping;
// "white space" is Unicode white space unless a pattern says otherwise.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::aicu {

// ---- Secrets

// The reason word of the first secret detector that fires on text ("hex_key",
// "private_key", "api_key", "seed_phrase", "card_number", "password"), or "" for none.
std::string SecretReason(std::string_view text);

// Bare seed phrase: twelve words of 3 to 8 lower-case ASCII letters in a row, counted
// over tokens split at white space and commas; list numbers ("7.", "12)") are skipped,
// any other token starts the count again.
bool seedPhrase(std::string_view text);

// Some run of digits, blanks and hyphens in text holds 13 to 19 digits that pass Luhn.
bool cardNumber(std::string_view text);

// text with secrets replaced by "<hidden>", "<card>" or "<hex>": Anthropic keys, command
// line passwords (--password, mysql -p, curl -u user:pw), labelled passwords, labelled
// seed phrases (the rest of the line), card numbers and 64-digit hexadecimal words. A
// bare seed phrase and a PEM block stay as they are.
std::string Redact(std::string_view text);

// ---- Keys

using Keys = std::vector<std::string>;

// The canonical name of a key name (an alias such as "Return" or "cmd", one printable
// ASCII character, or f1 to f12), or nullopt for an unknown name.
std::optional<std::string> CanonKey(std::string_view name);

// The canonical keys of a combination such as "ctrl+shift+t" in the order written.
// Errors: "bad key" (empty or longer than 64 bytes), "unknown key " + the part as written,
// "too many keys" (more than five). "ctrl++" is ctrl and the plus key; "+" is the plus key.
std::expected<Keys, std::string> ParseCombo(std::string_view text);

// keys with ctrl+m and ctrl+j (shift allowed, alt and super not) turned into enter;
// other combinations unchanged.
Keys EnterAlias(const Keys& keys);

// Whether the combination deletes: delete, super+backspace, or exactly ctrl+d.
bool DeleteKey(const Keys& keys);

// Whether a canonical name is one of the modifiers ctrl, alt, shift, super.
bool IsModifier(std::string_view key);

// ---- Elements

// A role without blanks, "(", ")", "-", "_", in lower case ("Push Button" -> "pushbutton").
std::string normRole(std::string_view role);

// name split at every character that is not a letter, a decimal digit or "_"; no empty
// tokens.
std::vector<std::string> nameTokens(std::string_view name);

// Lower case that treats the dotted and dotless i of Turkish as "i".
std::string FoldCase(std::string_view text);

struct RoleEditable {
  bool editable = false;  // a text-entry role
  bool hasRole = false;   // the normalised role is not empty
};
RoleEditable EditableRole(std::string_view role);
// Whether Enter acts on the focused element itself (buttons, links, menu items).
bool EnterActsOnFocus(std::string_view role);

// The risky word, phrase or substring that the element name holds ("send",
// "place order", "결제"), or nullopt. "sign" before in, up, out, on, off is harmless.
std::optional<std::string> RiskyName(std::string_view name);
// The name confirms a dialog ("OK", "Yes", "确定").
bool ConfirmName(std::string_view name);
// The name is a paste command in one of the known languages.
bool PasteName(std::string_view name);
// The application (name or bundle identifier, ".exe" ignored) is a messaging app.
bool MessagingApp(std::string_view app);

// ---- Base address

// The base address of the Anthropic Messages API: an empty text is the public address;
// otherwise an https URL with a host, at most 512 bytes, without user information,
// query, fragment, white space or control characters, returned without trailing "/".
// Error: "bad_base_url".
std::expected<std::string, std::string> NormBaseURL(std::string_view text);

}  // namespace mossgate::aicu
