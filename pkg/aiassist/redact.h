// Redaction of what is gathered from the computer for a model (terminal output, the audit
// log, diagnosis output): private keys, authorization headers, credentials in URLs,
// well-known API key and token forms, password assignments, long hexadecimal and
// random-looking strings, and lines that look like a wallet's recovery phrase become
// "[REDACTED:<kind>]". Markers already in a text are left alone, so redacting twice
// changes nothing the second time.
//
// The patterns (RE2) are compiled once, on first use, and shared read-only: every function
// here is safe from any thread and never fails. Each call makes fifteen passes over the
// text; callers bound what they pass.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mossgate::aiassist {

// One redaction rule: the kind word of its marker, its pattern, the group that survives
// in front of the marker (0: none) and whether mixedBlob must accept a match.
struct RedactRule {
  std::string_view Kind;
  std::string_view Pattern;
  int Keep = 0;
  bool MixedOnly = false;
};

// The fourteen rules, in the order they apply.
std::span<const RedactRule> redactRules();

// The pattern of the line rule that runs after the table ("mnemonic").
extern const std::string_view kMnemonicPattern;

// "[REDACTED:" + kind + "]".
std::string redactMarker(std::string_view kind);

// Every rule in order, then redactWordRuns: the redacted text and how many replacements
// were made.
std::pair<std::string, std::size_t> Redact(std::string_view text);

// Whether a match of the "blob" rule looks random: at least one upper-case letter, one
// lower-case letter and one digit (ASCII), and not a marker.
bool mixedBlob(std::string_view match);

// Replaces every whole line of 12 to 24 words of 3 to 8 lower-case letters (spaces or
// tabs between and around them) by "[REDACTED:mnemonic]", each line counting one.
std::pair<std::string, std::size_t> redactWordRuns(std::string_view text);

// Whether every pattern compiled (a program that could not compile one would redact
// nothing by it).
bool redactPatternsOK();

}  // namespace mossgate::aiassist
