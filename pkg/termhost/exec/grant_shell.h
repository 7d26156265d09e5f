// The small shell language of commands that run under a grant.
//
// A command line is reduced to plain words, single and double quotes without any
// expansion, glob characters, the separators ";" (also a newline), "&&", "||" and "|",
// and simple file redirections. Everything else is refused with the one reason word
// "unreadable", which makes the grant gate ask the owner. An accepted line is written
// back by renderShell as a fully quoted /bin/sh line, so that what runs is exactly what
// was classified.
//
// Pure functions: no state, no locks, no input or output, nothing throws (apart from
// allocation).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::termhost {

// The reason word of every refusal of the parser.
inline constexpr std::string_view kShellUnreadable = "unreadable";

// One redirection of a command.
struct shRedir {
  std::string path;  // target after quote removal; empty for a duplication
  bool write = false;  // ">" or ">>"; false for "<" and for a duplication
  std::string op;      // written back as is: "<", ">", ">>", "2>", "1>>", "2>&1", ">&2", ...
  bool dup = false;    // descriptor duplication (">&1", "2>&1")

  bool operator==(const shRedir&) const = default;
};

// One simple command of a line.
struct shCmd {
  std::vector<std::string> words;  // after quote removal; the first is the program
  std::vector<bool> globs;         // per word: held an unquoted "*", "?" or "["
  std::vector<shRedir> redirs;     // in source order, apart from the words
  std::string sep;  // ";" (also for a newline), "&&", "||", "|", or empty for the last

  bool operator==(const shCmd&) const = default;
};

// Words that make the whole line unreadable when they stand first in any of its
// commands (exact, case-sensitive): builtins that change the shell or run other text.
inline constexpr std::array<std::string_view, 46> grantShellWords = {
    "cd",       "pushd",   "popd",     "eval",    "exec",      "source",      ".",
    "builtin",  "command", "trap",     "alias",   "set",       "export",      "unset",
    "setopt",   "shopt",   "env",      "nohup",   "setsid",    "time",        "nice",
    "timeout",  "xargs",   "exit",     "return",  "function",  "readonly",    "declare",
    "typeset",  "local",   "ulimit",   "umask",   "hash",      "enable",      "disown",
    "wait",     "fc",      "jobs",     "bg",      "fg",        "crontab",     "at",
    "batch",    "launchctl", "systemd-run", "systemctl"};

bool isGrantShellWord(std::string_view word);

// Parses one command line. On success the list holds at least one command; every
// refusal is kShellUnreadable, without position or detail.
std::expected<std::vector<shCmd>, std::string> parseShell(std::string_view line);

// The command with git hardened: for at least two words with the first exactly "git",
// the fixed "-c" settings and "--no-pager" go between "git" and the subcommand, and
// "--no-textconv" (and "--no-ext-diff" for diff, show and log) after it. Any other
// command is returned unchanged. Only the words from the third on keep their glob flags.
shCmd hardenGit(const shCmd& cmd);

// Writes an accepted list back as one /bin/sh line: git hardened, every word in single
// quotes (a quote inside as '\''), glob words unquoted behind "./" so that a file name
// never becomes an option, redirections after the words, separators between commands.
// Meant for lists that parseShell produced.
std::string renderShell(const std::vector<shCmd>& cmds);

// word has the form of a shell assignment: "=" at position 1 or later, and before the
// first "=" only ASCII letters, "_" and digits, no digit first.
bool isAssign(std::string_view word);
// word contains "/" or begins with "~" or ".".
bool pathish(std::string_view word);
// One of the word's "/"-separated components is exactly "..".
bool hasDotDot(std::string_view word);

}  // namespace mossgate::termhost
