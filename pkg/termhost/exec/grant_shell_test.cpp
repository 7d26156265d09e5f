#include "pkg/termhost/exec/grant_shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::termhost {
namespace {

// A parse in one line: plain words [w], glob words {w}, redirections (op path),
// separators between commands.
std::string show(const std::vector<shCmd>& cmds) {
  std::string out;
  for (const shCmd& c : cmds) {
    EXPECT_EQ(c.words.size(), c.globs.size());
    for (std::size_t i = 0; i < c.words.size(); ++i)
      out += c.globs[i] ? "{" + c.words[i] + "}" : "[" + c.words[i] + "]";
    for (const shRedir& r : c.redirs) {
      EXPECT_EQ(r.dup, r.path.empty() && r.op.find('&') != std::string::npos);
      EXPECT_EQ(r.write, !r.dup && r.op.find('>') != std::string::npos);
      out += "(" + r.op + r.path + ")";
    }
    if (!c.sep.empty()) out += " " + c.sep + " ";
  }
  return out;
}

std::string parsed(std::string_view line) {
  auto r = parseShell(line);
  if (!r) return "!" + r.error();
  return show(*r);
}

struct Case {
  std::string line;
  std::string want;  // show() of the parse, or "!unreadable"
};

TEST(ParseShell, AcceptedLines) {
  const std::vector<Case> cases = {
      {"ls -la", "[ls][-la]"},
      {"  ls\t-la  ", "[ls][-la]"},
      {"a; b", "[a] ; [b]"},
      {"a\nb", "[a] ; [b]"},
      {";a", "[a]"},
      {"; ; a;;b", "[a] ; [b]"},
      {"a\n\n\nb", "[a] ; [b]"},
      {"a && b || c | d", "[a] && [b] || [c] | [d]"},
      {"a&&b||c|d", "[a] && [b] || [c] | [d]"},
      {"a |\nb", "[a] | [b]"},
      {"a &&\n b", "[a] && [b]"},
      // An empty command before ";" is skipped, also right after an operator (where
      // /bin/sh would stop with a syntax error): the commands and their order stay.
      {"a && ; b", "[a] && [b]"},
      {"a | ; b", "[a] | [b]"},
      {"'a b'\"c\"", "[a bc]"},
      {"x'' \"\" ''", "[x][][]"},
      {"echo '$HOME'", "[echo][$HOME]"},
      {"echo '\\`!#~{}()'", "[echo][\\`!#~{}()]"},
      {"echo \"it's\"", "[echo][it's]"},
      {"echo 'two\nlines'", "[echo][two\nlines]"},
      {"ls *.txt", "[ls]{*.txt}"},
      {"ls '*.txt' \"a?\"", "[ls][*.txt][a?]"},
      {"ls a[bc] 'x'*", "[ls]{a[bc]}{x*}"},
      {"ls a]b", "[ls][a]b]"},
      {"FOO=1 make", "[FOO=1][make]"},
      {"cat h\xc3\xa9llo \xe2\x82\xac", "[cat][h\xc3\xa9llo][\xe2\x82\xac]"},
      {"x\x7f%@+,:=-_./", "[x\x7f%@+,:=-_./]"},
      {"make 2>&1 | tee log", "[make](2>&1) | [tee][log]"},
      {"make >&2", "[make](>&2)"},
      {"make 1>&2;x", "[make](1>&2) ; [x]"},
      {"make 2>&1&&x", "[make](2>&1) && [x]"},
      {"cmd 2> 'my file'", "[cmd](2>my file)"},
      {"cmd >out >>log <in", "[cmd](>out)(>>log)(<in)"},
      {"cmd 1>>a 2<b", "[cmd](1>>a)(2<b)"},
      {"a>b c", "[a][c](>b)"},
      {"a2>b", "[a2](>b)"},
      {"echo 2 >x", "[echo][2](>x)"},
      {"echo \"2\">x", "[echo][2](>x)"},
      {"echo 2''>x", "[echo][2](>x)"},
      {"> out", "(>out)"},
      {">out ls", "[ls](>out)"},
      {"ls > ''", "[ls](>)"},
      {"ls >'a'\"b\"c", "[ls](>abc)"},
      {"ls >a]b", "[ls](>a]b)"},
      {"ls >a;ls", "[ls](>a) ; [ls]"},
      {"ls >a|ls", "[ls](>a) | [ls]"},
      {"ls >a<b", "[ls](>a)(<b)"},
      {"git log -n 5 > out.txt && ls *.txt", "[git][log][-n][5](>out.txt) && [ls]{*.txt}"},
      {"echo cd", "[echo][cd]"},
      {"CD x", "[CD][x]"},
      {"[[ x ]]", "{[[}[x][]]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.line), c.want) << "line: " << c.line;
}

TEST(ParseShell, UnreadableLines) {
  const std::vector<std::string> lines = {
      "", " ", "\t\n", ";", "\n",
      // the end rule: nothing may dangle
      "ls;", "ls\n", "ls &&", "ls ||", "ls |", "ls ; ; ",
      // doubled or leading operators
      "a && && b", "&& a", "|| a", "| a", "a | | b", "a || | b",
      // single ampersand, |&, &>
      "a & b", "a &", "a |& b", "a &> x", "a&>x",
      // quotes
      "'abc", "\"abc", "a'b", "\"$HOME\"", "\"a\\b\"", "\"hi!\"", "\"`x`\"",
      std::string("'a\0b'", 5), std::string("a\0b", 3),
      // expansions, grouping, comments, history
      "echo $HOME", "echo `id`", "echo a\\ b", "(ls)", "ls)", "{ ls; }", "echo {a,b}",
      "cat ~/x", "ls a~b", "!ls", "ls # c", "ls a#b", "a^b",
      "ls\r", "ls\x01", "ls \x1b[0m",
      // refused builtins, first in any command
      "cd /tmp", "make; exit", "make && exit 1", "ls | xargs rm", "'cd' x", "\"exec\" ls",
      ". ./env.sh", "env X=1 ls", "time make", "nohup make", "systemd-run x",
      // redirections
      ">>&1", "a >>&1", "a 2>>&1", "a >&3", "a 3>x", "a 12>x", "a 0<x", "a <&0", "a << EOF",
      "a <(ls)", "a >(ls)", "a <> f", "a >| f", "a >", "a > ", "a >;b", "a > |b", "a >&",
      "a >&1x", "a >&12", "a >&1>x", "a 2>&1<x", "a > *.txt", "a > x=y", "a > ~/x",
      "a > $x", "a > 'x", "a > \"$x\"", "a > x\\y", "a > [x", "a > x?", "a > {x}",
      "a > x\x01",
      // empty commands around && || |
      ">x && && y", "a ; && b", "a;|b",
  };
  for (const std::string& line : lines) {
    auto r = parseShell(line);
    EXPECT_FALSE(r.has_value()) << "line: " << line << " parsed as " << (r ? show(*r) : "");
    if (!r) {
      EXPECT_EQ(r.error(), "unreadable") << "line: " << line;
    }
  }
}

TEST(ParseShell, RefusedWordsAreExactlyTheFixedSet) {
  EXPECT_EQ(grantShellWords.size(), 46u);
  for (std::string_view w : grantShellWords) {
    EXPECT_FALSE(parseShell(std::string(w) + " x").has_value()) << w;
    EXPECT_FALSE(parseShell("true && " + std::string(w)).has_value()) << w;
    EXPECT_TRUE(parseShell("echo " + std::string(w)).has_value()) << w;
  }
  // Exact and case-sensitive.
  EXPECT_TRUE(parseShell("Exit").has_value());
  EXPECT_TRUE(parseShell("cdx").has_value());
  EXPECT_TRUE(parseShell("..").has_value());
}

TEST(RenderShell, QuotesEveryWord) {
  shCmd c;
  c.words = {"it's"};
  c.globs = {false};
  EXPECT_EQ(renderShell({c}), "'it'\\''s'");

  auto render = [](std::string_view line) {
    auto r = parseShell(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? renderShell(*r) : std::string();
  };
  EXPECT_EQ(render("ls -la src"), "'ls' '-la' 'src'");
  EXPECT_EQ(render("echo '' x"), "'echo' '' 'x'");
  EXPECT_EQ(render("echo 'a b'\"c\""), "'echo' 'a bc'");
  EXPECT_EQ(render("ls *.txt"), "'ls' ./*.txt");
  EXPECT_EQ(render("ls /tmp/*.txt"), "'ls' /tmp/*.txt");
  EXPECT_EQ(render("rm -- -rf*"), "'rm' '--' ./-rf*");
  EXPECT_EQ(render("ls 'a b'*"), "'ls' ./a' 'b*");
  EXPECT_EQ(render("ls \"it's\"?"), "'ls' ./it''\\'''s?");
  EXPECT_EQ(render("make 2>&1 | tee log"), "'make' 2>&1 | 'tee' 'log'");
  EXPECT_EQ(render("a\nb;c && d || e"), "'a' ; 'b' ; 'c' && 'd' || 'e'");
  EXPECT_EQ(render("cmd 2> 'my file' >>x <y"), "'cmd' 2>'my file' >>'x' <'y'");
  EXPECT_EQ(render("> out"), " >'out'");
  EXPECT_EQ(render("ls > ''"), "'ls' >''");
  EXPECT_EQ(render("FOO=1 make"), "'FOO=1' 'make'");
}

const std::string kHardened =
    "'git' '-c' 'core.fsmonitor=' '-c' 'core.hooksPath=/dev/null' '-c' 'core.pager=cat' "
    "'-c' 'diff.external=' '-c' 'core.sshCommand=false' '-c' 'credential.helper=' "
    "'-c' 'protocol.allow=never' '-c' 'core.editor=false' '-c' 'sequence.editor=false' "
    "'-c' 'commit.gpgsign=false' '-c' 'tag.gpgsign=false' '-c' 'gpg.program=false' "
    "'-c' 'core.attributesFile=/dev/null' '-c' 'safe.bareRepository=explicit' '--no-pager'";

TEST(RenderShell, HardensGit) {
  auto render = [](std::string_view line) { return renderShell(*parseShell(line)); };
  EXPECT_EQ(render("git status"), kHardened + " 'status'");
  EXPECT_EQ(render("git log -n 5 > out.txt && ls *.txt"),
            kHardened + " 'log' '--no-textconv' '--no-ext-diff' '-n' '5' >'out.txt' && 'ls' ./*.txt");
  EXPECT_EQ(render("git diff --stat"), kHardened + " 'diff' '--no-textconv' '--no-ext-diff' '--stat'");
  EXPECT_EQ(render("git show"), kHardened + " 'show' '--no-textconv' '--no-ext-diff'");
  EXPECT_EQ(render("git blame f"), kHardened + " 'blame' '--no-textconv' 'f'");
  EXPECT_EQ(render("git add *.c"), kHardened + " 'add' ./*.c");
  // The subcommand is always quoted, a glob in it included.
  EXPECT_EQ(render("git st*"), kHardened + " 'st*'");
  // Only "git" with a subcommand, spelt exactly.
  EXPECT_EQ(render("git"), "'git'");
  EXPECT_EQ(render("Git status"), "'Git' 'status'");
  EXPECT_EQ(render("/usr/bin/git status"), "'/usr/bin/git' 'status'");
  EXPECT_EQ(render("echo git status"), "'echo' 'git' 'status'");

  shCmd h = hardenGit(parseShell("git log *.c x")->front());
  ASSERT_EQ(h.words.size(), 1u + 29u + 1u + 2u + 2u);
  EXPECT_EQ(h.words[30], "log");
  for (std::size_t i = 0; i + 2 < h.words.size(); ++i) EXPECT_FALSE(h.globs[i]) << i;
  EXPECT_TRUE(h.globs[h.words.size() - 2]);
  EXPECT_FALSE(h.globs.back());
}

TEST(WordHelpers, IsAssign) {
  for (std::string_view w : {"A=1", "_x=", "a1=b", "A_B9=x=y", "a=", "Z="})
    EXPECT_TRUE(isAssign(w)) << w;
  for (std::string_view w : {"=x", "1a=b", "a-b=c", "a", "", "a.b=c", "\xc3\xa9=1", "a b=c", "-a=b"})
    EXPECT_FALSE(isAssign(w)) << w;
}

TEST(WordHelpers, PathishAndDotDot) {
  for (std::string_view w : {"a/b", "/", ".", ".hidden", "~x", "x/", "..", "./a"})
    EXPECT_TRUE(pathish(w)) << w;
  for (std::string_view w : {"", "abc", "a.b", "a~", "-x"}) EXPECT_FALSE(pathish(w)) << w;
  for (std::string_view w : {"..", "../a", "a/..", "a/../b", "/..", "a//../b"})
    EXPECT_TRUE(hasDotDot(w)) << w;
  for (std::string_view w : {"", ".", "...", "a..b", "..a/b", "a/b..", "./a", ".../x"})
    EXPECT_FALSE(hasDotDot(w)) << w;
}

}  // namespace
}  // namespace mossgate::termhost
