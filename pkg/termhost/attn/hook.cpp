#include "pkg/termhost/attn/hook.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/text.h"

namespace mossgate::termhost {

namespace {

// ---------------------------------------------------------------------------------
// The tool input as decoded for the detail: like the system's JSON reader (invalid UTF-8
// becomes U+FFFD, a repeated key keeps its last value), but numbers keep the text they
// were written with, and object members are sorted by key, the order in which field
// lines and nested objects are shown.

struct Member;

struct Val {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text;              // "true"/"false", the number as written, or the string
  std::vector<Val> items;        // array elements
  std::vector<Member> members;   // object members, sorted by key, keys unique

  Val() = default;
  Val(Val&&) noexcept;
  Val& operator=(Val&&) noexcept;
  Val(const Val&) = delete;
  Val& operator=(const Val&) = delete;
  ~Val();

  bool isString() const { return kind == Kind::string; }
};

struct Member {
  std::string key;
  Val value;
};

Val::Val(Val&&) noexcept = default;
Val& Val::operator=(Val&&) noexcept = default;

// Torn down without recursion, so that a deeply nested input cannot exhaust the stack.
Val::~Val() {
  if (items.empty() && members.empty()) return;
  std::vector<Val> work;
  auto take = [&work](Val& v) {
    for (Val& item : v.items) work.push_back(std::move(item));
    v.items.clear();
    for (Member& m : v.members) work.push_back(std::move(m.value));
    v.members.clear();
  };
  take(*this);
  while (!work.empty()) {
    Val v = std::move(work.back());
    work.pop_back();
    take(v);
  }
}

// The same nesting limit as the system's JSON reader.
constexpr std::size_t kMaxDepth = 10000;

// Sorts an object's members by key; of a repeated key the last value stays.
void finishObject(std::vector<Member>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> unique;
  unique.reserve(members.size());
  for (Member& m : members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  members = std::move(unique);
}

// Reads one JSON text (white space around it allowed, nothing else) without recursion.
// Strings are decoded by the system's reader, so escapes and invalid UTF-8 are handled
// exactly as everywhere else; numbers are checked against the JSON grammar and kept as
// written.
class RawReader {
 public:
  explicit RawReader(std::string_view s) : s_(s) {}

  std::optional<Val> run() {
    struct Frame {
      Val value;
      std::string key;  // objects: the member whose value is being read
    };
    std::vector<Frame> stack;
    for (;;) {
      skipSpace();
      if (atEnd()) return std::nullopt;
      Val done;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return std::nullopt;
        ++pos_;
        Frame f;
        f.value.kind = c == '{' ? Val::Kind::object : Val::Kind::array;
        stack.push_back(std::move(f));
        skipSpace();
        if (atEnd()) return std::nullopt;
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          done = std::move(stack.back().value);
          stack.pop_back();
        } else if (c == '{') {
          if (!readKey(stack.back().key)) return std::nullopt;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        done.kind = Val::Kind::string;
        if (!readString(done.text)) return std::nullopt;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        done.kind = Val::Kind::number;
        if (!readNumber(done.text)) return std::nullopt;
      } else if (c == 't' || c == 'f') {
        done.kind = Val::Kind::boolean;
        done.text = c == 't' ? "true" : "false";
        if (!readLiteral(done.text)) return std::nullopt;
      } else if (c == 'n') {
        if (!readLiteral("null")) return std::nullopt;
      } else {
        return std::nullopt;
      }

      // Hand the finished value to its container, closing containers as they end.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (!atEnd()) return std::nullopt;
          return done;
        }
        Frame& top = stack.back();
        const bool isObject = top.value.kind == Val::Kind::object;
        if (isObject) {
          top.value.members.push_back(Member{std::move(top.key), std::move(done)});
          top.key.clear();
        } else {
          top.value.items.push_back(std::move(done));
        }
        skipSpace();
        if (atEnd()) return std::nullopt;
        const char next = s_[pos_++];
        if (next == ',') {
          if (isObject) {
            skipSpace();
            if (!readKey(top.key)) return std::nullopt;
          }
          break;  // read the next value
        }
        if (next != (isObject ? '}' : ']')) return std::nullopt;
        if (isObject) finishObject(top.value.members);
        done = std::move(top.value);
        stack.pop_back();
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool readLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A member name and its colon; leaves pos_ before the value.
  bool readKey(std::string& key) {
    if (atEnd() || s_[pos_] != '"' || !readString(key)) return false;
    skipSpace();
    if (atEnd() || s_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // The string literal at pos_, decoded by the system's reader.
  bool readString(std::string& out) {
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= s_.size()) return false;
      if (s_[i] == '"') break;
      i += s_[i] == '\\' ? 2 : 1;
    }
    auto decoded = base::parseJSON(s_.substr(pos_, i + 1 - pos_));
    if (!decoded || !decoded->is_string()) return false;
    out = std::move(decoded->get_ref<std::string&>());
    pos_ = i + 1;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool readNumber(std::string& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++pos_;
      return true;
    };
    if (s_[pos_] == '-') ++pos_;
    if (!atEnd() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The members' index of key (exact match), or npos.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t findMember(const std::vector<Member>& members, std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members.end() || it->key != key) return npos;
  return static_cast<std::size_t>(it - members.begin());
}

// JSON text of a value without HTML escaping: numbers as written, object keys sorted.
// Written without recursion.
std::string jsonText(const Val& root) {
  std::string out;
  struct Frame {
    const Val* value;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto begin = [&](const Val& v) {
    switch (v.kind) {
      case Val::Kind::null: out += "null"; return;
      case Val::Kind::boolean:
      case Val::Kind::number: out += v.text; return;
      case Val::Kind::string: out += jsonQuote(v.text); return;
      case Val::Kind::array:
        if (v.items.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        break;
      case Val::Kind::object:
        if (v.members.empty()) {
          out += "{}";
          return;
        }
        out.push_back('{');
        break;
    }
    stack.push_back({&v, 0});
  };
  begin(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Val& c = *top.value;
    const bool isObject = c.kind == Val::Kind::object;
    const std::size_t size = isObject ? c.members.size() : c.items.size();
    if (top.next == size) {
      out.push_back(isObject ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    const std::size_t index = top.next++;
    if (isObject) {
      out += jsonQuote(c.members[index].key);
      out.push_back(':');
      begin(c.members[index].value);  // may grow the stack: top is not used afterwards
    } else {
      begin(c.items[index]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// The detail

struct ToolKindEntry {
  std::string_view tool;
  HookToolKind kind;
};
constexpr ToolKindEntry hookToolKinds[] = {
    {"Bash", HookToolKind::shell},          {"exec_command", HookToolKind::shell},
    {"shell", HookToolKind::shell},         {"local_shell", HookToolKind::shell},
    {"container.exec", HookToolKind::shell}, {"run_shell_command", HookToolKind::shell},
    {"Write", HookToolKind::write},         {"write_file", HookToolKind::write},
    {"Edit", HookToolKind::edit},           {"replace", HookToolKind::edit},
    {"MultiEdit", HookToolKind::multiedit}, {"NotebookEdit", HookToolKind::notebook},
    {"apply_patch", HookToolKind::patch},
};

// Fields that change how or where the call runs; shown before the block, in this order.
constexpr std::array<std::string_view, 10> hookLeadKeys = {
    "dangerouslyDisableSandbox", "with_escalated_permissions", "sandbox_permissions", "run_in_background",
    "timeout", "cwd", "workdir", "env", "replace_all", "edit_mode",
};

// Fields whose key names something executable: their lines start with "⚠ ".
constexpr std::array<std::string_view, 5> hookWarnKeys = {"command", "cmd", "script", "args", "argv"};

// ^[A-Za-z_][A-Za-z0-9_.]*$
bool hookBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool later = (c >= '0' && c <= '9') || c == '.';
    if (!letter && !(i > 0 && later)) return false;
  }
  return true;
}

// "• key: value"; the key bare when it may be, else as a JSON string.
std::string fieldLine(std::string_view key, const Val& value, std::string_view prefix = "• ") {
  std::string line(prefix);
  line += hookBareKey(key) ? std::string(key) : jsonQuote(key);
  line += ": ";
  line += jsonText(value);
  return line;
}

// The field line of key: "⚠ " for a warn key, else "• ".
std::string fieldLineMark(std::string_view key, const Val& value) {
  const bool warn = std::find(hookWarnKeys.begin(), hookWarnKeys.end(), key) != hookWarnKeys.end();
  return fieldLine(key, value, warn ? "⚠ " : "• ");
}

// One line per line of text (split at newlines only), each with prefix and a newline.
void appendLines(std::string& out, std::string_view prefix, std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    out += prefix;
    out += text.substr(0, nl);
    out.push_back('\n');
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The lines of one edit: "- " per line of the old text, "+ " per line of the new text.
void appendEdit(std::string& out, std::string_view oldText, std::string_view newText) {
  appendLines(out, "- ", oldText);
  appendLines(out, "+ ", newText);
}

// Builds the block of a tool kind, marking the keys it shows as consumed.
class BlockBuilder {
 public:
  BlockBuilder(std::string_view tool, HookToolKind kind, const std::vector<Member>& members,
               std::vector<bool>& consumed)
      : tool_(tool), kind_(kind), members_(members), consumed_(consumed) {}

  std::string build() {
    switch (kind_) {
      case HookToolKind::none: break;
      case HookToolKind::shell: shell(); break;
      case HookToolKind::patch: patch(); break;
      case HookToolKind::write:
        if (usablePath("file_path")) write();
        break;
      case HookToolKind::edit:
        if (usablePath("file_path")) edit();
        break;
      case HookToolKind::multiedit:
        if (usablePath("file_path")) multiEdit();
        break;
      case HookToolKind::notebook:
        if (usablePath("notebook_path")) notebook();
        break;
    }
    return std::move(block_);
  }

 private:
  const Val* get(std::string_view key) const {
    const std::size_t i = findMember(members_, key);
    return i == npos ? nullptr : &members_[i].value;
  }
  void consume(std::string_view key) {
    const std::size_t i = findMember(members_, key);
    if (i != npos) consumed_[i] = true;
  }

  // A path fit for a head line: a non-empty single-line string that canonical text
  // shows unchanged.
  bool usablePath(std::string_view key) {
    const Val* v = get(key);
    if (!v || !v->isString() || v->text.empty()) return false;
    if (v->text.find_first_of("\r\n") != std::string::npos) return false;
    if (cleanText(v->text, false) != v->text) return false;
    pathKey_ = key;
    path_ = v->text;
    return true;
  }

  void shell() {
    const std::array<std::string_view, 2> keys =
        tool_ == "exec_command" ? std::array<std::string_view, 2>{"cmd", "command"}
                                : std::array<std::string_view, 2>{"command", "cmd"};
    for (std::string_view key : keys) {
      const Val* v = get(key);
      if (!v) continue;
      if (v->isString() && !v->text.empty()) {
        appendLines(block_, "│ ", v->text);
      } else if (v->kind == Val::Kind::array && !v->items.empty() &&
                 std::all_of(v->items.begin(), v->items.end(), [](const Val& e) { return e.isString(); })) {
        block_ += "│ " + jsonText(*v) + "\n";
      } else {
        continue;
      }
      consume(key);
      return;
    }
  }

  void patch() {
    for (std::string_view key : {"input", "patch"}) {
      const Val* v = get(key);
      if (!v || !v->isString() || v->text.empty()) continue;
      appendLines(block_, "│ ", v->text);
      consume(key);
      return;
    }
  }

  void write() {
    const Val* content = get("content");
    if (!content || !content->isString()) return;
    block_ = "▸ write " + path_ + "\n";
    appendLines(block_, "│ ", content->text);
    consume(pathKey_);
    consume("content");
  }

  void edit() {
    const Val* newText = get("new_string");
    const Val* oldText = get("old_string");
    if (!newText || !newText->isString() || (oldText && !oldText->isString())) return;
    block_ = "▸ edit " + path_ + "\n";
    appendEdit(block_, oldText ? std::string_view(oldText->text) : std::string_view(), newText->text);
    consume(pathKey_);
    consume("new_string");
    consume("old_string");
  }

  void multiEdit() {
    const Val* edits = get("edits");
    if (!edits || edits->kind != Val::Kind::array) return;
    std::string block = "▸ edit " + path_ + "\n";
    for (const Val& e : edits->items) {
      if (e.kind != Val::Kind::object) return;
      const std::size_t o = findMember(e.members, "old_string");
      const std::size_t n = findMember(e.members, "new_string");
      if (o == npos || n == npos || !e.members[o].value.isString() || !e.members[n].value.isString()) return;
      appendEdit(block, e.members[o].value.text, e.members[n].value.text);
      if (e.members.size() > 2) {
        // The edit's other keys as one JSON object, keys sorted.
        block += "↳ {";
        bool first = true;
        for (std::size_t i = 0; i < e.members.size(); ++i) {
          if (i == o || i == n) continue;
          if (!first) block.push_back(',');
          first = false;
          block += jsonQuote(e.members[i].key);
          block.push_back(':');
          block += jsonText(e.members[i].value);
        }
        block += "}\n";
      }
    }
    block_ = std::move(block);
    consume(pathKey_);
    consume("edits");
  }

  void notebook() {
    const Val* source = get("new_source");
    if (!source || !source->isString()) return;
    block_ = "▸ notebook " + path_ + "\n";
    appendLines(block_, "│ ", source->text);
    consume(pathKey_);
    consume("new_source");
  }

  std::string_view tool_;
  HookToolKind kind_;
  const std::vector<Member>& members_;
  std::vector<bool>& consumed_;
  std::string_view pathKey_;
  std::string path_;
  std::string block_;
};

}  // namespace

HookToolKind hookToolKind(std::string_view tool) {
  for (const ToolKindEntry& e : hookToolKinds) {
    if (e.tool == tool) return e.kind;
  }
  return HookToolKind::none;
}

std::string hookDetail(std::string_view tool, std::string_view input) {
  if (input.empty()) return {};
  std::optional<Val> parsed = RawReader(input).run();
  if (!parsed || parsed->kind != Val::Kind::object) return std::string(input);
  const std::vector<Member>& members = parsed->members;

  std::vector<bool> consumed(members.size(), false);
  const std::string block = BlockBuilder(tool, hookToolKind(tool), members, consumed).build();

  std::string out;
  std::vector<bool> shown = consumed;
  for (std::string_view key : hookLeadKeys) {
    const std::size_t i = findMember(members, key);
    if (i == npos || shown[i]) continue;
    shown[i] = true;
    out += fieldLineMark(members[i].key, members[i].value);
    out.push_back('\n');
  }
  out += block;
  for (std::size_t i = 0; i < members.size(); ++i) {  // members are in byte order of the key
    if (shown[i]) continue;
    out += fieldLineMark(members[i].key, members[i].value);
    out.push_back('\n');
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace mossgate::termhost
