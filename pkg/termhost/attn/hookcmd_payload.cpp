// The agent's hook payload: where it comes from, its full decoding and the salvage of a
// payload cut short. Both readings walk the payload with one strict JSON token scanner,
// so that raw member texts (the tool input) reach the detail builder exactly as written.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/attn/hookcmd.h"

namespace mossgate::termhost {

namespace {

using Clock = std::chrono::steady_clock;

// Deepest nesting a payload may have, as the JSON reader allows.
constexpr std::size_t kMaxDepth = 10000;
// Input past the kept payload is dropped up to this many bytes.
constexpr std::size_t kDrainMax = 16u << 20;

// A strict scanner of JSON tokens over a text; it checks syntax only (no UTF-8 check:
// invalid bytes inside strings become U+FFFD when decoded).
class jsonScanner {
 public:
  explicit jsonScanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  // Consumes c after white space.
  bool take(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  // One string token; its raw text (quotes included) in raw.
  bool string(std::string_view& raw) {
    ws();
    const std::size_t start = i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    i_++;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        raw = s_.substr(start, i_ - start);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; k++) {
            if (++i_ >= s_.size() || !isHex(s_[i_])) return false;
          }
        } else if (!base::jsonShortEscape(e)) {
          return false;
        }
      }
      i_++;
    }
    return false;
  }
  // One complete JSON value; its raw text in raw.
  bool value(std::string_view& raw) {
    ws();
    const std::size_t start = i_;
    std::string stack;  // open containers, '{' or '['
    for (;;) {
      ws();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return false;
        i_++;
        const char close = c == '{' ? '}' : ']';
        if (!take(close)) {
          stack.push_back(c);
          if (c == '{' && !keyColon()) return false;
          continue;
        }
      } else if (c == '"') {
        std::string_view ignored;
        if (!string(ignored)) return false;
      } else if (c == '-' || base::isDigit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // A value ended: close containers, or go on after a comma.
      for (;;) {
        if (stack.empty()) {
          raw = s_.substr(start, i_ - start);
          return true;
        }
        const char top = stack.back();
        if (take(',')) {
          if (top == '{' && !keyColon()) return false;
          break;
        }
        if (take(top == '{' ? '}' : ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }
  // A member key and its colon.
  bool keyColon() {
    std::string_view k;
    return string(k) && take(':');
  }

 private:
  static bool isHex(char c) {
    return base::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      i_++;
  }
  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && base::isDigit(s_[i_])) i_++;
    return i_ > from;
  }
  bool number() {
    if (s_[i_] == '-') i_++;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      i_++;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Walks the members of the object that text opens, calling fn(key, raw value) for each
// complete member; fn returns false to stop. True when the whole object was read, fn
// never stopped, and only white space follows.
template <class Fn>
bool forEachMember(std::string_view text, Fn&& fn) {
  jsonScanner sc(text);
  if (!sc.take('{')) return false;
  if (!sc.take('}')) {
    for (;;) {
      std::string_view rawKey, raw;
      if (!sc.string(rawKey) || !sc.take(':') || !sc.value(raw)) return false;
      auto key = base::jsonString(rawKey);
      if (!key || !fn(*key, raw)) return false;
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return false;
    }
  }
  return sc.atEnd();
}

struct payloadField {
  std::string_view key;
  std::string hookPayload::*member;
  bool raw;  // any JSON, kept as written; otherwise a string
};

constexpr payloadField kFields[] = {
    {"hook_event_name", &hookPayload::HookEventName, false},
    {"notification_type", &hookPayload::NotificationType, false},
    {"tool_name", &hookPayload::ToolName, false},
    {"tool_input", &hookPayload::ToolInput, true},
    {"message", &hookPayload::Message, false},
    {"type", &hookPayload::Type, false},
    {"last-assistant-message", &hookPayload::LastAssistantDash, false},
    {"last_assistant_message", &hookPayload::LastAssistantMessage, false},
    {"error", &hookPayload::Error, false},
    {"session_id", &hookPayload::SessionID, false},
    {"thread-id", &hookPayload::ThreadID, false},
    {"cwd", &hookPayload::Cwd, false},
    {"tool_response", &hookPayload::ToolResponse, true},
    {"details", &hookPayload::Details, true},
};

const payloadField* fieldFor(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  for (const auto& f : kFields)
    if (base::equalFold(f.key, key)) return &f;
  return nullptr;
}

}  // namespace

std::string readHookPayload(const std::vector<std::string>& args, int stdinFd,
                            std::chrono::nanoseconds wait) {
  if (!args.empty() && base::trimSpace(args.back()).starts_with('{')) return args.back();
  if (stdinFd < 0) return "";
  const auto deadline = Clock::now() + wait;
  std::string data;
  std::size_t dropped = 0;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{stdinFd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(stdinFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return data;  // the end of the payload (or a failed stream: what came)
    const auto got = static_cast<std::size_t>(n);
    const std::size_t keep = std::min(got, kHookPayloadMax - data.size());
    data.append(buf, keep);
    dropped += got - keep;
    if (dropped >= kDrainMax) break;
  }
  // The stream did not end in time: a full payload is used as it is, a partial one is
  // not ready and gives nothing.
  return data.size() == kHookPayloadMax ? data : std::string();
}

std::optional<hookPayload> decodeHookPayload(std::string_view text) {
  jsonScanner whole(text);
  std::string_view all;
  if (!whole.value(all) || !whole.atEnd()) return std::nullopt;  // not valid JSON
  hookPayload p;
  if (!all.starts_with('{')) return p;  // valid, but no object: no fields
  forEachMember(text, [&](const std::string& key, std::string_view raw) {
    const payloadField* f = fieldFor(key);
    if (!f) return true;
    if (f->raw) {
      p.*(f->member) = std::string(raw);
      return true;
    }
    // null, or a member of another type, leaves the field as it was.
    if (auto s = base::jsonString(raw)) p.*(f->member) = std::move(*s);
    return true;
  });
  return p;
}

hookPayload hookPayloadPrefix(std::string_view text) {
  hookPayload p;
  forEachMember(text, [&](const std::string& key, std::string_view raw) {
    std::string hookPayload::*member = nullptr;
    if (key == "cwd") member = &hookPayload::Cwd;
    else if (key == "tool_name") member = &hookPayload::ToolName;
    else if (key == "session_id") member = &hookPayload::SessionID;
    else if (key == "hook_event_name") member = &hookPayload::HookEventName;
    if (member) {
      if (auto s = base::jsonString(raw)) p.*member = std::move(*s);
    }
    return true;
  });
  return p;
}

}  // namespace mossgate::termhost
