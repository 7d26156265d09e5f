#include "pkg/termhost/attn/state.h"

#include <algorithm>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/text.h"

namespace mossgate::termhost {

void AttnConfig::norm() {
  auto dflt = [](AttnDuration& d, AttnDuration v) {
    if (d.count() == 0) d = v;
  };
  dflt(Quiet, kAttnQuiet);
  dflt(IdleAfter, kAttnIdleAfter);
  dflt(VisFor, kAttnVisFor);
  dflt(Tick, kAttnTick);
  dflt(HookWait, kAttnHookWait);
  dflt(ExtHookWait, kAttnHookWait);
  dflt(MinNewAttn, kAttnMinNewAttn);
  dflt(HookQuiet, kAttnHookQuiet);
}

base::SysTime AttnConfig::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// ---- Decision channel --------------------------------------------------------------

bool AttnDecisionChan::offer(std::string_view decision) {
  {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::string(decision);
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> AttnDecisionChan::tryTake() {
  std::lock_guard lk(mu_);
  std::optional<std::string> v = std::move(value_);
  value_.reset();
  return v;
}

bool AttnDecisionChan::pending() {
  std::lock_guard lk(mu_);
  return value_.has_value();
}

void AttnDecisionChan::giveUp() {
  {
    std::lock_guard lk(mu_);
    giveUp_ = true;
  }
  cv_.notify_all();
}

void AttnDecisionChan::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

AttnDecisionChan::Woke AttnDecisionChan::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return value_ || giveUp_ || ended_; });
  if (value_) return Woke::Decision;
  if (giveUp_) {
    giveUp_ = false;
    return Woke::GiveUp;
  }
  if (ended_) return Woke::End;
  return Woke::Timeout;
}

bool AttnDecisionChan::waitEnd(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return ended_; });
}

AttnDecision newAttnDecision() { return std::make_shared<AttnDecisionChan>(); }

// ---- One session's state -----------------------------------------------------------

bool attnSess::hasItem() const {
  return !attn.empty() && (state == kAttnWaiting || state == kAttnDone || state == kAttnError);
}

void attnSess::releaseAll() {
  for (attnReq& r : queue) {
    if (r.decide) r.decide->offer("");
  }
  queue.clear();
  if (decide) decide->offer("");
  decide.reset();
}

void attnSess::begin(base::SysTime now, std::string_view st, std::string_view k,
                     std::string_view source) {
  releaseAll();
  clearAttn();
  state = std::string(st);
  outAfterWait = 0;
  attn = newAttnID();
  kind = std::string(k);
  src = std::string(source);
  since = now;
}

void attnSess::clearAttn() {
  attn.clear();
  kind.clear();
  src.clear();
  tool.clear();
  detail.clear();
  msg.clear();
  msgHidden = detailLen = detailLines = detailHidden = detailHiddenLines = 0;
  toolCut = false;
  if (queue.empty()) overflow = 0;
}

bool attnSess::promote(base::SysTime now) {
  if (queue.empty()) return false;
  attnReq r = std::move(queue.front());
  queue.pop_front();
  state = std::string(kAttnWaiting);
  kind = "permission";
  src = "hook";
  agent = std::move(r.agent);
  showRequest(r);
  decide = std::move(r.decide);
  since = now;
  return true;
}

void attnSess::showRequest(attnReq& r) {
  attn = std::move(r.attn);
  tool = std::move(r.tool);
  detail = std::move(r.detail);
  msg = std::move(r.msg);
  detailLen = r.detailLen;
  detailLines = r.detailLines;
  detailHidden = r.detailHidden;
  detailHiddenLines = r.hidLns;
  msgHidden = r.msgHidden;
  toolCut = r.toolCut;
}

bool attnSess::hookGone(std::string_view id, base::SysTime now) {
  if (id.empty()) return false;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->attn == id) {
      queue.erase(it);
      return true;
    }
  }
  if (attn != id || !decide) return false;
  decide->offer("");
  decide.reset();
  clearAttn();
  state = std::string(kAttnWorking);
  outAfterWait = 0;
  promote(now);
  return true;
}

void attnSess::addTail(std::string_view bytes) {
  if (bytes.size() >= kAttnTailMax) {
    tail.assign(bytes.substr(bytes.size() - kAttnTailMax));
    return;
  }
  if (tail.size() + bytes.size() > kAttnTailMax) tail.erase(0, tail.size() + bytes.size() - kAttnTailMax);
  tail.append(bytes);
}

// ---- Texts of a request ------------------------------------------------------------

std::pair<std::string, std::int64_t> msgCut(std::string_view msg, std::int64_t declared) {
  const std::int64_t own = static_cast<std::int64_t>(msg.size());
  const std::int64_t total = std::max(declared, own);
  std::string clean = cleanText(msg, true);
  if (clean.size() <= kAttnMsgMax && declared <= own) return {std::move(clean), 0};
  std::string_view prefix = cutAtChar(msg, kAttnMsgMax);
  std::string cleanPrefix = cleanText(prefix, true);
  while (!prefix.empty() && cleanPrefix.size() + kAttnCutMark.size() > kAttnMsgMax) {
    prefix = cutAtChar(prefix, prefix.size() - 1);  // drop the last character
    cleanPrefix = cleanText(prefix, true);
  }
  cleanPrefix.append(kAttnCutMark);
  return {std::move(cleanPrefix), total - static_cast<std::int64_t>(prefix.size())};
}

attnReq newAttnReqFromHook(std::string_view agent, const HookEvent& ev) {
  attnReq r;
  r.attn = newAttnID();
  r.agent = std::string(agent);

  const std::string toolLine = cleanText(ev.Tool, false);
  r.tool = std::string(cutCanon(toolLine, kAttnToolMax));
  r.toolCut = r.tool.size() < toolLine.size();

  DisplayCut cut = displayCut(ev.Detail, kAttnDetailMax);
  const auto detailSize = static_cast<std::int64_t>(ev.Detail.size());
  r.detailLen = std::max(ev.DetailLen, detailSize);
  std::int64_t ownLines = 0;
  if (!ev.Detail.empty())
    ownLines = static_cast<std::int64_t>(std::count(ev.Detail.begin(), ev.Detail.end(), '\n')) + 1;
  r.detailLines = std::max(ev.DetailLines, ownLines);
  r.detailHidden = r.detailLen - static_cast<std::int64_t>(cut.bytes);
  if (r.detailHidden > 0) {
    if (!cut.text.empty() && !cut.text.ends_with(kAttnCutMark)) {
      cut = displayCut(ev.Detail, kAttnDetailMax - kAttnCutMark.size());
      if (!cut.text.ends_with(kAttnCutMark)) cut.text.append(kAttnCutMark);
      r.detailHidden = r.detailLen - static_cast<std::int64_t>(cut.bytes);
    }
    r.hidLns = std::max<std::int64_t>(0, r.detailLines - static_cast<std::int64_t>(cut.lines));
  }
  r.detail = std::move(cut.text);
  std::tie(r.msg, r.msgHidden) = msgCut(ev.Msg, ev.MsgLen);
  return r;
}

}  // namespace mossgate::termhost
