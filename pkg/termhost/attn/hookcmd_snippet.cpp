// The hook configuration texts that "attn hooks" prints for owners who set an agent up by
// hand.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/attn/hookcmd.h"

namespace mossgate::termhost {

namespace {

struct snippetEntry {
  std::string_view event;
  std::string_view matcher;  // empty: no "matcher"
  int timeout;
};

// The comment line, then one JSON object whose "hooks" hold one entry per line.
std::string jsonSnippet(std::string_view comment, const std::vector<snippetEntry>& entries,
                        std::string_view name, const std::string& command) {
  std::string s(comment);
  s += "\n{\n  \"hooks\": {\n";
  for (std::size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    s += "    " + strconvQuote(e.event) + ": [{";
    if (!e.matcher.empty()) s += "\"matcher\": " + strconvQuote(e.matcher) + ", ";
    s += "\"hooks\": [{";
    if (!name.empty()) s += "\"name\": " + strconvQuote(name) + ", ";
    s += "\"type\": \"command\", \"command\": " + strconvQuote(command) +
         ", \"timeout\": " + std::to_string(e.timeout) + "}]}]";
    if (i + 1 < entries.size()) s += ',';
    s += '\n';
  }
  s += "  }\n}\n";
  return s;
}

}  // namespace

std::pair<std::string, bool> AttnHookSnippet(std::string_view agent, std::string_view program,
                                             std::string_view dir) {
  std::string command(program);
  command += " hook --agent ";
  command += agent;
  if (!dir.empty()) {
    command += " --dir ";
    command += dir;
  }
  if (agent == "claude") {
    return {jsonSnippet("# ~/.claude/settings.json (\"hooks\" is merged with what you already "
                        "have)",
                        {{"PermissionRequest", "*", 120},
                         {"Notification", "", 10},
                         {"Stop", "", 10},
                         {"UserPromptSubmit", "", 10},
                         {"PostToolUse", "*", 10},
                         {"StopFailure", "", 10}},
                        "", command),
            true};
  }
  if (agent == "codex") {
    return {jsonSnippet("# ~/.codex/hooks.json, or $CODEX_HOME/hooks.json (trust it once with "
                        "/hooks in Codex)",
                        {{"PermissionRequest", "", 120},
                         {"Stop", "", 10},
                         {"UserPromptSubmit", "", 10},
                         {"PostToolUse", "", 10}},
                        "", command),
            true};
  }
  if (agent == "gemini") {
    return {jsonSnippet("# ~/.gemini/settings.json (\"hooks\" is merged with what you already "
                        "have; check the timeout unit of your Gemini CLI version)",
                        {{"Notification", "", 10000},
                         {"AfterAgent", "", 10000},
                         {"BeforeAgent", "", 10000},
                         {"AfterTool", "", 10000}},
                        "mossgate", command),
            true};
  }
  if (agent == "aider") {
    return {"# ~/.aider.conf.yml\nnotifications: true\nnotifications-command: " +
                strconvQuote(command + " --no-stdin") + "\n",
            true};
  }
  return {"", false};
}

}  // namespace mossgate::termhost
