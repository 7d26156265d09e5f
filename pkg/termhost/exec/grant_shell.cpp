#include "pkg/termhost/exec/grant_shell.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "pkg/base/strings.h"

namespace mossgate::termhost {
namespace {

using Unreadable = std::unexpected<std::string>;

Unreadable unreadable() { return std::unexpected(std::string(kShellUnreadable)); }

using base::isDigit;
using base::isLetter;

// Bytes that end a redirection target (and, after ">&N", a duplication).
bool endsTarget(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>';
}

// Bytes refused anywhere outside quotes: the start of an expansion, grouping, a comment
// or history.
bool refusedInWord(unsigned char c) {
  switch (c) {
    case '`': case '$': case '\\': case '(': case ')': case '{': case '}':
    case '~': case '!': case '#': case '^':
      return true;
    default:
      return c < 0x20;
  }
}

// Bytes refused in an unquoted redirection target: those of a word, globs and "=".
bool refusedInTarget(unsigned char c) {
  return refusedInWord(c) || c == '*' || c == '?' || c == '[' || c == '=';
}

// Bytes a glob word may carry unquoted when written back: ordinary to the parser and to
// /bin/sh alike. Anything else in a glob word is written single-quoted.
bool plainInGlob(unsigned char c) {
  if (isLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '.': case '_': case '-': case '/': case '=': case '%': case '@': case '+':
    case ',': case ':': case ']': case '*': case '?': case '[':
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view line) : s_(line) {}

  std::expected<std::vector<shCmd>, std::string> run() {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      const unsigned char next = i_ + 1 < s_.size() ? static_cast<unsigned char>(s_[i_ + 1]) : 0;
      switch (c) {
        case ' ': case '\t':
          endWord();
          ++i_;
          break;
        case ';': case '\n':
          finish(";");
          ++i_;
          break;
        case '&':
          if (next != '&') return unreadable();
          if (!finish("&&")) bad_ = true;
          i_ += 2;
          break;
        case '|':
          if (next == '&') return unreadable();
          if (next == '|') {
            if (!finish("||")) bad_ = true;
            i_ += 2;
          } else {
            if (!finish("|")) bad_ = true;
            ++i_;
          }
          break;
        case '\'': case '"': {
          auto piece = quoted(i_);
          if (!piece) return unreadable();
          word_ += *piece;
          inWord_ = true;
          wordQuoted_ = true;
          break;
        }
        case '*': case '?': case '[':
          word_.push_back(static_cast<char>(c));
          inWord_ = true;
          glob_ = true;
          ++i_;
          break;
        case '<': case '>':
          if (!redirection()) return unreadable();
          break;
        default:
          if (refusedInWord(c)) return unreadable();
          word_.push_back(static_cast<char>(c));
          inWord_ = true;
          ++i_;
          break;
      }
    }
    endWord();
    if (hasContent()) {
      close("");
    } else {
      bad_ = true;
    }
    if (bad_ || cmds_.empty()) return unreadable();
    return std::move(cmds_);
  }

 private:
  bool hasContent() const { return !cur_.words.empty() || !cur_.redirs.empty(); }

  void clearWord() {
    word_.clear();
    inWord_ = false;
    glob_ = false;
    wordQuoted_ = false;
  }

  void endWord() {
    if (inWord_) {
      cur_.words.push_back(word_);
      cur_.globs.push_back(glob_);
    }
    clearWord();
  }

  void close(std::string sep) {
    if (!cur_.words.empty() && isGrantShellWord(cur_.words.front())) bad_ = true;
    cur_.sep = std::move(sep);
    cmds_.push_back(std::move(cur_));
    cur_ = shCmd{};
  }

  // Ends the word and the command with sep; false when the command was empty (it is
  // then not appended).
  bool finish(std::string sep) {
    endWord();
    if (!hasContent()) return false;
    close(std::move(sep));
    return true;
  }

