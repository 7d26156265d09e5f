#include "pkg/rtc/engine.h"

#include <gst/gst.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/taskgroup.h"

namespace mossgate::rtc {

struct Engine::State {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id rtcThread;
  std::thread::id dispThread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // dispatcher's work
  bool stopping = false;
  bool warmed = false;
  bool warming = false;
  int started = 0;  // threads up: the dispatcher, and the RTC thread once its loop runs

  base::TaskGroup tasks;

  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }
};

namespace {

std::once_flag gInitOnce;
std::string gInitError;

void initOnce() {
  std::call_once(gInitOnce, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      gInitError = err ? err->message : "gst_init failed";
      if (err) g_error_free(err);
    }
  });
}

struct Posted {
  std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (p->fn) p->fn();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<Posted*>(data); }

void attach(GMainContext* ctx, GSource* src, std::function<void()> fn) {
  g_source_set_callback(src, runPosted, new Posted{std::move(fn)}, freePosted);
  g_source_attach(src, ctx);
  g_source_unref(src);
}

}  // namespace

std::expected<std::shared_ptr<Engine>, std::string> Engine::Start() {
  initOnce();
  if (!gInitError.empty()) return std::unexpected("rtc: " + gInitError);
  if (!gst_element_factory_find("webrtcbin")) return std::unexpected("rtc: webrtcbin is not installed");
  std::shared_ptr<Engine> e(new Engine());
  auto st = std::make_shared<State>();
  st->ctx = g_main_context_new();
  st->loop = g_main_loop_new(st->ctx, FALSE);
  e->st_ = st;
  // Both threads hold the state, so the start handshake lives there too: nothing the
  // threads touch goes away when this function returns.
  State* raw = st.get();
  try {
    st->tasks.Go([st, raw] {
      base::NameThisThread("rtc");
      g_main_context_push_thread_default(st->ctx);
      {
        std::lock_guard lk(st->mu);
        st->rtcThread = std::this_thread::get_id();
      }
      // The thread counts as started once its loop runs: a quit from then on is never
      // lost (one before g_main_loop_run would be).
      GSource* src = g_idle_source_new();
      g_source_set_priority(src, G_PRIORITY_HIGH);
      attach(st->ctx, src, [raw] {
        {
          std::lock_guard lk(raw->mu);
          ++raw->started;
        }
        raw->cv.notify_all();
      });
      g_main_loop_run(st->loop);
      // Sources still attached (posted work the loop never reached) are dropped with
      // the context, each releasing what it captured.
      g_main_context_pop_thread_default(st->ctx);
    });
    st->tasks.Go([st] {
      base::NameThisThread("rtc-dispatch");
      std::unique_lock lk(st->mu);
      st->dispThread = std::this_thread::get_id();
      ++st->started;
      st->cv.notify_all();
      for (;;) {
        st->cv.wait(lk, [&] { return st->stopping || !st->queue.empty(); });
        if (st->queue.empty()) break;
        auto fn = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;  // release captures outside our lock
        lk.lock();
      }
    });
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("rtc: ") + ex.what());
  }
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->started == 2; });
  return e;
}

Engine::~Engine() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    dropped.swap(st_->queue);
  }
  st_->cv.notify_all();
  dropped.clear();  // their captures go outside our lock
  // The quit is posted as well as made: when Start gave up before the loop ran, the
  // posted one still ends it.
  attach(st_->ctx, g_idle_source_new(), [loop = st_->loop] { g_main_loop_quit(loop); });
  g_main_loop_quit(st_->loop);
  st_->tasks.Wait();
}

void Engine::post(std::function<void()> fn) { attach(st_->ctx, g_idle_source_new(), std::move(fn)); }

void Engine::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  attach(st_->ctx, g_timeout_source_new(static_cast<guint>(delay.count())), std::move(fn));
}

bool Engine::call(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (onRtcThread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  post([d, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  std::unique_lock lk(d->mu);
  return d->cv.wait_for(lk, timeout, [&] { return d->done; });
}

void Engine::dispatch(std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return;
    st_->queue.push_back(std::move(fn));
  }
  st_->cv.notify_all();
}

bool Engine::onRtcThread() const { return std::this_thread::get_id() == st_->rtcThread; }
bool Engine::onDispatcher() const { return std::this_thread::get_id() == st_->dispThread; }

void Engine::Warm() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->warmed || st_->warming) return;
    st_->warming = true;
  }
  std::weak_ptr<State> w = st_;
  post([w] {
    auto st = w.lock();
    if (!st) return;
    // Loading the plugins, the ICE agent and the DTLS certificate happens once per
    // process; a pipeline brought up and down here pays for it.
    GstElement* pipe = gst_pipeline_new(nullptr);
    GstElement* bin = gst_element_factory_make("webrtcbin", nullptr);
    if (pipe && bin) {
      gst_bin_add(GST_BIN(pipe), bin);
      gst_element_set_state(pipe, GST_STATE_PLAYING);
      GstPromise* p = gst_promise_new();
      g_signal_emit_by_name(bin, "create-offer", nullptr, p);
      gst_promise_wait(p);
      gst_promise_unref(p);
      gst_element_set_state(pipe, GST_STATE_NULL);
    } else if (bin) {
      gst_object_unref(bin);
    }
    if (pipe) gst_object_unref(pipe);
    {
      std::lock_guard lk(st->mu);
      st->warmed = true;
      st->warming = false;
    }
    st->cv.notify_all();
  });
}

bool Engine::WaitWarm(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->warmed; });
}

}  // namespace mossgate::rtc
