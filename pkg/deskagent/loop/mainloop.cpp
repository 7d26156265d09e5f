#include "pkg/deskagent/loop/mainloop.h"

#include <glib.h>

namespace mossgate::deskagent {

struct MainLoop::Source {
  GSource base;
  MainLoop* loop;
};

namespace {

gboolean prepare(GSource* s, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<MainLoop::Source*>(s)->loop->hasPosted();
}

gboolean check(GSource* s) { return reinterpret_cast<MainLoop::Source*>(s)->loop->hasPosted(); }

gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
  reinterpret_cast<MainLoop::Source*>(s)->loop->runPosted();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

MainLoop::MainLoop() : loop_(g_main_loop_new(g_main_context_default(), FALSE)) {
  source_ = g_source_new(&kFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->loop = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, g_main_loop_get_context(loop_));
}

MainLoop::~MainLoop() {
  // Work that has not run is dropped with the loop.
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
}

bool MainLoop::hasPosted() {
  std::lock_guard lk(mu_);
  return !posted_.empty();
}

void MainLoop::runPosted() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lk(mu_);
    now.swap(posted_);
  }
  // Work posted while these run waits for the next iteration.
  for (auto& fn : now) fn();
}

void MainLoop::run() {
  if (quitting_.load()) return;
  g_main_loop_run(loop_);
}

void MainLoop::quit() {
  quitting_.store(true);
  // Quit from within the loop: a quit between run's check and the loop's start would be
  // forgotten by GLib, a posted one reaches the loop once it runs.
  onMain([this] { g_main_loop_quit(loop_); });
}

void MainLoop::onMain(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
  }
  g_main_context_wakeup(g_main_loop_get_context(loop_));
}

}  // namespace mossgate::deskagent