  // The content of the quoted piece that opens at `at`; advances past its closing quote.
  // Refused: no closing quote; in double quotes "$", "`", "\" or "!"; a NUL byte, which
  // no program argument can hold.
  std::optional<std::string_view> quoted(std::size_t at) {
    const char q = s_[at];
    const std::size_t end = s_.find(q, at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = s_.substr(at + 1, end - at - 1);
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    if (q == '"' && body.find_first_of("$`\\!") != std::string_view::npos) return std::nullopt;
    i_ = end + 1;
    return body;
  }

  bool redirection() {
    const char c = s_[i_];
    // A descriptor prefix is a word of unquoted digits right before the operator. A word
    // that held a quote is an ordinary word, as it is to the shell ("2">x writes "2").
    std::string op;
    if (inWord_ && !word_.empty() && !wordQuoted_ &&
        std::all_of(word_.begin(), word_.end(), [](char d) { return isDigit(d); })) {
      if (word_ != "1" && word_ != "2") return false;
      op = word_;
      clearWord();
    } else {
      endWord();
    }
    auto at = [&](std::size_t k) -> unsigned char {
      return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0;
    };
    const unsigned char next = at(i_ + 1);
    if (c == '<' && (next == '<' || next == '(' || next == '>' || next == '&')) return false;
    if (c == '>' && (next == '(' || next == '|')) return false;
    op.push_back(c);
    std::size_t j = i_ + 1;
    bool append = false;
    if (c == '>' && next == '>') {
      op.push_back('>');
      append = true;
      ++j;
    }
    if (c == '>' && at(j) == '&') {
      const unsigned char fd = at(j + 1);
      if (fd != '1' && fd != '2') return false;
      if (j + 2 < s_.size() && !(endsTarget(at(j + 2)) && at(j + 2) != '<' && at(j + 2) != '>'))
        return false;
      if (append) return false;
      op.push_back('&');
      op.push_back(static_cast<char>(fd));
      cur_.redirs.push_back(shRedir{"", false, std::move(op), true});
      i_ = j + 2;
      return true;
    }
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    std::string path;
    bool pieces = false;
    i_ = j;
    while (i_ < s_.size() && !endsTarget(static_cast<unsigned char>(s_[i_]))) {
      const unsigned char t = static_cast<unsigned char>(s_[i_]);
      if (t == '\'' || t == '"') {
        auto piece = quoted(i_);
        if (!piece) return false;
        path += *piece;
      } else {
        if (refusedInTarget(t)) return false;
        path.push_back(static_cast<char>(t));
        ++i_;
      }
      pieces = true;
    }
    if (!pieces) return false;
    cur_.redirs.push_back(shRedir{std::move(path), c == '>', std::move(op), false});
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string word_;
  bool inWord_ = false;
  bool glob_ = false;
  bool wordQuoted_ = false;
  bool bad_ = false;
  shCmd cur_;
  std::vector<shCmd> cmds_;
};

// POSIX single quotes: 'text', a quote inside as '\''.
void appendQuoted(std::string& out, std::string_view w) {
  out.push_back('\'');
  for (char c : w) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
}

// A glob word unquoted behind "./" (unless it is absolute), so that its matches can
// never be taken for options; bytes the shell would split on or expand are quoted, so
// the word stays one word whatever it holds.
void appendGlob(std::string& out, std::string_view w) {
  if (w.empty() || w.front() != '/') out += "./";
  std::size_t i = 0;
  while (i < w.size()) {
    if (plainInGlob(static_cast<unsigned char>(w[i]))) {
      out.push_back(w[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < w.size() && !plainInGlob(static_cast<unsigned char>(w[j]))) ++j;
    appendQuoted(out, w.substr(i, j - i));
    i = j;
  }
}

constexpr std::array<std::string_view, 29> kGitHardening = {
    "-c", "core.fsmonitor=",
    "-c", "core.hooksPath=/dev/null",
    "-c", "core.pager=cat",
    "-c", "diff.external=",
    "-c", "core.sshCommand=false",
    "-c", "credential.helper=",
    "-c", "protocol.allow=never",
    "-c", "core.editor=false",
    "-c", "sequence.editor=false",
    "-c", "commit.gpgsign=false",
    "-c", "tag.gpgsign=false",
    "-c", "gpg.program=false",
    "-c", "core.attributesFile=/dev/null",
    "-c", "safe.bareRepository=explicit",
    "--no-pager"};

}  // namespace

bool isGrantShellWord(std::string_view word) {
  return std::find(grantShellWords.begin(), grantShellWords.end(), word) != grantShellWords.end();
}

std::expected<std::vector<shCmd>, std::string> parseShell(std::string_view line) {
  return Parser(line).run();
}

shCmd hardenGit(const shCmd& cmd) {
  if (cmd.words.size() < 2 || cmd.words[0] != "git") return cmd;
  shCmd out;
  out.redirs = cmd.redirs;
  out.sep = cmd.sep;
  auto add = [&](std::string_view w, bool glob) {
    out.words.emplace_back(w);
    out.globs.push_back(glob);
  };
  add("git", false);
  for (std::string_view w : kGitHardening) add(w, false);
  const std::string& sub = cmd.words[1];
  add(sub, false);
  if (sub == "diff" || sub == "show" || sub == "log") {
    add("--no-textconv", false);
    add("--no-ext-diff", false);
  } else if (sub == "blame") {
    add("--no-textconv", false);
  }
  for (std::size_t k = 2; k < cmd.words.size(); ++k)
    add(cmd.words[k], k < cmd.globs.size() && cmd.globs[k]);
  return out;
}

std::string renderShell(const std::vector<shCmd>& cmds) {
  std::string out;
  for (std::size_t n = 0; n < cmds.size(); ++n) {
    const shCmd cmd = hardenGit(cmds[n]);
    for (std::size_t k = 0; k < cmd.words.size(); ++k) {
      if (k > 0) out.push_back(' ');
      if (k < cmd.globs.size() && cmd.globs[k]) appendGlob(out, cmd.words[k]);
      else appendQuoted(out, cmd.words[k]);
    }
    for (const shRedir& r : cmd.redirs) {
      out.push_back(' ');
      out += r.op;
      if (!r.dup) appendQuoted(out, r.path);
    }
    if (!cmd.sep.empty() && n + 1 < cmds.size()) {
      out.push_back(' ');
      out += cmd.sep;
      out.push_back(' ');
    }
  }
  return out;
}

bool isAssign(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    const unsigned char c = static_cast<unsigned char>(word[k]);
    if (isLetter(c) || c == '_') continue;
    if (isDigit(c) && k > 0) continue;
    return false;
  }
  return true;
}

bool pathish(std::string_view word) {
  return word.find('/') != std::string_view::npos ||
         (!word.empty() && (word.front() == '~' || word.front() == '.'));
}

bool hasDotDot(std::string_view word) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = word.find('/', start);
    const std::string_view part =
        word.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace mossgate::termhost
