#include "pkg/deskagent/loop/mainloop.h"

#include <glib.h>

namespace mossgate::deskagent {

struct MainLoop::Job {
  MainLoop* loop;
  GSource* source;
  std::function<void()> fn;
};

std::mutex MainLoop::mu_;

int MainLoop::dispatch(void* data) {
  Job* job = static_cast<Job*>(data);
  {
    std::lock_guard lk(mu_);
    if (job->loop->pending_.erase(job->source) > 0) g_source_unref(job->source);
  }
  job->fn();
  return G_SOURCE_REMOVE;
}

void MainLoop::drop(void* data) { delete static_cast<Job*>(data); }

MainLoop::MainLoop() : loop_(g_main_loop_new(g_main_context_default(), FALSE)) {}

MainLoop::~MainLoop() {
  std::unordered_set<GSource*> left;
  {
    std::lock_guard lk(mu_);
    left.swap(pending_);
  }
  for (GSource* s : left) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  g_main_loop_unref(loop_);
}

void MainLoop::run() {
  if (quitting_.load()) return;
  g_main_loop_run(loop_);
}

void MainLoop::quit() {
  quitting_.store(true);
  g_main_loop_quit(loop_);
  // A quit between run's check and the loop's start would be forgotten by GLib: the
  // posted quit reaches the loop once it runs.
  onMain([this] { g_main_loop_quit(loop_); });
}

void MainLoop::onMain(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, dispatch, new Job{this, src, std::move(fn)}, drop);
  {
    std::lock_guard lk(mu_);
    pending_.insert(src);  // takes over the reference of g_idle_source_new
  }
  g_source_attach(src, g_main_loop_get_context(loop_));
}

}  // namespace mossgate::deskagent
