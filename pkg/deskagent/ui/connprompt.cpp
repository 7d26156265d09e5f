#include "pkg/deskagent/ui/connprompt.h"

#include <gtk/gtk.h>

#include "pkg/deskagent/core/connprompt.h"
#include "pkg/deskagent/loop/log.h"

namespace mossgate::deskagent {

// The prompt on screen, if any (main thread only).
struct ConnPrompt::Shown {
  GtkWidget* dialog = nullptr;
  guint timer = 0;
  bool timedOut = false;
  Done done;
  bool alive = true;  // false once the ConnPrompt is gone

  // Ends the prompt on screen with allow (a time-out always denies).
  void finish(bool allow) {
    if (!dialog) return;
    if (timer) g_source_remove(timer);
    timer = 0;
    GtkWidget* d = dialog;
    dialog = nullptr;
    g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(d);
    Done cb = std::move(done);
    done = nullptr;
    if (cb) cb(allow && !timedOut);
  }
};

ConnPrompt::ConnPrompt(MainLoop& loop) : loop_(loop), shown_(std::make_shared<Shown>()) {}

ConnPrompt::~ConnPrompt() {
  shown_->alive = false;
  shown_->finish(false);
}

bool ConnPrompt::open() const { return shown_->dialog != nullptr; }

void ConnPrompt::ask(const ConnQuery& q, Done done) {
  std::weak_ptr<Shown> weak = shown_;
  loop_.onMain([this, weak, q, done = std::move(done)]() mutable {
    auto shown = weak.lock();
    if (!shown || !shown->alive) return;
    show(q, std::move(done));
  });
}

void ConnPrompt::show(const ConnQuery& q, Done done) {
  if (shown_->dialog) return done(false);  // never queued
  if (!gdk_display_get_default()) {
    agentLog("prompt: no GUI session");
    return done(false);
  }
  const std::string title = ConnPromptText::title(q), message = ConnPromptText::message(q);
  // Not modal: no grab, so the agent's other windows (the status menu) stay usable.
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(d), ConnPromptText::denyButton(q).c_str(), denyResponse);
  gtk_dialog_add_button(GTK_DIALOG(d), ConnPromptText::allowButton(q).c_str(), allowResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(d), denyResponse);
  gtk_window_set_title(GTK_WINDOW(d), "Mossgate");
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);

  Shown* s = shown_.get();
  s->dialog = d;
  s->timedOut = false;
  s->done = std::move(done);
  // Any response: the second button allows; the first, a close or Escape deny.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                     static_cast<Shown*>(self)->finish(response == allowResponse);
                   }),
                   s);
  // Millisecond timing: the seconds variant may fire up to a second early.
  s->timer = g_timeout_add(static_cast<guint>(q.seconds) * 1000u, +[](gpointer self) -> gboolean {
    auto* sh = static_cast<Shown*>(self);
    sh->timer = 0;  // this source ends with the return
    sh->timedOut = true;
    sh->finish(false);
    return G_SOURCE_REMOVE;
  }, s);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(deny);
  gtk_window_present(GTK_WINDOW(d));
}

}  // namespace mossgate::deskagent
