// Command-line flags parsed the way Go's flag package parses them, with the same
// messages and the same flag listing, so that every command of the program behaves
// alike.
//
// Rules: a flag is "-name" or "--name"; a value flag takes "-name=value" or the next
// word as its value; a boolean flag stands alone ("-b") or takes "-b=false"; parsing
// stops at the first word that is not a flag ("-" alone is such a word) and after "--",
// which is consumed. "-h" and "-help", when not defined, print the listing and report
// Help. Errors print their message and the listing to the output and are returned (or,
// with ExitOnError, end the process with status 2; Help ends it with 0).
//
// A FlagSet writes parsed values into variables that the caller owns; they must outlive
// the set's parse. Not thread-safe: one set belongs to one command invocation. Defining
// a flag name twice is a programming error and aborts, as Go panics.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::base {

class FlagSet {
 public:
  enum class ErrorHandling { ContinueOnError, ExitOnError };

  struct Error {
    bool help = false;    // -h / -help asked for the listing
    std::string message;  // "flag provided but not defined: -x", …; "flag: help requested"
  };

  // Where messages and the listing go: stderr unless changed.
  using Writer = std::function<void(std::string_view)>;

  // Setter of a flag: "" on success, else the reason shown after "invalid value …: ".
  using SetFn = std::function<std::string(std::string_view)>;

  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& name() const { return name_; }
  void setOutput(Writer w) { out_ = std::move(w); }
  // Replaces the listing printed on errors and help (default: "Usage of <name>:" and
  // printDefaults, or "Usage:" for an unnamed set).
  void setUsage(std::function<void()> fn) { usage_ = std::move(fn); }
  // Writes text to the set's output.
  void print(std::string_view text) const;

  // Definitions. The variable is set to the default at once. In usage, a name in back
  // quotes becomes the value's name in the listing ("path to the `file`").
  void boolVar(bool* p, std::string name, bool def, std::string usage);
  void stringVar(std::string* p, std::string name, std::string def, std::string usage);
  void intVar(int* p, std::string name, int def, std::string usage);
  void int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage);
  void uint64Var(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage);
  void floatVar(double* p, std::string name, double def, std::string usage);
  // Durations in the form "1m30s", "250ms", "-2h" (Go's time.ParseDuration).
  void durationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // A flag whose value goes to fn; an empty default, listed as "value".
  void func(std::string name, std::string usage, SetFn fn);
  // As func, for a flag that takes no value (fn gets "true", or the text after "=").
  void boolFunc(std::string name, std::string usage, SetFn fn);

  // Parses args (the words after the command). On success args() holds what remains.
  std::expected<void, Error> parse(std::span<const std::string> args);
  std::expected<void, Error> parse(std::initializer_list<std::string> args) {
    std::vector<std::string> v(args);
    return parse(std::span<const std::string>(v));
  }
  bool parsed() const { return parsed_; }

  const std::vector<std::string>& args() const { return args_; }
  std::size_t nArg() const { return args_.size(); }
  // The i-th remaining word, or "" when there is none.
  std::string arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // How many distinct flags were set by parse or set.
  std::size_t nFlag() const { return actual_.size(); }
  // Whether the flag was given on the command line (or through set).
  bool isSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }
  bool isDefined(std::string_view name) const { return formal_.count(std::string(name)) != 0; }
  // Sets a flag as if given on the command line: "" on success, else Go's error text
  // ("no such flag -x" or the setter's reason).
  std::string set(std::string_view name, std::string_view value);

  // Go's PrintDefaults: every flag, sorted by name, one entry each:
  // "  -name type\n    \tusage (default …)".
  void printDefaults() const;
  std::string defaults() const;
  // The listing as printed on errors and help.
  void usage() const;

 private:
  enum class Kind { Bool, String, Int, Int64, Uint64, Float, Duration, Func, BoolFunc };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text
    Kind kind;
    SetFn set;
    std::function<std::string()> get;
  };

  void define(Flag f);
  // One step of parsing: true when a flag was consumed.
  std::expected<bool, Error> parseOne();
  Error fail(std::string message);

  std::string name_;
  ErrorHandling handling_;
  Writer out_;
  std::function<void()> usage_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Go's strconv.ParseBool: "1 t T TRUE true True" and "0 f F FALSE false False".
std::optional<bool> parseBool(std::string_view s);
// Go's strconv.ParseInt / ParseUint with base 0 ("0x1f", "0o17", "017", "0b101",
// underscores between digits with a prefix): "" on success, else "parse error" or
// "value out of range".
std::string parseInt(std::string_view s, int bits, std::int64_t* out);
std::string parseUint(std::string_view s, int bits, std::uint64_t* out);

}  // namespace mossgate::base
