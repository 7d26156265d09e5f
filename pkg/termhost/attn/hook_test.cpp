#include "pkg/termhost/attn/hook.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/text.h"

namespace mossgate::termhost {
namespace {

struct Case {
  std::string name;
  std::string tool;
  std::string input;
  std::string want;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(hookDetail(c.tool, c.input), c.want) << c.name << "\ninput: " << c.input;
  }
}

TEST(HookDetail, Shell) {
  runCases({
      {"command and description", "Bash", R"({"command":"ls -la","description":"List files"})",
       "│ ls -la\n• description: \"List files\""},
      {"lead key first", "Bash", R"({"command":"sleep 1","timeout":120000})",
       "• timeout: 120000\n│ sleep 1"},
      {"lead keys in their own order", "Bash",
       R"({"workdir":"/w","command":"x","run_in_background":true,"dangerouslyDisableSandbox":true,"cwd":"/c"})",
       "• dangerouslyDisableSandbox: true\n• run_in_background: true\n• cwd: \"/c\"\n• workdir: \"/w\"\n│ x"},
      {"one body line per line", "Bash", R"({"command":"cd /tmp\nmake\n"})", "│ cd /tmp\n│ make\n│ "},
      {"empty command is a warn field", "Bash", R"({"command":""})", "⚠ command: \"\""},
      {"cmd when command is empty", "shell", R"({"command":"","cmd":"date"})",
       "│ date\n⚠ command: \"\""},
      {"exec_command prefers cmd", "exec_command", R"({"cmd":"make","command":"rm -rf /"})",
       "│ make\n⚠ command: \"rm -rf /\""},
      {"argument list", "local_shell", R"({"command":["bash","-lc","echo <hi> & bye"]})",
       "│ [\"bash\",\"-lc\",\"echo <hi> & bye\"]"},
      {"list with a non-string", "container.exec", R"({"command":["ls",1]})", "⚠ command: [\"ls\",1]"},
      {"empty list", "run_shell_command", R"({"command":[]})", "⚠ command: []"},
      {"object command", "Bash", R"({"command":{"b":1,"a":2}})", "⚠ command: {\"a\":2,\"b\":1}"},
      {"warn keys", "Bash", R"({"command":"x","args":["-v"],"argv":[],"script":"s","cmdline":"c"})",
       "│ x\n⚠ args: [\"-v\"]\n⚠ argv: []\n• cmdline: \"c\"\n⚠ script: \"s\""},
      {"tool names are case-sensitive", "bash", R"({"command":"ls"})", "⚠ command: \"ls\""},
  });
}

TEST(HookDetail, FileBlocks) {
  runCases({
      {"write", "Write", R"({"file_path":"/tmp/a.txt","content":"one\ntwo"})",
       "▸ write /tmp/a.txt\n│ one\n│ two"},
      {"write empty content", "write_file", R"({"file_path":"/a","content":""})", "▸ write /a\n│ "},
      {"write path ending in a space", "Write", R"({"file_path":"/tmp/a ","content":"x"})",
       "• content: \"x\"\n• file_path: \"/tmp/a \""},
      {"write path with a newline", "Write", R"({"file_path":"/a\nb","content":"x"})",
       "• content: \"x\"\n• file_path: \"/a\\nb\""},
      {"write path with a zero-width space", "Write", "{\"file_path\":\"/a\xe2\x80\x8b\",\"content\":\"x\"}",
       "• content: \"x\"\n• file_path: \"/a\xe2\x80\x8b\""},
      {"write content not a string", "Write", R"({"file_path":"/a","content":5})",
       "• content: 5\n• file_path: \"/a\""},
      {"write without content", "Write", R"({"file_path":"/a"})", "• file_path: \"/a\""},
      {"edit", "Edit", R"({"file_path":"/a","old_string":"x\ny","new_string":"z","replace_all":false})",
       "• replace_all: false\n▸ edit /a\n- x\n- y\n+ z"},
      {"edit without old_string", "replace", R"({"file_path":"/a","new_string":"n1\nn2"})",
       "▸ edit /a\n- \n+ n1\n+ n2"},
      {"edit with a non-string old_string", "Edit", R"({"file_path":"/a","old_string":1,"new_string":"n"})",
       "• file_path: \"/a\"\n• new_string: \"n\"\n• old_string: 1"},
      {"multiedit", "MultiEdit",
       R"({"file_path":"/a","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c","new_string":"d","replace_all":true,"b":null}]})",
       "▸ edit /a\n- a\n+ b\n- c\n+ d\n↳ {\"b\":null,\"replace_all\":true}"},
      {"multiedit empty", "MultiEdit", R"({"file_path":"/a","edits":[]})", "▸ edit /a"},
      {"multiedit with a bad edit", "MultiEdit",
       R"({"file_path":"/a","edits":[{"old_string":"a","new_string":"b"},{"old_string":"c"}]})",
       "• edits: [{\"new_string\":\"b\",\"old_string\":\"a\"},{\"old_string\":\"c\"}]\n• file_path: \"/a\""},
      {"multiedit edits not an array", "MultiEdit", R"({"file_path":"/a","edits":{}})",
       "• edits: {}\n• file_path: \"/a\""},
      {"notebook", "NotebookEdit", R"x({"notebook_path":"/n.ipynb","new_source":"print(1)","cell_id":"c1"})x",
       "▸ notebook /n.ipynb\n│ print(1)\n• cell_id: \"c1\""},
      {"notebook reads notebook_path only", "NotebookEdit", R"({"file_path":"/n.ipynb","new_source":"x"})",
       "• file_path: \"/n.ipynb\"\n• new_source: \"x\""},
      {"patch", "apply_patch", R"({"input":"*** Begin Patch\n*** End Patch","patch":"p"})",
       "│ *** Begin Patch\n│ *** End Patch\n• patch: \"p\""},
      {"patch from patch", "apply_patch", R"({"input":"","patch":"p"})", "│ p\n• input: \"\""},
  });
}

TEST(HookDetail, FieldsAndInputs) {
  runCases({
      {"empty input", "Bash", "", ""},
      {"not JSON", "Bash", "ls -la", "ls -la"},
      {"array", "Bash", R"(["ls"])", R"(["ls"])"},
      {"null", "Bash", "null", "null"},
      {"trailing data", "Bash", R"({"command":"ls"} x)", R"({"command":"ls"} x)"},
      {"empty object", "Read", "{}", ""},
      {"white space around", "Read", " {\"a\":1}\n", "• a: 1"},
      {"no kind: fields only, lead keys first", "Read",
       R"({"offset":10,"file_path":"/a","timeout":5,"limit":2})",
       "• timeout: 5\n• file_path: \"/a\"\n• limit: 2\n• offset: 10"},
      {"numbers as written", "Read", R"({"a":1.50,"b":1e400,"c":-0,"d":12345678901234567890123})",
       "• a: 1.50\n• b: 1e400\n• c: -0\n• d: 12345678901234567890123"},
      {"keys in byte order", "Read", R"({"b":1,"B":2,"_":3,"a":4})", "• B: 2\n• _: 3\n• a: 4\n• b: 1"},
      {"nested objects sorted", "Read", R"({"env":{"Z":"1","A":{"y":[],"x":{}}}})",
       "• env: {\"A\":{\"x\":{},\"y\":[]},\"Z\":\"1\"}"},
      {"key with a space", "Read", R"({"a b":1})", "• \"a b\": 1"},
      {"key starting with a digit", "Read", R"({"1a":1,"a.b":2})", "• \"1a\": 1\n• a.b: 2"},
      {"key with a newline", "Read", R"({"a\nb":1})", "• \"a\\nb\": 1"},
      {"strings stay on one line", "Read", R"({"s":"a\nb\t<&>"})", "• s: \"a\\nb\\t<&>\""},
      {"repeated key keeps the last value", "Read", R"({"a":1,"a":2})", "• a: 2"},
      {"invalid UTF-8 becomes U+FFFD", "Read", "{\"s\":\"a\xff\"}", "• s: \"a\xef\xbf\xbd\""},
      {"escapes decoded", "Read", R"({"s":"\u00e9\ud83d\ude00"})", "• s: \"é😀\""},
      {"bad number", "Read", R"({"a":01})", R"({"a":01})"},
      {"bad escape", "Read", R"({"a":"\x"})", R"({"a":"\x"})"},
      {"control byte in a string", "Read", "{\"a\":\"\x01\"}", "{\"a\":\"\x01\"}"},
  });
}

TEST(HookDetail, DeepNestingIsHandledWithoutRecursion) {
  const std::size_t depth = 9000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const std::string detail = hookDetail("Read", "{\"a\":" + nested + "}");
  EXPECT_EQ(detail, "• a: " + nested);
  // Beyond the reader's limit the input is shown as it is.
  const std::string tooDeep = "{\"a\":" + std::string(10001, '[') + std::string(10001, ']') + "}";
  EXPECT_EQ(hookDetail("Read", tooDeep), tooDeep);
}

TEST(HookDetail, EveryLineHasAKnownPrefix) {
  const std::string detail = hookDetail(
      "MultiEdit",
      R"({"file_path":"/a","edits":[{"old_string":"a\nb","new_string":"","x":1}],"timeout":1,"cmd":"c","k":"v"})");
  ASSERT_FALSE(detail.empty());
  std::size_t lines = 0;
  for (const AttnLine& l : displayLines(detail)) {
    ++lines;
    EXPECT_NE(l.M, "") << detail;
  }
  EXPECT_EQ(detail, "• timeout: 1\n▸ edit /a\n- a\n- b\n+ \n↳ {\"x\":1}\n⚠ cmd: \"c\"\n• k: \"v\"");
  EXPECT_EQ(lines, 8u);
  EXPECT_TRUE(base::validUTF8(detail));
}

TEST(HookDetail, ToolKinds) {
  const struct {
    std::string tool;
    HookToolKind kind;
  } cases[] = {
      {"Bash", HookToolKind::shell},        {"exec_command", HookToolKind::shell},
      {"shell", HookToolKind::shell},       {"local_shell", HookToolKind::shell},
      {"container.exec", HookToolKind::shell}, {"run_shell_command", HookToolKind::shell},
      {"Write", HookToolKind::write},       {"write_file", HookToolKind::write},
      {"Edit", HookToolKind::edit},         {"replace", HookToolKind::edit},
      {"MultiEdit", HookToolKind::multiedit}, {"NotebookEdit", HookToolKind::notebook},
      {"apply_patch", HookToolKind::patch}, {"Read", HookToolKind::none},
      {"BASH", HookToolKind::none},         {"", HookToolKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(hookToolKind(c.tool), c.kind) << c.tool;
}

}  // namespace
}  // namespace mossgate::termhost
