// Owner waits: the one machinery behind confirmations and questions. A wait publishes
// its Pending as the task's open wait, so that it shows in the snapshot, and blocks the
// loop's thread until the owner answers, the wait's own time runs out or the task stops.
//
// An answer goes into the wait's capacity-1 queue under the task's lock, and the wait
// takes it and closes itself under that same lock; so a second answer, or one that comes
// after the wait has closed, always finds "gone".
#include <algorithm>

#include "pkg/aicu/rules.h"
#include "pkg/aicu/task.h"

namespace mossgate::aicu {

using base::Json;

namespace {

constexpr auto kConfirmWait = std::chrono::seconds(300);
constexpr auto kAskWait = std::chrono::seconds(600);
constexpr std::size_t kLogTextLimit = 80;
constexpr std::size_t kNoteLimit = 300;
constexpr std::size_t kQuestionLimit = 1000;

bool confirmCategory(std::string_view c) {
  return std::find(std::begin(kConfirmCategories), std::end(kConfirmCategories), c) != std::end(kConfirmCategories);
}

execOut textResult(std::string text) {
  execOut out;
  out.content = textContent(text);
  return out;
}

// ": " and the note cut to its limit, or nothing for an empty note.
std::string noteSuffix(const std::string& note) { return note.empty() ? "" : ": " + cut(note, kNoteLimit); }

}  // namespace

Json Pending::toJson() const {
  Json o = Json::object();
  o["kind"] = Kind;
  base::putNonEmpty(o, "cid", CID);
  base::putNonEmpty(o, "qid", QID);
  base::putNonEmpty(o, "category", Category);
  base::putNonEmpty(o, "summary", Summary);
  base::putNonEmpty(o, "question", Question);
  base::putNonEmpty(o, "text", Text);
  base::putNonZero(o, "until", Until);
  if (Element) o["element"] = Element->toJson();
  base::putNonEmpty(o, "crop", Crop);
  base::putNonEmpty(o, "ai_says", AISays);
  base::putTrue(o, "crop_dropped", CropDropped);
  return o;
}

std::pair<bool, std::string> Task::waitOwner(const base::ContextPtr& ctx, aicu::Pending p, Duration limit) {
  std::string id = cfg_.NewID();
  if (p.Kind == "ask") {
    p.QID = std::move(id);
  } else {
    p.CID = std::move(id);
  }
  p.Until = unixMilli(cfg_.Now() + limit);
  auto ch = std::make_shared<base::Channel<answer>>(1);
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(p);
    ansCh_ = ch;
    setStateLocked();
  }
  changed();

  const Timer timer = cfg_.After(limit);
  std::pair<bool, std::string> out{false, ""};
  for (;;) {
    const woke why = waitAny(ctx, timer);
    std::unique_lock lk(mu_);
    if (why == woke::token) {
      auto a = ch->tryRecv();
      if (!stop_.empty()) {
        // A stop ends the wait with a denial; its own answer brings the note "stopped".
        if (a && !a->approve) out.second = cut(a->text, kSummaryLimit);
      } else if (a) {
        out = {a->approve, cut(a->text, kSummaryLimit)};
      } else if (checkStopLocked().empty()) {
        continue;  // a pause or a resume: the wait goes on with the same timer
      }
    }
    if (ansCh_ == ch) {
      pending_.reset();
      ansCh_.reset();
    }
    setStateLocked();
    break;
  }
  changed();
  return out;
}

CtlResult Task::Confirm(std::string_view id, bool approve, std::string_view note) {
  {
    std::lock_guard lk(mu_);
    if (id.empty() || !pending_ || pending_->Kind != "confirm" || pending_->CID != id || !ansCh_ ||
        !ansCh_->trySend(answer{approve, std::string(note)}))
      return std::unexpected(std::string(kGone));
  }
  poke();
  return {};
}

CtlResult Task::Say(std::string_view id, std::string_view text) {
  if (text.empty() || cut(text, kSummaryLimit).size() < text.size()) return std::unexpected(std::string(kBadRequest));
  {
    std::lock_guard lk(mu_);
    if (ended_) return std::unexpected(std::string(kGone));
    if (id.empty()) {
      if (says_.size() >= kSaysQueued) return std::unexpected(std::string(kBadRequest));
      says_.emplace_back(text);
    } else if (!pending_ || pending_->Kind != "ask" || pending_->QID != id || !ansCh_ ||
               !ansCh_->trySend(answer{true, std::string(text)})) {
      return std::unexpected(std::string(kGone));
    }
  }
  if (id.empty()) {
    changed();
  } else {
    poke();
  }
  return {};
}

execOut Task::confirmTool(const base::ContextPtr& ctx, const input& in, ActLog& log) {
  if (!confirmCategory(in.Category) || trimUnicode(in.Summary).empty()) {
    return errRes("category and summary needed", log);
  }
  log.Text = cut(in.Summary, kLogTextLimit);
  aicu::Pending p;
  p.Kind = "confirm";
  p.Category = in.Category;
  p.Summary = cut(in.Summary, kSayLimit);
  auto [approved, note] = waitOwner(ctx, std::move(p), kConfirmWait);
  audit("aicu_confirm", Json::object({{"category", in.Category}, {"choice", boolChoice(approved)}}));
  log.OK = true;

  std::string text;
  if (approved) {
    text = "approved" + noteSuffix(note);
  } else if (!checkStop().empty()) {
    text = "denied: the task was stopped";
  } else if (!note.empty()) {
    text = "denied" + noteSuffix(note);
  } else {
    text = "denied or no answer: do not do it";
  }
  execOut out = textResult(std::move(text));
  out.act = log;
  return out;
}

execOut Task::askTool(const base::ContextPtr& ctx, const input& in, ActLog& log) {
  const std::string question(trimUnicode(in.Question));
  if (question.empty()) {
    return errRes("question needed", log);
  }
  log.Text = cut(question, kLogTextLimit);
  aicu::Pending p;
  p.Kind = "ask";
  p.Question = cut(question, kQuestionLimit);
  auto [answered, reply] = waitOwner(ctx, std::move(p), kAskWait);
  log.OK = true;
  execOut out = textResult(answered ? "The owner answered: " + reply : "no answer from the owner");
  out.act = log;
  return out;
}

}  // namespace mossgate::aicu
